// The message box with USER32 loaded only when a box is shown: for the launcher, which shows
// one only when it fails. Loading USER32 costs about as much as starting the core application
// and makes the process a GUI process, so a good start does without it.
#include "host.h"

int host::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style)
{
    // From the system directory only: a user32.dll planted beside the launcher or in the
    // current directory is never loaded. It stays loaded until the process ends, right after.
    const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32)
        return 0;
    const auto message_box = reinterpret_cast<decltype(&::MessageBoxW)>(
        reinterpret_cast<void *>(GetProcAddress(user32, "MessageBoxW")));
    // 0 is what MessageBoxW itself returns when it cannot show the box.
    return message_box ? message_box(owner, text, caption, style) : 0;
}
