#include "install_layout.h"

#include "host.h"

#include <wchar.h>

bool find_install_directory(wchar_t (&module)[kPathCapacity], wchar_t (&install_dir)[kPathCapacity])
{
    install_dir[0] = L'\0';

    // A path that does not fit comes back as the full capacity, and on some systems without a
    // terminator, so it is refused before anything reads it as a string.
    const DWORD n = host::GetModuleFileNameW(nullptr, module, kPathCapacity);
    if (!n || n >= kPathCapacity) {
        module[0] = L'\0';
        return false;
    }

    wcscpy(install_dir, module);
    if (wchar_t *last = wcsrchr(install_dir, L'\\'))
        *last = L'\0';
    return true;
}

void find_install_folder(const wchar_t (&module)[kPathCapacity], wchar_t (&folder)[kPathCapacity])
{
    wcscpy(folder, module);
    if (wchar_t *last = wcsrchr(folder, L'\\'))
        last[1] = L'\0';
}
