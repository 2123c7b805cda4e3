/*
 * Takes the place of the Windows calls made through host, so that whole programs can run inside a
 * test without deleting, starting or showing anything. Two globals carry everything: a test fills
 * script, runs the program, then reads record. The host functions write their call down first and
 * consult script afterwards, so a call that is made to fail is recorded too. Both globals outlive
 * a test, so reset_host has to come before each run, and changes to script after it.
 */
#include "recording_host.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

Script script;
Record record;

// Made-up values that differ from one another, so CloseHandle can tell which one it was given.
// They mean nothing to Windows and must not reach a real call. The extern declarations in the
// header make them visible to the tests, as a const at this level would otherwise stay local.
const HMODULE kModuleHandle = reinterpret_cast<HMODULE>(0x3330);
const HANDLE kProcessHandle = reinterpret_cast<HANDLE>(0x1110);
const HANDLE kThreadHandle = reinterpret_cast<HANDLE>(0x2220);

// Assigning fresh objects brings back the defaults given in the header. The folders are added
// afterwards, as the assignment would drop them; a test that wants a look-up to fail erases its
// entry.
void reset_host()
{
    script = Script();
    script.folders[CSIDL_DESKTOPDIRECTORY] = L"C:\\users\\kullanici\\Desktop";
    script.folders[CSIDL_PROGRAMS] = L"C:\\users\\kullanici\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    record = Record();
}

// Compares texts by content, and is what lets whole lists of boxes be compared with ==.
bool operator==(const MessageBoxCall &a, const MessageBoxCall &b)
{
    return a.owner == b.owner && a.text == b.text && a.caption == b.caption && a.style == b.style;
}

// The texts are wide and the stream is narrow, hence PrintToString. The stream is set back to
// decimal so that numbers printed after the box are not in hexadecimal.
void PrintTo(const MessageBoxCall &box, std::ostream *out)
{
    *out << "{owner " << box.owner << ", text " << testing::PrintToString(box.text) << ", caption "
         << testing::PrintToString(box.caption) << ", style 0x" << std::hex << box.style << std::dec << "}";
}

// Copies as Windows does when a path does not fit: the buffer is filled to the capacity and
// left without a terminator, and the capacity is returned.
static DWORD copy_out(const wchar_t *text, LPWSTR out, DWORD capacity)
{
    const size_t length = std::wcslen(text);
    // Equal is already too long, as the terminator needs a place: with capacity 1040 a text of
    // 1039 characters fits, while one of 1040 fills the buffer and returns 1040.
    if (length >= capacity) {
        std::wmemcpy(out, text, capacity);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    std::wmemcpy(out, text, length + 1);
    return static_cast<DWORD>(length);
}

BOOL host::SetDefaultDllDirectories(DWORD flags)
{
    wchar_t line[64];
    swprintf(line, 64, L"SetDefaultDllDirectories 0x%lx", flags);
    // Recorded before the script decides, so a run where the function is absent leaves the same
    // line as one where it works.
    record.calls.push_back(line);
    if (!script.has_set_default_dll_directories) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

HMODULE host::LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags)
{
    wchar_t line[128];
    // A file handle, which no caller is expected to pass, shows up in the line and so breaks the
    // comparison with the expected calls.
    swprintf(line, 128, L"LoadLibraryExW %ls%ls 0x%lx", name, file ? L" with a file" : L"", flags);
    record.calls.push_back(line);
    if (script.load_library_ex_error) {
        // The caller has to choose by this code: only ERROR_INVALID_PARAMETER is followed by a
        // second attempt through LoadLibraryW.
        SetLastError(script.load_library_ex_error);
        return nullptr;
    }
    return kModuleHandle;
}

HMODULE host::LoadLibraryW(LPCWSTR name)
{
    record.calls.push_back(std::wstring(L"LoadLibraryW ") + name);
    return kModuleHandle;
}

DWORD host::GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD capacity)
{
    record.calls.push_back(L"GetModuleFileNameW");
    // Only the path of the process itself is answered. Asking for another module looks like a
    // failed call.
    if (module || !script.module_path)
        return 0;
    return copy_out(script.module_path, path, capacity);
}

UINT host::GetSystemDirectoryW(LPWSTR path, UINT capacity)
{
    record.calls.push_back(L"GetSystemDirectoryW");
    if (!script.system_directory)
        return 0;
    // For 1040 characters and a capacity of 1040 this returns 1041 and leaves the buffer as it
    // was, so copy_out below is reached only with a text that fits.
    const size_t length = std::wcslen(script.system_directory);
    // Unlike GetModuleFileNameW, a directory that does not fit is reported by the size it needs.
    if (length >= capacity)
        return static_cast<UINT>(length + 1);
    return copy_out(script.system_directory, path, capacity);
}

int host::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style)
{
    // Answers are used up from the front, so their order in the script is the order of the boxes.
    record.calls.push_back(L"MessageBoxW");
    record.boxes.push_back({owner, text, caption, style});
    if (script.answers.empty())
        return IDOK;
    const int answer = script.answers.front();
    script.answers.pop_front();
    return answer;
}

BOOL host::DeleteFileW(LPCWSTR path)
{
    record.calls.push_back(std::wstring(L"DeleteFileW ") + path);
    return TRUE;
}

// The call has no capacity argument, so the caller's buffer must have room for the longest folder
// a test scripts, with its terminator. A folder that is not listed leaves the buffer untouched.
HRESULT host::SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    record.calls.push_back(L"SHGetFolderPathW " + std::to_wstring(folder) +
                           (owner || token || flags ? L" with owner, token or flags" : L""));
    const auto found = script.folders.find(folder);
    if (found == script.folders.end())
        return E_FAIL;
    std::wmemcpy(path, found->second.c_str(), found->second.size() + 1);
    return S_OK;
}

LSTATUS host::RegDeleteTreeW(HKEY key, LPCWSTR subkey)
{
    // A root other than HKEY_CURRENT_USER is written as "?" and matches no expected line.
    record.calls.push_back(std::wstring(L"RegDeleteTreeW ") + (key == HKEY_CURRENT_USER ? L"HKCU\\" : L"?\\") + subkey);
    return ERROR_SUCCESS;
}

BOOL host::CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                          LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                          LPPROCESS_INFORMATION process)
{
    record.calls.push_back(L"CreateProcessW");
    // The values follow the order of the fields in CreateProcessCall. Strings and the startup
    // structure are copied, since the caller's buffers are gone when the test looks. The flags
    // beside the two optional strings keep null apart from empty.
    record.starts.push_back({application != nullptr, application ? application : L"", command_line,
                             current_directory != nullptr, current_directory ? current_directory : L"",
                             !process_attributes && !thread_attributes, inherit_handles, creation_flags,
                             environment == nullptr, *startup});
    // The start is recorded all the same, but process stays unfilled, so there are no handles for
    // the caller to close.
    if (!script.process_starts)
        return FALSE;
    process->hProcess = kProcessHandle;
    process->hThread = kThreadHandle;
    process->dwProcessId = 4242;
    process->dwThreadId = 4243;
    return TRUE;
}

BOOL host::CloseHandle(HANDLE handle)
{
    record.calls.push_back(handle == kProcessHandle  ? L"CloseHandle process"
                           : handle == kThreadHandle ? L"CloseHandle thread"
                                                     : L"CloseHandle unknown");
    return TRUE;
}
