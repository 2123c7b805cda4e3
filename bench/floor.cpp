// The floor of the launcher's job, a yardstick that is never shipped: the same start (DLL loads
// kept in the system directory, module path, cut, core path and quoted command line,
// CreateProcessW with the install directory and its trailing backslash, both handles closed)
// with no C runtime and nothing but KERNEL32.
#include <windows.h>

// What the compiler may call for the zeroed structures, as no C runtime is linked.
extern "C" void *memset(void *out, int value, size_t size)
{
    auto *bytes = static_cast<unsigned char *>(out);
    while (size--)
        *bytes++ = static_cast<unsigned char>(value);
    return out;
}

static wchar_t *append(wchar_t *out, const wchar_t *end, const wchar_t *text)
{
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

extern "C" void start()
{
    using SetDefaultDllDirectoriesCall = BOOL(WINAPI *)(DWORD);
    const auto set_default_dll_directories = reinterpret_cast<SetDefaultDllDirectoriesCall>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (set_default_dll_directories)
        set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);

    wchar_t module[1040];
    const DWORD n = GetModuleFileNameW(nullptr, module, 1040);
    if (!n || n >= 1040)
        ExitProcess(1);
    DWORD cut = n;
    while (cut && module[cut - 1] != L'\\')
        --cut;

    wchar_t working_dir[1040];
    wchar_t core[1040];
    wchar_t command_line[1300];
    for (DWORD i = 0; i < cut; ++i)
        working_dir[i] = core[i] = module[i];
    working_dir[cut] = L'\0';
    wchar_t *core_end = append(core + cut, core + 1039, L"Norvela-SQL-Core.exe");
    *core_end = L'\0';
    wchar_t *line = append(command_line, command_line + 1299, L"\"");
    line = append(line, command_line + 1299, core);
    *append(line, command_line + 1299, L"\"") = L'\0';

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(core, command_line, nullptr, nullptr, FALSE, 0, nullptr, working_dir, &startup, &process))
        ExitProcess(1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ExitProcess(0);
}
