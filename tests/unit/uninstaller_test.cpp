// The uninstaller's entry routine against the recording stand-in.
#include "install_layout.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using Calls = std::vector<std::wstring>;

// The first step of every road: each DLL loaded later comes from the system directory.
static const wchar_t kSystemDllsOnly[] = L"SetDefaultDllDirectories 0x800";

// The question and the closing message are compared in full, so rewording either in the
// uninstaller means changing it here as well.
static const wchar_t kConfirmText[] =
    L"Norvela SQL Demo kald\u0131r\u0131ls\u0131n m\u0131?\n\nNorvela-Veri klas\u00f6r\u00fcn\u00fcz ve restoran "
    L"kay\u0131tlar\u0131n\u0131z g\u00fcvenlik i\u00e7in silinmeyecektir.";
static const wchar_t kRemovedText[] =
    L"Program kald\u0131r\u0131ld\u0131. Restoran verileriniz Norvela-Veri klas\u00f6r\u00fcnde korundu.";

static const MessageBoxCall kConfirmBox = {nullptr, kConfirmText, L"Norvela SQL Demo", 0x124};
static const MessageBoxCall kRemovedBox = {nullptr, kRemovedText, L"Norvela SQL Demo", 0x40};

static const wchar_t kDir[] = L"C:\\users\\kullanici\\AppData\\Local\\Norvela SQL Demo";
// kDir with the uninstaller's own file name after it. The expected deletions are built from kDir,
// so the two have to change together.
static const wchar_t kModule[] = L"C:\\users\\kullanici\\AppData\\Local\\Norvela SQL Demo\\Norvela-Kaldir.exe";
static const wchar_t kDesktopShortcut[] = L"DeleteFileW C:\\users\\kullanici\\Desktop\\Norvela SQL Demo.lnk";
static const wchar_t kProgramsShortcut[] =
    L"DeleteFileW C:\\users\\kullanici\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Norvela SQL Demo.lnk";
static const wchar_t kRegistration[] =
    L"RegDeleteTreeW HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvelaSQLDemo";

// Passes arguments in every test, although the expected calls still begin with the question: they
// neither silence it nor change what is removed.
static int run_uninstaller()
{
    wchar_t args[] = L"/S --kaldir";
    return wWinMain(GetModuleHandleW(nullptr), nullptr, args, SW_SHOWNORMAL);
}

static std::wstring deleted(const std::wstring &dir, const wchar_t *name)
{
    return L"DeleteFileW " + dir + L"\\" + name;
}

// The four program files deleted in dir, in their order.
static Calls program_files_deleted(const std::wstring &dir)
{
    return {deleted(dir, L"Norvela-SQL.exe"), deleted(dir, L"Norvela-SQL-Core.exe"), deleted(dir, L"Norvela.ico"),
            deleted(dir, L"surum.txt")};
}

// Takes the first list by value and returns it extended, so calls can be nested to put an expected
// sequence together from its parts without altering the shared constants.
static Calls then(Calls calls, const Calls &more)
{
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// How each run begins once the answer is yes. The module path is asked for only after the
// question, so a refusal ends before it.
static const Calls kAskedAndLocated = {kSystemDllsOnly, L"MessageBoxW", L"GetModuleFileNameW"};
// The end of a run in which the command could be built and was started.
static const Calls kSelfRemoval = {L"GetSystemDirectoryW", L"CreateProcessW", L"CloseHandle thread",
                                   L"CloseHandle process"};

// Scripts a yes to the question and an OK to the closing message. It resets the host first, so
// other changes to the script belong after it, and the module string has to live until the run is
// over because only its pointer is stored.
static void start_yes(const wchar_t *module = kModule)
{
    reset_host();
    script.module_path = module;
    script.answers = {IDYES, IDOK};
}

// Beside the two refusing buttons this tries 0, which MessageBoxW returns when it could not show
// the box at all: a question nobody saw must not count as a yes. Declining is not an error, so the
// exit code is 0.
TEST(Uninstaller, AnythingButYesTouchesNothing)
{
    for (const int answer : {IDNO, 0, IDCANCEL}) {
        SCOPED_TRACE(answer);
        reset_host();
        script.answers = {answer};

        EXPECT_EQ(run_uninstaller(), 0);

        EXPECT_EQ(record.calls, (Calls{kSystemDllsOnly, L"MessageBoxW"}));
        EXPECT_EQ(record.boxes, Boxes{kConfirmBox});
    }
}

// The closing message comes before the command is started, and that order matters: the box waits
// for the user, while the command waits only about a second before it deletes the uninstaller,
// which Windows refuses for as long as the program runs.
TEST(Uninstaller, YesRemovesEverythingInOrderThenHandsOverItsOwnRemoval)
{
    start_yes();

    EXPECT_EQ(run_uninstaller(), 0);

    EXPECT_EQ(record.calls, (Calls{
                                kSystemDllsOnly,
                                L"MessageBoxW",
                                L"GetModuleFileNameW",
                                deleted(kDir, L"Norvela-SQL.exe"),
                                deleted(kDir, L"Norvela-SQL-Core.exe"),
                                deleted(kDir, L"Norvela.ico"),
                                deleted(kDir, L"surum.txt"),
                                L"SHGetFolderPathW 16",
                                kDesktopShortcut,
                                L"SHGetFolderPathW 2",
                                kProgramsShortcut,
                                kRegistration,
                                L"MessageBoxW",
                                L"GetSystemDirectoryW",
                                L"CreateProcessW",
                                L"CloseHandle thread",
                                L"CloseHandle process",
                            }));
    EXPECT_EQ(record.boxes, (Boxes{kConfirmBox, kRemovedBox}));
}

// Uses a directory with spaces, an ampersand and Turkish letters, because this path passes through
// cmd. Outside quotes the ampersand would end the del command in the middle of the path.
TEST(Uninstaller, SelfRemovalCommandIsHiddenDelayedAndStartedByFullPath)
{
    const std::wstring dir = L"C:\\Program Files\\Şef & Aşçı";
    const std::wstring module = dir + L"\\Norvela-Kaldir.exe";
    start_yes(module.c_str());

    EXPECT_EQ(run_uninstaller(), 0);

    ASSERT_EQ(record.starts.size(), 1u);
    const CreateProcessCall &start = record.starts[0];
    // Built from the system directory, so a cmd.exe lying beside the uninstaller or in the current
    // directory is not the one found.
    EXPECT_EQ(start.application, L"C:\\windows\\system32\\cmd.exe");
    // Two pings of the local machine lie about a second apart, which gives the uninstaller time to
    // end before del runs. A single & lets rmdir follow whatever del returned. Without /s, rmdir
    // removes only an empty directory, so one that still holds other files stays.
    EXPECT_EQ(start.command_line, L"cmd.exe /d /v:off /c C:\\windows\\system32\\ping.exe 127.0.0.1 -n 2 >nul & del /f /q \"" + module + L"\" & rmdir \"" +
                                      dir + L"\\\"");
    // Not the install directory: Windows does not remove a directory that is the current one of a
    // running process, so rmdir would fail on it.
    EXPECT_EQ(start.current_directory, L"C:\\windows\\system32");
    EXPECT_TRUE(start.security_attributes_null);
    EXPECT_EQ(start.inherit_handles, FALSE);
    EXPECT_EQ(start.creation_flags, static_cast<DWORD>(CREATE_NO_WINDOW));
    EXPECT_TRUE(start.environment_null);

    // Unlike the launcher's start this one sets a show state, as a second means beside
    // CREATE_NO_WINDOW to keep the command out of sight. All other bytes must be zero.
    STARTUPINFOW expected = {};
    expected.cb = 104;
    expected.dwFlags = STARTF_USESHOWWINDOW;
    expected.wShowWindow = SW_HIDE;
    EXPECT_EQ(std::memcmp(&start.startup, &expected, sizeof expected), 0)
        << "cb " << start.startup.cb << " dwFlags " << start.startup.dwFlags << " wShowWindow "
        << start.startup.wShowWindow;
}

// Checks that del and rmdir are given exactly the path the module was found at. The backslash at
// the end of the folder keeps "D:\" a root, and it protects a last name that ends in a space,
// which Windows would otherwise strip and so look for another directory.
TEST(Uninstaller, SelfRemovalNamesTheUninstallerAndItsFolderItself)
{
    // 3 + 1009 + 8 characters. The uninstaller's file name with its backslash adds 19, which gives
    // 1039, the longest path that is still handed over.
    const std::wstring dir_1020 = L"C:\\" + std::wstring(1009, L'a') + L"\\Norvela";  // 1020 characters
    struct Case {
        const char *name;
        std::wstring module;
        std::wstring folder;  // what rmdir is given
    };
    const Case cases[] = {
        {"install directory", L"C:\\Apps\\Norvela\\Norvela-Kaldir.exe", L"C:\\Apps\\Norvela\\"},
        {"drive root", L"D:\\Norvela-Kaldir.exe", L"D:\\"},
        {"last name ends in a space", L"C:\\Apps\\Norvela \\Norvela-Kaldir.exe", L"C:\\Apps\\Norvela \\"},
        {"module path of 1039 characters", dir_1020 + L"\\Norvela-Kaldir.exe", dir_1020 + L"\\"},
        // Handed over as it is: /v:off keeps cmd from reading "!b!" as a variable.
        {"exclamation marks", L"C:\\Apps\\a!b!c\\Norvela-Kaldir.exe", L"C:\\Apps\\a!b!c\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_yes(c.module.c_str());

        EXPECT_EQ(run_uninstaller(), 0);

        ASSERT_EQ(record.starts.size(), 1u);
        EXPECT_EQ(record.starts[0].command_line,
                  L"cmd.exe /d /v:off /c C:\\windows\\system32\\ping.exe 127.0.0.1 -n 2 >nul & del /f /q \"" + c.module + L"\" & rmdir \"" + c.folder + L"\"");
    }
}

// The two shortcuts are independent: losing one folder must neither stop the other shortcut nor
// anything after it. A folder that is too long shows as a look-up with no deletion behind it, as a
// cut path could name another file.
TEST(Uninstaller, ShortcutFolderThatFailsOrDoesNotFitSkipsOnlyItsOwnShortcut)
{
    // With "\\Norvela SQL Demo.lnk" after it, a folder of 1019 characters makes 1040: one too many.
    const std::wstring too_long = L"C:\\" + std::wstring(1016, L'm');
    // A case changes the script in two ways: failing lists folders whose entry is erased, folders
    // replaces entries with other paths. shortcuts is the part of the calls that differs between
    // cases.
    struct Case {
        const char *name;
        std::vector<int> failing;
        std::map<int, std::wstring> folders;
        Calls shortcuts;
    };
    // In the last case the folder has 1018 characters, and with the 21 of the shortcut's name it
    // reaches 1039, so it is deleted: the limit is tested from both sides.
    const Case cases[] = {
        {"Desktop fails", {CSIDL_DESKTOPDIRECTORY}, {},
         {L"SHGetFolderPathW 16", L"SHGetFolderPathW 2", kProgramsShortcut}},
        {"Programs fails", {CSIDL_PROGRAMS}, {}, {L"SHGetFolderPathW 16", kDesktopShortcut, L"SHGetFolderPathW 2"}},
        {"both fail", {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS}, {}, {L"SHGetFolderPathW 16", L"SHGetFolderPathW 2"}},
        {"Desktop too long", {}, {{CSIDL_DESKTOPDIRECTORY, too_long}},
         {L"SHGetFolderPathW 16", L"SHGetFolderPathW 2", kProgramsShortcut}},
        {"Programs too long", {}, {{CSIDL_PROGRAMS, too_long}},
         {L"SHGetFolderPathW 16", kDesktopShortcut, L"SHGetFolderPathW 2"}},
        {"Desktop just fits", {}, {{CSIDL_DESKTOPDIRECTORY, too_long.substr(0, 1018)}},
         {L"SHGetFolderPathW 16", L"DeleteFileW " + too_long.substr(0, 1018) + L"\\Norvela SQL Demo.lnk",
          L"SHGetFolderPathW 2", kProgramsShortcut}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_yes();
        // After start_yes, which puts both folders back; done earlier, the changes would be lost.
        for (const int folder : c.failing)
            script.folders.erase(folder);
        for (const auto &folder : c.folders)
            script.folders[folder.first] = folder.second;

        EXPECT_EQ(run_uninstaller(), 0);

        // Joins the fixed beginning, the four program files, this case's shortcuts and the fixed
        // end, so the comparison also proves that the registration and the self-removal were still
        // reached.
        EXPECT_EQ(record.calls, then(then(then(kAskedAndLocated, program_files_deleted(kDir)), c.shortcuts),
                                     then({kRegistration, L"MessageBoxW"}, kSelfRemoval)));
    }
}

// By the time the command fails everything else is gone and the user has been told so, hence exit
// code 0 and no third box. Only the uninstaller and its directory remain.
TEST(Uninstaller, CommandThatDidNotStartLeavesNoHandleToCloseAndStillEndsWell)
{
    start_yes();
    script.process_starts = false;

    EXPECT_EQ(run_uninstaller(), 0);

    // back() on an empty list is undefined, so the test stops here if too little was recorded.
    ASSERT_GE(record.calls.size(), 2u);
    EXPECT_EQ(record.calls.back(), L"CreateProcessW");
    EXPECT_EQ(record.boxes, (Boxes{kConfirmBox, kRemovedBox}));
}

// Everything but the files of the directory and the self-removal: what is left to remove when
// the directory cannot be trusted.
static const Calls kWithoutDirectory = {L"SHGetFolderPathW 16", kDesktopShortcut, L"SHGetFolderPathW 2",
                                        kProgramsShortcut, kRegistration, L"MessageBoxW"};

// Each name is measured by itself. A module path that is missing or too long gives no directory,
// so the program files and the self-removal are left out, while the shortcuts and the
// registration, which do not depend on it, are still removed.
TEST(Uninstaller, PathThatDoesNotFitIsNeverDeletedOrHandedOver)
{
    // 1019 characters: "\surum.txt", "\Norvela.ico" and "\Norvela-SQL.exe" still fit after it, the
    // core application's name does not.
    const std::wstring long_dir = L"C:\\" + std::wstring(1016, L'u');
    // 1019 + 19 = 1038 characters, so the uninstaller's own path fits and its removal is still
    // handed over, although the core's name, at 1019 + 21 = 1040, is skipped.
    const std::wstring long_module = long_dir + L"\\Norvela-Kaldir.exe";
    // 3 + 1018 + 19 = 1040 characters, one more than fits.
    const std::wstring module_1040 = L"C:\\" + std::wstring(1018, L'v') + L"\\Norvela-Kaldir.exe";
    struct Case {
        const char *name;
        const wchar_t *module;
        Calls calls;
    };
    const Case cases[] = {
        {"module path call fails", nullptr, then(kAskedAndLocated, kWithoutDirectory)},
        {"module path of 1040 characters", module_1040.c_str(), then(kAskedAndLocated, kWithoutDirectory)},
        {"only the names that fit", long_module.c_str(),
         then(then(kAskedAndLocated, {deleted(long_dir, L"Norvela-SQL.exe"), deleted(long_dir, L"Norvela.ico"),
                                      deleted(long_dir, L"surum.txt")}),
              then(kWithoutDirectory, kSelfRemoval))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_yes(c.module);

        EXPECT_EQ(run_uninstaller(), 0);

        EXPECT_EQ(record.calls, c.calls);
    }
}

// cmd replaces %OS% even between quotes, so del and rmdir could be pointed at another path than
// the one that was found. Quoting does not help here, and the command is therefore not started at
// all. A single percent sign, which might expand to nothing, is refused by the same rule.
TEST(Uninstaller, PathThatTheCommandInterpreterWouldExpandIsNotHandedOver)
{
    struct Case {
        const char *name;
        std::wstring dir;
        const wchar_t *file;
    };
    const Case cases[] = {
        {"in the directory", L"C:\\Apps\\%OS%", L"Norvela-Kaldir.exe"},
        {"in its own file name", L"C:\\Apps\\Norvela", L"Norvela-Kaldir%OS%.exe"},
        {"a lone percent sign", L"C:\\Apps\\100% Norvela", L"Norvela-Kaldir.exe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop but alive until the round ends, which is as long as the
        // script's pointer to it is used.
        const std::wstring module = c.dir + L"\\" + c.file;
        start_yes(module.c_str());

        EXPECT_EQ(run_uninstaller(), 0);

        // The files are deleted by their literal names; only the command is left out.
        EXPECT_EQ(record.calls, then(then(kAskedAndLocated, program_files_deleted(c.dir)), kWithoutDirectory));
    }
}

// Without a usable system directory there is no full path for cmd or ping, and falling back on the
// bare names would let Windows search for them. The uninstaller then leaves itself in place and
// still ends with 0.
TEST(Uninstaller, SystemDirectoryThatFailsOrDoesNotFitGivesNoCommand)
{
    const std::wstring too_long = L"C:\\" + std::wstring(1037, L's');  // 1040 characters
    // With "\\ping.exe" after it, 1031 characters make 1040.
    const std::wstring too_long_for_ping = L"C:\\" + std::wstring(1028, L's');
    struct Case {
        const char *name;
        const wchar_t *system_directory;
    };
    const Case cases[] = {
        {"fails", nullptr},
        {"does not fit", too_long.c_str()},
        {"ping's path does not fit", too_long_for_ping.c_str()},
        // ping's path stands unquoted in the command, so it must be one word to cmd.
        {"a space", L"C:\\Win dows\\system32"},
        {"an ampersand", L"C:\\A&B\\system32"},
        {"a caret", L"C:\\A^B\\system32"},
        {"a percent sign", L"C:\\%X%\\system32"},
        {"a parenthesis", L"C:\\A(B)\\system32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_yes();
        script.system_directory = c.system_directory;

        EXPECT_EQ(run_uninstaller(), 0);

        // The system directory was asked for and nothing followed, so the refusal comes from this
        // step and not from an earlier one.
        EXPECT_EQ(record.calls.back(), L"GetSystemDirectoryW");
        EXPECT_TRUE(record.starts.empty());
        // The closing message was shown before the attempt, so the user sees the same two boxes as
        // in a full removal.
        EXPECT_EQ(record.boxes, (Boxes{kConfirmBox, kRemovedBox}));
    }
}

// Compares a run in which SetDefaultDllDirectories fails with an ordinary one, including the text
// of the command, which the list of calls does not contain.
TEST(Uninstaller, WhereWindowsCannotKeepDllLoadsInTheSystemDirectoryItRemovesAsBefore)
{
    start_yes();
    EXPECT_EQ(run_uninstaller(), 0);
    const Calls calls = record.calls;
    // Copied before the second start_yes clears the record. at(0) throws when nothing was started,
    // so the test fails there instead of reading a start that does not exist.
    const std::wstring command = record.starts.at(0).command_line;

    start_yes();
    script.has_set_default_dll_directories = false;

    EXPECT_EQ(run_uninstaller(), 0);
    EXPECT_EQ(record.calls, calls);
    ASSERT_EQ(record.starts.size(), 1u);
    EXPECT_EQ(record.starts[0].command_line, command);
    EXPECT_EQ(record.boxes, (Boxes{kConfirmBox, kRemovedBox}));
}
