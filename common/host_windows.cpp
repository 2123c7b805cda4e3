// The KERNEL32 operations both programs call.
#include "host.h"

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
    return ::CreateProcessW(application, command_line, process_attributes, thread_attributes, inherit_handles,
                            creation_flags, environment, current_directory, startup, process);
}

BOOL host::CloseHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}
