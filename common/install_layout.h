// The one table of names, capacities and path rules that the launcher and the uninstaller
// share: a name changed here changes what the launcher starts and what the uninstaller
// deletes together.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <stddef.h>

// A path buffer holds at most 1039 characters and the terminator.
constexpr size_t kPathCapacity = 1040;
constexpr size_t kLauncherCommandCapacity = 1300;
constexpr size_t kSelfRemovalCommandCapacity = 2600;

// Formats of the installed files, each taking the install directory.
constexpr wchar_t kLauncherFileFormat[] = L"%ls\\Norvela-SQL.exe";
constexpr wchar_t kCoreFileFormat[] = L"%ls\\Norvela-SQL-Core.exe";
constexpr wchar_t kIconFileFormat[] = L"%ls\\Norvela.ico";
constexpr wchar_t kVersionFileFormat[] = L"%ls\\surum.txt";

// What the uninstaller deletes in the install directory, in this order.
constexpr const wchar_t *kProgramFileFormats[] = {
    kLauncherFileFormat,
    kCoreFileFormat,
    kIconFileFormat,
    kVersionFileFormat,
};

// The shortcut lies directly in each of these per-user folders, never in a subfolder.
constexpr wchar_t kShortcutFormat[] = L"%ls\\Norvela SQL Demo.lnk";
constexpr int kShortcutFolders[] = {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS};

// Per user only: a key of this name under HKEY_LOCAL_MACHINE is not ours to delete.
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvelaSQLDemo";

constexpr wchar_t kLauncherCaption[] = L"Norvela SQL";
constexpr wchar_t kUninstallerCaption[] = L"Norvela SQL Demo";

// Fills module with the running program's full path and install_dir with that path cut at
// its last backslash (the whole path when it has none). Returns false, with install_dir
// empty, when Windows gave no path or one that did not fit: a cut-off path names some other
// file, so it is never used.
bool find_install_directory(wchar_t (&module)[kPathCapacity], wchar_t (&install_dir)[kPathCapacity]);

// Fills folder with the install directory as it is handed to Windows as a directory: the
// module path cut just after its last backslash (the whole path when it has none). Without
// that backslash Windows reads "D:" as drive D's current directory, drops a trailing space or
// dot from the last name, and reads a last name such as "CON" as a device; with it, the
// folder itself is meant. It is never longer than the module path, so it always fits.
void find_install_folder(const wchar_t (&module)[kPathCapacity], wchar_t (&folder)[kPathCapacity]);
