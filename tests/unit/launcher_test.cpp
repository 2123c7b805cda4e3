// The launcher's entry routine against the recording stand-in.
#include "install_layout.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using Calls = std::vector<std::wstring>;

// The first step of every road: each DLL loaded later comes from the system directory.
static const wchar_t kSystemDllsOnly[] = L"SetDefaultDllDirectories 0x800";

// Compared character by character with what reaches MessageBoxW, so a change of wording in the
// launcher fails the notice tests until it is made here too.
static const wchar_t kLaunchFailedText[] = L"Norvela uygulama dosyas\u0131 a\u00e7\u0131lamad\u0131. "
                                           L"Kurulumu yeniden \u00e7al\u0131\u015ft\u0131r\u0131n.";

// Calls the launcher's entry routine directly, inside the test process. The show state passed in
// is deliberately not a plain one: were it handed on to the core, the comparison with an all-zero
// STARTUPINFOW would fail.
static int run_launcher(const wchar_t *command_line = L"")
{
    // The entry routine takes a writable string, hence the copy. It holds 63 characters and the
    // terminator, and wcscpy does not check, so a longer command line needs a larger array.
    wchar_t args[64];
    wcscpy(args, command_line);
    return wWinMain(GetModuleHandleW(nullptr), nullptr, args, SW_SHOWMINNOACTIVE);
}

// Follows one successful start from the first call to the exit code. The launcher is given
// arguments of its own, and the expected command line holds the quoted core path alone: they are
// not passed on.
TEST(Launcher, StartsCoreBesideItAndClosesBothHandles)
{
    reset_host();
    script.module_path = L"C:\\Program Files\\Norvela SQL\\Norvela-SQL.exe";

    EXPECT_EQ(run_launcher(L"--extra \"argument\""), 0);

    // The whole list is compared, so an additional call, a missing one or another order fails as
    // well.
    EXPECT_EQ(record.calls, (Calls{kSystemDllsOnly, L"GetModuleFileNameW", L"CreateProcessW",
                                   L"CloseHandle thread", L"CloseHandle process"}));
    // ASSERT rather than EXPECT: the next line reads starts[0], which does not exist when nothing
    // was started.
    ASSERT_EQ(record.starts.size(), 1u);
    const CreateProcessCall &start = record.starts[0];
    // The application is the bare path, while the command line quotes it. Unquoted, the spaces in
    // this directory would split the path into several arguments.
    EXPECT_EQ(start.application, L"C:\\Program Files\\Norvela SQL\\Norvela-SQL-Core.exe");
    EXPECT_EQ(start.command_line, L"\"C:\\Program Files\\Norvela SQL\\Norvela-SQL-Core.exe\"");
    ASSERT_TRUE(start.has_current_directory);
    EXPECT_EQ(start.current_directory, L"C:\\Program Files\\Norvela SQL\\");
    EXPECT_TRUE(start.security_attributes_null);
    EXPECT_EQ(start.inherit_handles, FALSE);
    EXPECT_EQ(start.creation_flags, 0u);
    EXPECT_TRUE(start.environment_null);

    // All zero but the size: no show state, standard handles or position are handed on.
    STARTUPINFOW expected = {};
    // 104 is the size of the structure in a 64-bit build. The line after it checks that the build
    // agrees, so that cb and the number of bytes compared by memcmp are the same.
    expected.cb = 104;
    EXPECT_EQ(sizeof(STARTUPINFOW), 104u);
    EXPECT_EQ(std::memcmp(&start.startup, &expected, sizeof expected), 0)
        << "cb " << start.startup.cb << " dwFlags " << start.startup.dwFlags << " wShowWindow "
        << start.startup.wShowWindow;
    EXPECT_TRUE(record.boxes.empty());
}

// Runs the same start from directories whose names are easily damaged on the way. At a drive root
// the backslash has to stay in the current directory: "D:\" is the root, while "D:" alone means
// whatever directory is current on that drive. A space at the end of a name must survive too, and
// an ampersand needs no treatment because no command interpreter is involved.
TEST(Launcher, PathCasesReachTheStart)
{
    struct Case {
        const char *name;
        const wchar_t *module;
        const wchar_t *application;
        const wchar_t *command_line;
        const wchar_t *current_directory;
    };
    const Case cases[] = {
        {"install directory", L"C:\\Apps\\Norvela\\Norvela-SQL.exe", L"C:\\Apps\\Norvela\\Norvela-SQL-Core.exe",
         L"\"C:\\Apps\\Norvela\\Norvela-SQL-Core.exe\"", L"C:\\Apps\\Norvela\\"},
        {"drive root", L"D:\\Norvela-SQL.exe", L"D:\\Norvela-SQL-Core.exe", L"\"D:\\Norvela-SQL-Core.exe\"", L"D:\\"},
        {"trailing space", L"C:\\Apps\\Norvela \\Norvela-SQL.exe", L"C:\\Apps\\Norvela \\Norvela-SQL-Core.exe",
         L"\"C:\\Apps\\Norvela \\Norvela-SQL-Core.exe\"", L"C:\\Apps\\Norvela \\"},
        {"device name", L"C:\\Apps\\CON\\Norvela-SQL.exe", L"C:\\Apps\\CON\\Norvela-SQL-Core.exe",
         L"\"C:\\Apps\\CON\\Norvela-SQL-Core.exe\"", L"C:\\Apps\\CON\\"},
        {"ampersand and Turkish letters", L"C:\\Uygulamalar\\Şef & Aşçı\\Norvela-SQL.exe",
         L"C:\\Uygulamalar\\Şef & Aşçı\\Norvela-SQL-Core.exe", L"\"C:\\Uygulamalar\\Şef & Aşçı\\Norvela-SQL-Core.exe\"",
         L"C:\\Uygulamalar\\Şef & Aşçı\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The record only grows, so without a reset in each round the count of starts would be 2
        // in the second case.
        reset_host();
        script.module_path = c.module;
        EXPECT_EQ(run_launcher(), 0);
        ASSERT_EQ(record.starts.size(), 1u);
        EXPECT_EQ(record.starts[0].application, c.application);
        EXPECT_EQ(record.starts[0].command_line, c.command_line);
        EXPECT_EQ(record.starts[0].current_directory, c.current_directory);
    }
}

// The longest core path that is still started: "C:\" and 1015 letters make 1018 characters, the
// core's file name with its backslash adds 21, and 1039 plus a terminator is 1040.
TEST(Launcher, CoreOfExactly1039CharactersIsStartedWhole)
{
    reset_host();
    const std::wstring dir = L"C:\\" + std::wstring(1015, L'a');
    const std::wstring module = dir + L"\\Norvela-SQL.exe";
    // Only the pointer is kept in the script, so the string has to outlive the run.
    script.module_path = module.c_str();

    EXPECT_EQ(run_launcher(), 0);
    ASSERT_EQ(record.starts.size(), 1u);
    EXPECT_EQ(record.starts[0].application.size(), 1039u);
    // With its two quotes the command line has 1041 characters, more than the longest path, so it
    // must not be held to the limit for paths.
    EXPECT_EQ(record.starts[0].command_line, L"\"" + dir + L"\\Norvela-SQL-Core.exe\"");
    EXPECT_EQ(record.starts[0].current_directory, dir + L"\\");
}

static const MessageBoxCall kFailureNotice = {nullptr, kLaunchFailedText, L"Norvela SQL", 0x10};

// A start that fails yields no handles, so the list ends with the notice and has no CloseHandle in
// it.
TEST(Launcher, FailedStartShowsTheNoticeAndExitsOne)
{
    reset_host();
    script.process_starts = false;

    EXPECT_EQ(run_launcher(), 1);

    EXPECT_EQ(record.calls, (Calls{kSystemDllsOnly, L"GetModuleFileNameW", L"CreateProcessW", L"MessageBoxW"}));
    EXPECT_EQ(record.boxes, Boxes{kFailureNotice});
}

// Covers both places where a path can be too long. The first module path has 3 + 1021 + 16 = 1040
// characters itself. The second has only 1035 and is read whole, but the longer core name brings
// it to 1019 + 21 = 1040. A path cut short could name some other file, so no CreateProcessW may
// appear.
TEST(Launcher, PathThatDoesNotFitIsNeverStarted)
{
    const std::wstring module_1040 = L"C:\\" + std::wstring(1021, L'c') + L"\\Norvela-SQL.exe";
    const std::wstring core_1040 = L"C:\\" + std::wstring(1016, L'k') + L"\\Norvela-SQL.exe";
    struct Case {
        const char *name;
        const wchar_t *module;
    };
    const Case cases[] = {
        {"module path call fails", nullptr},
        {"module path of 1040 characters", module_1040.c_str()},
        {"core path of 1040 characters", core_1040.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        script.module_path = c.module;

        EXPECT_EQ(run_launcher(), 1);

        EXPECT_EQ(record.calls, (Calls{kSystemDllsOnly, L"GetModuleFileNameW", L"MessageBoxW"}));
        EXPECT_EQ(record.boxes, Boxes{kFailureNotice});
    }
}

TEST(Launcher, WhereWindowsCannotKeepDllLoadsInTheSystemDirectoryItStartsAsBefore)
{
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "core starts" : "core does not start");
        reset_host();
        script.process_starts = starts;
        const int exit_code = run_launcher();
        // Copied out because the next reset_host empties the record.
        const Calls calls = record.calls;
        const Boxes boxes = record.boxes;

        reset_host();
        script.process_starts = starts;
        script.has_set_default_dll_directories = false;

        EXPECT_EQ(run_launcher(), exit_code);
        EXPECT_EQ(record.calls, calls);
        EXPECT_EQ(record.boxes, boxes);
    }
}
