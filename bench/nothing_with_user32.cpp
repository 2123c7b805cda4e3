// The do-nothing program, importing USER32 as the launcher must for its failure notice: the
// yardstick that shows what loading USER32 alone costs.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int)
{
    // Never true when started without arguments; keeps the import without showing anything.
    if (command_line[0] == L'!')
        MessageBoxW(nullptr, command_line, command_line, MB_OK);
    return 0;
}
