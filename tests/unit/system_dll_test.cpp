// Loading Windows' own DLLs, against the recording stand-in.
#include "system_dll.h"

#include "recording_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Calls = std::vector<std::wstring>;

TEST(SystemDll, ComesFromTheSystemDirectoryOrByItsKnownNameWhereWindowsLacksTheFlag)
{
    struct Case {
        const char *name;
        DWORD load_library_ex_error;
        Calls calls;
        HMODULE loaded;
    };
    const Case cases[] = {
        {"flag understood", 0, {L"LoadLibraryExW user32.dll 0x800"}, kModuleHandle},
        // Windows 7 without its 2011 loader update.
        {"flag refused", ERROR_INVALID_PARAMETER, {L"LoadLibraryExW user32.dll 0x800", L"LoadLibraryW user32.dll"},
         kModuleHandle},
        // Not in the system directory: never looked for anywhere else.
        {"not there", ERROR_MOD_NOT_FOUND, {L"LoadLibraryExW user32.dll 0x800"}, nullptr},
        {"refused otherwise", ERROR_ACCESS_DENIED, {L"LoadLibraryExW user32.dll 0x800"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        script.load_library_ex_error = c.load_library_ex_error;

        EXPECT_EQ(load_system_dll(L"user32.dll"), c.loaded);

        EXPECT_EQ(record.calls, c.calls);
    }
}
