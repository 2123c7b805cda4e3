// A Windows GUI program that does nothing, built as the shipped programs are: the yardstick
// that the launcher's start cost is measured against.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    return 0;
}
