// Where the programs' DLLs come from: Windows' own system directory, never the folder a program
// lies in or the current directory, where anyone who can write there could place a DLL of the
// same name and have it run inside the program.
#pragma once

#include <windows.h>

// Loads dll (a KnownDLL of Windows 7 and later, such as user32.dll) from the system directory.
// Returns nullptr when it cannot be had.
HMODULE load_system_dll(const wchar_t *dll);

// The export name of the system DLL dll, typed as Function, the Windows declaration of the same
// call taken by decltype (find_system_function<decltype(::MessageBoxW)>): an unevaluated name
// is no reference, so no build, however little optimised, imports the call. nullptr when the
// DLL or the export cannot be had.
void *find_system_export(const wchar_t *dll, const char *name);
template <typename Function>
Function *find_system_function(const wchar_t *dll, const char *name)
{
    return reinterpret_cast<Function *>(find_system_export(dll, name));
}
