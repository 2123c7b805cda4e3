// Norvela-Kaldir.exe: asks, removes the program's files, shortcuts and uninstall registration,
// hands its own removal to a delayed command and says goodbye. The user's Norvela-Veri data
// folder is only ever named in the two messages; no path to it is built.
#include "../common/bounded_format.h"
#include "../common/host.h"
#include "../common/install_layout.h"

#include <wchar.h>

static constexpr wchar_t kConfirmText[] =
    L"Norvela SQL Demo kaldırılsın mı?\n\n"
    L"Norvela-Veri klasörünüz ve restoran kayıtlarınız güvenlik için silinmeyecektir.";
static constexpr wchar_t kRemovedText[] =
    L"Program kaldırıldı. Restoran verileriniz Norvela-Veri klasöründe korundu.";

// /d and /v:off: the user's AutoRun command does not run first, and a registry setting that
// turns on delayed expansion does not make "!name!" in a path read as a variable. ping by its
// full path: a bare name is looked for along PATH, where any folder ahead of the system directory
// could supply one. The wait gives our own process time to end, so that its file can be deleted;
// rmdir without /s removes the directory only when nothing else is left in it.
static constexpr wchar_t kSelfRemovalFormat[] =
    L"cmd.exe /d /v:off /c %ls 127.0.0.1 -n 2 >nul & del /f /q \"%ls\" & rmdir \"%ls\"";
// ping's path stands first and unquoted: cmd would strip the first and the last quote of a
// command that began with one. So it must be one word to cmd, with none of its operators.
static constexpr wchar_t kNotInOneWord[] = L" \t&|<>^()%,;=\"";

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    // Before anything loads a DLL: each DLL loaded from here on (what the boxes pull in, SHELL32,
    // ADVAPI32 and theirs) comes from the system directory, never from beside us or the current
    // directory, where an ordinary program could have put one for us to run with our rights.
    // Where Windows lacks the call, the DLLs loaded on demand still come from there.
    host::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

    if (host::MessageBoxW(nullptr, kConfirmText, kUninstallerCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) !=
        IDYES)
        return 0;

    // Without a whole module path there is no directory of ours to delete in.
    wchar_t module[kPathCapacity];
    wchar_t install_dir[kPathCapacity];
    const bool located = find_install_directory(module, install_dir);

    // A path that did not fit names some other file, so it is never deleted.
    wchar_t item[kPathCapacity];
    if (located) {
        for (const wchar_t *format : kProgramFileFormats)
            if (bounded_format(item, kPathCapacity, format, install_dir) < kPathCapacity)
                host::DeleteFileW(item);
    }

    wchar_t folder[kPathCapacity];
    for (const int folder_id : kShortcutFolders) {
        if (FAILED(host::SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder)))
            continue;
        if (bounded_format(item, kPathCapacity, kShortcutFormat, folder) < kPathCapacity)
            host::DeleteFileW(item);
    }

    host::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);

    host::MessageBoxW(nullptr, kRemovedText, kUninstallerCaption, MB_ICONINFORMATION);

    // Only now: while the notice was open our own file was in use and could not be deleted.
    // The command interpreter expands %NAME% even inside quotes, and no switch turns that off, so
    // a path holding a percent sign could make the command delete another file; such a path is
    // not handed over.
    if (!located || wcschr(module, L'%'))
        return 0;

    // cmd.exe by its full path, or a cmd.exe planted beside us or in the current directory
    // would run; and in the system directory, or the command process would hold the install
    // directory as its working directory and keep it from being removed.
    wchar_t system_dir[kPathCapacity];
    const UINT n = host::GetSystemDirectoryW(system_dir, kPathCapacity);
    if (!n || n >= kPathCapacity)
        return 0;
    wchar_t interpreter[kPathCapacity];
    if (bounded_format(interpreter, kPathCapacity, L"%ls\\cmd.exe", system_dir) >= kPathCapacity)
        return 0;
    wchar_t ping[kPathCapacity];
    if (bounded_format(ping, kPathCapacity, L"%ls\\ping.exe", system_dir) >= kPathCapacity ||
        wcspbrk(ping, kNotInOneWord))
        return 0;
    // rmdir gets the directory with its trailing backslash: a bare "D:" is drive D's current
    // directory, some other folder of the user's, while "D:\" is a root, never removed.
    wchar_t install_folder[kPathCapacity];
    find_install_folder(module, install_folder);
    wchar_t command[kSelfRemovalCommandCapacity];
    if (bounded_format(command, kSelfRemovalCommandCapacity, kSelfRemovalFormat, ping, module, install_folder) >=
        kSelfRemovalCommandCapacity)
        return 0;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    host::CreateProcessW(interpreter, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, system_dir,
                         &startup, &process);
    if (process.hProcess) {
        host::CloseHandle(process.hThread);
        host::CloseHandle(process.hProcess);
    }
    return 0;
}
