// Path rules and bounded formatting, on the Windows build with its own C runtime and 16-bit
// wchar_t.
#include "bounded_format.h"
#include "install_layout.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <string>

// Puts the count of characters in plain sight where the cases build paths near the limit.
static std::wstring repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

// One module path and what has to come of it. When usable is false only install_dir is compared,
// and it must be empty; the fields after it are not read.
struct PathCase {
    const char *name;
    std::wstring module;
    bool usable;
    std::wstring install_dir;  // what the names are formatted from
    std::wstring folder;       // what Windows is handed as the directory
    std::wstring core;         // the core application's path formatted from install_dir
    bool core_fits;
};

// Takes each module path through the three steps in turn: find the directory, derive the folder
// handed to Windows, format the core path. The limit runs through all of them: 1039 characters
// fit, 1040 do not.
TEST(InstallLayout, PathCases)
{
    const std::wstring long_dir = L"C:\\" + repeat(L'k', 1016);  // 1019 characters
    // 1020 letters after "C:\" make 1023 characters, and the module's file name with its backslash
    // adds 16: 1039, the longest module path that is accepted.
    const std::wstring dir_1020 = L"C:\\" + repeat(L'b', 1020);
    // install_dir has no backslash at its end and folder has one, which matters at a drive root:
    // "D:" serves for building names, "D:\" as a directory. Only a backslash separates, so a
    // forward slash stays part of a name. A path without any backslash is kept whole as the
    // directory, and the core path is then formed beneath it.
    const PathCase cases[] = {
        {"install directory", L"C:\\Apps\\Norvela\\Norvela-SQL.exe", true, L"C:\\Apps\\Norvela", L"C:\\Apps\\Norvela\\",
         L"C:\\Apps\\Norvela\\Norvela-SQL-Core.exe", true},
        {"drive root", L"D:\\Norvela-SQL.exe", true, L"D:", L"D:\\", L"D:\\Norvela-SQL-Core.exe", true},
        {"last name ends in a space", L"C:\\Apps\\Norvela \\Norvela-SQL.exe", true, L"C:\\Apps\\Norvela ",
         L"C:\\Apps\\Norvela \\", L"C:\\Apps\\Norvela \\Norvela-SQL-Core.exe", true},
        {"forward slash after the last backslash", L"C:\\Apps\\Norvela/eski\\alt/Norvela-SQL.exe", true,
         L"C:\\Apps\\Norvela/eski", L"C:\\Apps\\Norvela/eski\\", L"C:\\Apps\\Norvela/eski\\Norvela-SQL-Core.exe", true},
        {"no backslash", L"Norvela-SQL.exe", true, L"Norvela-SQL.exe", L"Norvela-SQL.exe",
         L"Norvela-SQL.exe\\Norvela-SQL-Core.exe", true},
        {"spaces", L"C:\\Program Files\\Norvela SQL\\Norvela-SQL.exe", true, L"C:\\Program Files\\Norvela SQL",
         L"C:\\Program Files\\Norvela SQL\\", L"C:\\Program Files\\Norvela SQL\\Norvela-SQL-Core.exe", true},
        {"core path of exactly 1039 characters", L"C:\\" + repeat(L'a', 1015) + L"\\Norvela-SQL.exe", true,
         L"C:\\" + repeat(L'a', 1015), L"C:\\" + repeat(L'a', 1015) + L"\\",
         L"C:\\" + repeat(L'a', 1015) + L"\\Norvela-SQL-Core.exe", true},
        {"core path cut after its 1039th character", long_dir + L"\\Norvela-SQL.exe", true, long_dir, long_dir + L"\\",
         (long_dir + L"\\Norvela-SQL-Core.exe").substr(0, 1039), false},
        {"module path of 1039 characters", dir_1020 + L"\\Norvela-SQL.exe", true, dir_1020, dir_1020 + L"\\",
         (dir_1020 + L"\\Norvela-SQL-Core.exe").substr(0, 1039), false},
        {"module path of 1040 characters", L"C:\\" + repeat(L'c', 1021) + L"\\Norvela-SQL.exe", false, L"", L"", L"",
         false},
        {"module path far past the capacity", L"C:\\" + repeat(L'd', 3000) + L"\\Norvela-SQL.exe", false, L"", L"",
         L"", false},
    };

    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        script.module_path = c.module.c_str();
        wchar_t module[kPathCapacity];
        wchar_t install_dir[kPathCapacity];
        ASSERT_EQ(find_install_directory(module, install_dir), c.usable);
        // Checked for unusable paths as well: the directory has to be an empty string then, not a
        // cut one.
        EXPECT_EQ(std::wstring(install_dir), c.install_dir);
        if (!c.usable)
            continue;
        // The directory is cut off in a buffer of its own; the module path must come through
        // unchanged, as the folder is derived from it next.
        EXPECT_EQ(std::wstring(module), c.module);

        wchar_t folder[kPathCapacity];
        // Filled beforehand so that the text and its terminator have to come from the call, not
        // from whatever the memory held.
        wmemset(folder, L'#', kPathCapacity);
        find_install_folder(module, folder);
        EXPECT_EQ(std::wstring(folder), c.folder);

        wchar_t core[kPathCapacity];
        // The result is the length the whole text would have, not what was stored. For the
        // directory of 1019 characters it is 1019 + 21 = 1040, not below the capacity, and the
        // buffer holds the first 1039.
        const size_t n = bounded_format(core, kPathCapacity, kCoreFileFormat, install_dir);
        EXPECT_EQ(n < kPathCapacity, c.core_fits);
        EXPECT_EQ(std::wstring(core), c.core);
    }
}

// A failed call must also overwrite the directory left from before. The buffer is filled without a
// terminator, so only its first character is examined, not the string.
TEST(InstallLayout, ModulePathCallFails)
{
    reset_host();
    script.module_path = nullptr;
    wchar_t module[kPathCapacity];
    wchar_t install_dir[kPathCapacity];
    wmemset(install_dir, L'x', kPathCapacity);
    EXPECT_FALSE(find_install_directory(module, install_dir));
    EXPECT_EQ(install_dir[0], L'\0');
}

// Checks three things for each format: the stored text, the full length returned, and that the
// memory behind the capacity is untouched.
TEST(BoundedFormat, TruncatesAndAlwaysTerminates)
{
    struct Case {
        const char *name;
        size_t capacity;
        const wchar_t *format;
        const wchar_t *args[3];  // those left out are null
        std::wstring out;
        size_t length;
    };
    // A capacity includes the terminator. "C:\a.txt" has 8 characters: with capacity 9 it fits,
    // with 8 it loses its last letter, and 8 is returned both times. So a result equal to the
    // capacity already means that the text was cut.
    const Case cases[] = {
        {"fits", 16, L"%ls\\a.txt", {L"C:"}, L"C:\\a.txt", 8},
        {"exactly capacity - 1", 9, L"%ls\\a.txt", {L"C:"}, L"C:\\a.txt", 8},
        {"one over", 8, L"%ls\\a.txt", {L"C:"}, L"C:\\a.tx", 8},
        {"cut inside the argument", 3, L"%ls\\a.txt", {L"C:\\x"}, L"C:", 10},
        {"capacity of one", 1, L"%ls", {L"abc"}, L"", 3},
        {"two arguments in order", 32, L"\"%ls\" & \"%ls\"", {L"a b", L"c&d"}, L"\"a b\" & \"c&d\"", 13},
        {"three arguments in order", 32, L"%ls %ls %ls", {L"a", L"b c", L"d"}, L"a b c d", 7},
        {"third argument cut", 8, L"%ls|%ls|%ls", {L"12", L"34", L"567"}, L"12|34|5", 9},
        {"second argument cut", 10, L"%ls|%ls", {L"1234", L"56789"}, L"1234|5678", 10},
        {"percent sign", 8, L"%%ls%%", {}, L"%ls%", 4},
        {"argument text is not a format", 16, L"[%ls]", {L"%ls%%"}, L"[%ls%%]", 7},
        {"empty argument", 8, L"%ls\\b", {L""}, L"\\b", 2},
        {"Turkish letters are single code units", 16, L"%ls", {L"ığüşöçİ"}, L"ığüşöçİ", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t out[64];
        // The array is larger than the largest capacity in the table, 32, so there are marked
        // characters behind it to inspect in every case.
        wmemset(out, L'#', 64);
        // All three arguments are passed each time; a format with fewer %ls leaves the null ones
        // unread.
        const size_t n = bounded_format(out, c.capacity, c.format, c.args[0], c.args[1], c.args[2]);
        EXPECT_EQ(n, c.length);
        EXPECT_EQ(std::wstring(out), c.out);
        // Nothing is written past the capacity.
        for (size_t i = c.capacity; i < 64; ++i)
            ASSERT_EQ(out[i], L'#') << "wrote at " << i;
    }
}

// With no room even a terminator would be a write too many, yet the length, 2, is still reported.
TEST(BoundedFormat, ZeroCapacityWritesNothing)
{
    wchar_t out[2] = {L'#', L'#'};
    EXPECT_EQ(bounded_format(out, 0, L"%ls", L"ab"), 2u);
    EXPECT_EQ(out[0], L'#');
}
