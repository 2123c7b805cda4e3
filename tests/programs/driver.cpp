// The end-to-end tests' hands on Windows: starts a program as a user or a shortcut would
// (working directory, show state, arguments), reads each message box it shows, answers it as
// told, and reports the program's exit code. Reports are JSON lines on standard output.
//
//   driver [--cwd DIR] [--env NAME=VALUE]... [--show N] [--hold MS] [--answer ID|enter]...
//          -- PROGRAM [ARGUMENT]...
//       the program's environment is the driver's with the given variables set, so that
//       "=D:=D:\dir" stands for the current directory a command prompt left for drive D
//   driver --attach CAPTION [--hold MS] [--answer ID|enter]
//       answers the first box with that caption, of whatever process shows it
//   driver --folders
//       reports the per-user and all-users folders that the shortcuts lie in
#include "json_out.h"

#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

static void print(const std::string &line)
{
    const std::string out = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

struct Search {
    DWORD pid;             // 0: any process
    const wchar_t *caption; // nullptr: any caption
    HWND seen;             // a box already answered, still closing
    HWND found;
};

static std::wstring window_text(HWND window)
{
    wchar_t text[4096];
    const int n = GetWindowTextW(window, text, 4096);
    return std::wstring(text, n > 0 ? static_cast<size_t>(n) : 0);
}

static std::wstring class_name(HWND window)
{
    wchar_t name[256];
    const int n = GetClassNameW(window, name, 256);
    return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

static BOOL CALLBACK find_box(HWND window, LPARAM param)
{
    Search &search = *reinterpret_cast<Search *>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (window == search.seen || (search.pid && pid != search.pid) || class_name(window) != L"#32770" ||
        !IsWindowVisible(window))
        return TRUE;
    if (search.caption && window_text(window) != search.caption)
        return TRUE;
    search.found = window;
    return FALSE;
}

static HWND wait_for_box(DWORD pid, const wchar_t *caption, HWND seen, HANDLE process, DWORD deadline)
{
    while (GetTickCount() < deadline) {
        Search search = {pid, caption, seen, nullptr};
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
            return nullptr;
        Sleep(20);
    }
    return nullptr;
}

// The caption, the text, the visible buttons, the default one (by its style: Wine's boxes answer
// DM_GETDEFID with IDOK whatever the default), and whether an icon is shown (by the icon the
// control holds: Wine keeps the icon control visible in a box without one).
static std::string describe_box(HWND box)
{
    std::string buttons = "[";
    int default_button = 0;
    bool icon = false;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child))
            continue;
        const std::wstring kind = class_name(child);
        if (lstrcmpiW(kind.c_str(), L"Button") == 0) {
            buttons += (buttons.size() > 1 ? ", " : "") + std::to_string(GetDlgCtrlID(child));
            if ((GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                default_button = GetDlgCtrlID(child);
        }
        else if (lstrcmpiW(kind.c_str(), L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            icon = icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
    }
    buttons += "]";

    wchar_t text[4096] = L"";
    GetDlgItemTextW(box, 0xFFFF, text, 4096);
    return "{\"box\": {\"caption\": " + json_string(window_text(box)) + ", \"text\": " + json_string(text) +
           ", \"buttons\": " + buttons + ", \"default\": " + std::to_string(default_button) +
           ", \"icon\": " + (icon ? "true" : "false") + "}}";
}

// Enter goes where the keyboard would send it, to the box's focused control: the box itself
// then decides which button that presses.
static void answer(HWND box, const std::wstring &how)
{
    if (how == L"enter") {
        GUITHREADINFO gui = {};
        gui.cbSize = sizeof gui;
        const DWORD thread = GetWindowThreadProcessId(box, nullptr);
        HWND target = GetGUIThreadInfo(thread, &gui) && gui.hwndFocus ? gui.hwndFocus : box;
        PostMessageW(target, WM_KEYDOWN, VK_RETURN, 0x001C0001);
        PostMessageW(target, WM_KEYUP, VK_RETURN, 0xC01C0001);
        return;
    }
    const int id = _wtoi(how.c_str());
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
}

static std::wstring quoted(const std::wstring &arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (const wchar_t c : arg)
        out += c == L'"' ? std::wstring(L"\\\"") : std::wstring(1, c);
    return out + L"\"";
}

static int report_folders()
{
    const struct {
        const char *name;
        int id;
    } folders[] = {{"desktop", CSIDL_DESKTOPDIRECTORY},
                   {"programs", CSIDL_PROGRAMS},
                   {"common_desktop", CSIDL_COMMON_DESKTOPDIRECTORY},
                   {"common_programs", CSIDL_COMMON_PROGRAMS},
                   {"local_appdata", CSIDL_LOCAL_APPDATA},
                   {"documents", CSIDL_PERSONAL},
                   {"system", CSIDL_SYSTEM}};
    std::string out = "{";
    for (const auto &folder : folders) {
        wchar_t path[MAX_PATH];
        if (FAILED(SHGetFolderPathW(nullptr, folder.id, nullptr, SHGFP_TYPE_CURRENT, path)))
            return 1;
        out += std::string(out.size() > 1 ? ", " : "") + "\"" + folder.name + "\": " + json_string(path);
    }
    print(out + "}");
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    // Wine makes the desktop window for the first process that asks for it. When that is a
    // short-lived GUI child, the driver's first window call afterwards waits some ten seconds,
    // so the driver asks first.
    GetDesktopWindow();

    std::wstring cwd;
    int show = -1;
    DWORD hold = 0;
    DWORD timeout = 30000;
    const wchar_t *attach = nullptr;
    std::vector<std::wstring> answers;
    int i = 1;
    for (; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == L"--")
            break;
        if (arg == L"--folders")
            return report_folders();
        if (!has_value) {
            print("{\"error\": \"missing value\"}");
            return 2;
        }
        if (arg == L"--cwd")
            cwd = argv[++i];
        else if (arg == L"--show")
            show = _wtoi(argv[++i]);
        else if (arg == L"--hold")
            hold = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (arg == L"--timeout")
            timeout = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (arg == L"--env") {
            std::wstring setting = argv[++i];
            // The name may itself begin with "=", as the per-drive directories' names do.
            const size_t equals = setting.find(L'=', 1);
            if (equals == std::wstring::npos ||
                !SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1)) {
                print("{\"error\": \"bad --env " + utf8(setting) + "\"}");
                return 2;
            }
        }
        else if (arg == L"--answer")
            answers.push_back(argv[++i]);
        else if (arg == L"--attach")
            attach = argv[++i];
        else {
            print("{\"error\": \"unknown option " + utf8(arg) + "\"}");
            return 2;
        }
    }
    const DWORD deadline = GetTickCount() + timeout;

    if (attach) {
        HWND box = wait_for_box(0, attach, nullptr, nullptr, deadline);
        if (!box) {
            print("{\"error\": \"no box\"}");
            return 1;
        }
        print(describe_box(box));
        Sleep(hold);
        answer(box, answers.empty() ? L"1" : answers[0]);
        return 0;
    }

    if (i + 1 >= argc) {
        print("{\"error\": \"no program\"}");
        return 2;
    }
    const std::wstring program = argv[i + 1];
    std::wstring command_line = quoted(program);
    for (int a = i + 2; a < argc; ++a)
        command_line += L" " + quoted(argv[a]);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (show >= 0) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = static_cast<WORD>(show);
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
        print("{\"error\": \"start failed " + std::to_string(GetLastError()) + "\"}");
        return 1;
    }
    CloseHandle(process.hThread);
    print("{\"pid\": " + std::to_string(process.dwProcessId) + "}");

    // Every box the program shows is reported; each is answered with the next answer given,
    // and one for which none is left is left open until the timeout.
    HWND seen = nullptr;
    for (size_t next = 0;; ++next) {
        HWND box = wait_for_box(process.dwProcessId, nullptr, seen, process.hProcess, deadline);
        if (!box)
            break;
        print(describe_box(box));
        if (next >= answers.size())
            break;
        Sleep(hold);
        answer(box, answers[next]);
        seen = box;
    }

    const DWORD remaining = deadline > GetTickCount() ? deadline - GetTickCount() : 0;
    if (WaitForSingleObject(process.hProcess, remaining) != WAIT_OBJECT_0) {
        print("{\"error\": \"still running\"}");
        TerminateProcess(process.hProcess, 99);
        CloseHandle(process.hProcess);
        return 1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    print("{\"exit\": " + std::to_string(code) + "}");
    return 0;
}
