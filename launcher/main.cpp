// Norvela-SQL.exe: starts the core application that lies beside it, with its own directory as
// the working directory, and ends without waiting.
#include "../common/bounded_format.h"
#include "../common/host.h"
#include "../common/install_layout.h"

static constexpr wchar_t kLaunchFailedText[] =
    L"Norvela uygulama dosyası açılamadı. Kurulumu yeniden çalıştırın.";

static int report_launch_failure()
{
    host::MessageBoxW(nullptr, kLaunchFailedText, kLauncherCaption, MB_ICONERROR);
    return 1;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    // Before anything loads a DLL: each DLL loaded from here on, USER32 for the notice and all it
    // pulls in, comes from the system directory, never from beside us or the current directory.
    // Where Windows lacks the call, the DLLs loaded on demand still come from there.
    host::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

    // Every path that did not fit is a failure to start: a cut-off path names some other file.
    wchar_t module[kPathCapacity];
    wchar_t install_dir[kPathCapacity];
    if (!find_install_directory(module, install_dir))
        return report_launch_failure();

    wchar_t core[kPathCapacity];
    if (bounded_format(core, kPathCapacity, kCoreFileFormat, install_dir) >= kPathCapacity)
        return report_launch_failure();

    // The quoted path alone: spaces in it stay one argument, and the launcher's own arguments
    // are not passed on.
    wchar_t command_line[kLauncherCommandCapacity];
    if (bounded_format(command_line, kLauncherCommandCapacity, L"\"%ls\"", core) >= kLauncherCommandCapacity)
        return report_launch_failure();

    // The working directory with its trailing backslash, so that it is that folder and no other.
    wchar_t working_dir[kPathCapacity];
    find_install_folder(module, working_dir);

    // dwFlags stays 0: the show state the launcher was started with is not handed on.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!host::CreateProcessW(core, command_line, nullptr, nullptr, FALSE, 0, nullptr, working_dir, &startup,
                              &process))
        return report_launch_failure();

    host::CloseHandle(process.hThread);
    host::CloseHandle(process.hProcess);
    return 0;
}
