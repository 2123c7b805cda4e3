// A stand-in for a DLL that someone placed beside a program or in its current directory, under
// the name of a DLL that the program's process loads. It does nothing but write down that it
// was loaded: its own path and the path of the process that loaded it, one line (UTF-8) in
// planted-loads.txt beside it. It needs nothing but KERNEL32, so it loads under any name.
#include <windows.h>

static int utf8(const wchar_t *text, char *out, int capacity)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, capacity, nullptr, nullptr);
    return n > 0 ? n - 1 : 0;
}

extern "C" BOOL WINAPI planted_entry(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t own[MAX_PATH + 1] = L"";
    wchar_t process[MAX_PATH + 1] = L"";
    GetModuleFileNameW(self, own, MAX_PATH + 1);
    GetModuleFileNameW(nullptr, process, MAX_PATH + 1);

    wchar_t log[MAX_PATH + 32];
    lstrcpynW(log, own, MAX_PATH + 1);
    wchar_t *last = log;
    for (wchar_t *p = log; *p; ++p)
        if (*p == L'\\')
            last = p;
    lstrcpyW(last, L"\\planted-loads.txt");

    char line[4 * (2 * MAX_PATH + 4)];
    int n = utf8(own, line, 4 * MAX_PATH + 4);
    line[n++] = '\t';
    n += utf8(process, line + n, 4 * MAX_PATH + 4);
    line[n++] = '\n';
    const HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
        CloseHandle(file);
    }
    return TRUE;
}
