// The shell-folder and registry operations, with SHELL32 and ADVAPI32 loaded from the system
// directory when they are first called: imported, they would be loaded before the program's
// first line could keep DLL loads in the system directory, and with them the DLLs they pull in,
// looked for beside the program first. Only the uninstaller calls them.
#include "host.h"
#include "system_dll.h"

#include <shlobj.h>

HRESULT host::SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    const auto get_folder_path = find_system_function<decltype(::SHGetFolderPathW)>(L"shell32.dll", "SHGetFolderPathW");
    return get_folder_path ? get_folder_path(owner, folder, token, flags, path) : E_FAIL;
}

LSTATUS host::RegDeleteTreeW(HKEY key, LPCWSTR subkey)
{
    const auto delete_tree = find_system_function<decltype(::RegDeleteTreeW)>(L"advapi32.dll", "RegDeleteTreeW");
    return delete_tree ? delete_tree(key, subkey) : ERROR_PROC_NOT_FOUND;
}
