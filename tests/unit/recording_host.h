// A stand-in for the Windows operations: answers as the test scripts it and writes down every
// call, in order, with what was passed.
#pragma once

#include "host.h"

#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct MessageBoxCall {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT style;
};
using Boxes = std::vector<MessageBoxCall>;

bool operator==(const MessageBoxCall &a, const MessageBoxCall &b);
// How GoogleTest shows a box when a comparison fails.
void PrintTo(const MessageBoxCall &box, std::ostream *out);

struct CreateProcessCall {
    bool has_application;
    std::wstring application;
    std::wstring command_line;
    bool has_current_directory;
    std::wstring current_directory;
    bool security_attributes_null;
    BOOL inherit_handles;
    DWORD creation_flags;
    bool environment_null;
    STARTUPINFOW startup;
};

struct Script {
    // Windows 7 without its 2011 loader update: no SetDefaultDllDirectories, and LoadLibraryExW
    // refuses LOAD_LIBRARY_SEARCH_SYSTEM32 with ERROR_INVALID_PARAMETER.
    bool has_set_default_dll_directories = true;
    // What LoadLibraryExW fails with; 0: it loads.
    DWORD load_library_ex_error = 0;
    // What GetModuleFileNameW finds; nullptr makes it fail with 0.
    const wchar_t *module_path = L"C:\\Apps\\Norvela\\Norvela-SQL.exe";
    const wchar_t *system_directory = L"C:\\windows\\system32";
    // Folder paths by CSIDL; a folder not listed fails its look-up.
    std::map<int, std::wstring> folders;
    // Answers of the message boxes in turn; IDOK once they run out.
    std::deque<int> answers;
    bool process_starts = true;
};

struct Record {
    // One line a call, in the order they were made, e.g. L"DeleteFileW C:\\x".
    std::vector<std::wstring> calls;
    std::vector<MessageBoxCall> boxes;
    std::vector<CreateProcessCall> starts;
};

extern Script script;
extern Record record;

// A fresh script with both known folders found, and an empty record.
void reset_host();

// The handle the stand-in hands out for a loaded DLL, and those for a started process.
extern const HMODULE kModuleHandle;
extern const HANDLE kProcessHandle;
extern const HANDLE kThreadHandle;
