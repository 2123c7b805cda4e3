// The message box with USER32 loaded only when a box is shown: for the launcher, which shows
// one only when it fails. Loading USER32 costs about as much as starting the core application
// and makes the process a GUI process, so a good start does without it.
#include "host.h"
#include "system_dll.h"

int host::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style)
{
    // It stays loaded until the process ends, right after.
    const auto message_box = find_system_function<decltype(::MessageBoxW)>(L"user32.dll", "MessageBoxW");
    // 0 is what MessageBoxW itself returns when it cannot show the box.
    return message_box ? message_box(owner, text, caption, style) : 0;
}
