// Stands in for Norvela-SQL-Core.exe: writes down what it was started with, in
// core-report-<process id>.json beside itself, and ends. While a file core-hold lies beside
// it, it stays up first (30 s at most): it writes core-waiting-<process id> as it begins to wait
// and core-released-<process id> when it is done, so a test that misses the release can tell a
// core that never saw the hold from one that stopped while it waited.
#include "json_out.h"

#include <shellapi.h>

#include <string>

static bool touch(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    wchar_t module[32768];
    const DWORD n = GetModuleFileNameW(nullptr, module, 32768);
    if (!n || n >= 32768)
        return 2;
    std::wstring report_path = module;
    report_path.resize(report_path.rfind(L'\\') + 1);
    report_path += L"core-report-" + std::to_wstring(GetCurrentProcessId()) + L".json";

    wchar_t cwd[32768];
    const DWORD cwd_length = GetCurrentDirectoryW(32768, cwd);
    if (!cwd_length || cwd_length >= 32768)
        return 2;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);

    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string args = "[";
    for (int i = 0; i < argc; ++i)
        args += (i ? ", " : "") + json_string(argv[i]);
    args += "]";
    LocalFree(argv);

    const std::string report = "{\"pid\": " + std::to_string(GetCurrentProcessId()) +
                               ", \"module\": " + json_string(module) +
                               ", \"command_line\": " + json_string(GetCommandLineW()) + ", \"argv\": " + args +
                               ", \"cwd\": " + json_string(cwd) +
                               ", \"startup_flags\": " + std::to_string(startup.dwFlags) +
                               ", \"show_window\": " + std::to_string(startup.wShowWindow) + "}\n";

    // Written whole under a temporary name, then renamed, so a reader never sees half of it.
    const std::wstring partial = report_path + L".part";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != report.size() || !MoveFileExW(partial.c_str(), report_path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 3;

    const std::wstring directory = report_path.substr(0, report_path.rfind(L'\\') + 1);
    const std::wstring hold = directory + L"core-hold";
    if (GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES)
        return 0;
    if (!touch(directory + L"core-waiting-" + std::to_wstring(GetCurrentProcessId())))
        return 3;
    for (int i = 0; i < 300 && GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
    return touch(directory + L"core-released-" + std::to_wstring(GetCurrentProcessId())) ? 0 : 3;
}
