// The shell-folder and registry operations, kept apart so that only the uninstaller, which
// calls them, imports SHELL32 and ADVAPI32.
#include "host.h"

#include <shlobj.h>

HRESULT host::SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    return ::SHGetFolderPathW(owner, folder, token, flags, path);
}

LSTATUS host::RegDeleteTreeW(HKEY key, LPCWSTR subkey)
{
    return ::RegDeleteTreeW(key, subkey);
}
