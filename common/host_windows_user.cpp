// The message box, imported from USER32: for the uninstaller, whose first act is to ask.
#include "host.h"

int host::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style)
{
    return ::MessageBoxW(owner, text, caption, style);
}
