// The KERNEL32 operations both programs call.
#include "host.h"

BOOL host::SetDefaultDllDirectories(DWORD flags)
{
    // KERNEL32 is loaded in every process, so looking it up loads nothing.
    using SetDefaultDllDirectoriesCall = BOOL(WINAPI *)(DWORD);
    // The step through void * keeps GCC from warning about a cast between unlike function types.
    const auto set_default_dll_directories = reinterpret_cast<SetDefaultDllDirectoriesCall>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (!set_default_dll_directories) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return set_default_dll_directories(flags);
}

HMODULE host::LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags)
{
    // The leading :: matters: without it the name would find this host function again and recurse
    // without end. Nothing may disturb the last error after the call, because load_system_dll
    // reads it to decide whether to fall back to LoadLibraryW.
    return ::LoadLibraryExW(name, file, flags);
}

HMODULE host::LoadLibraryW(LPCWSTR name)
{
    // With no flags to limit it, Windows' ordinary search order applies to a plain name.
    return ::LoadLibraryW(name);
}

DWORD host::GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD capacity)
{
    return ::GetModuleFileNameW(module, path, capacity);
}

UINT host::GetSystemDirectoryW(LPWSTR path, UINT capacity)
{
    return ::GetSystemDirectoryW(path, capacity);
}

BOOL host::DeleteFileW(LPCWSTR path)
{
    return ::DeleteFileW(path);
}

BOOL host::CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                          LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                          LPPROCESS_INFORMATION process)
{
    // Windows may write into command_line, so it must be a modifiable buffer, not a literal. On
    // success the caller owns both handles in process and must close them.
    return ::CreateProcessW(application, command_line, process_attributes, thread_attributes, inherit_handles,
                            creation_flags, environment, current_directory, startup, process);
}

BOOL host::CloseHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}
