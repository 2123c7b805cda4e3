// The Windows operations the programs call, with Windows' own signatures. The programs link
// forwarders to Windows; the unit tests link a recording stand-in in their place.
#pragma once

#include <windows.h>

namespace host {

// Looked up at run time, not imported: Windows 7 without its 2011 loader update (KB2533623) has
// no such call, and there it fails with ERROR_PROC_NOT_FOUND.
BOOL SetDefaultDllDirectories(DWORD flags);
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR name);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD capacity);
UINT GetSystemDirectoryW(LPWSTR path, UINT capacity);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
BOOL DeleteFileW(LPCWSTR path);
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey);
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION process);
BOOL CloseHandle(HANDLE handle);

} // namespace host
