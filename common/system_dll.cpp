#include "system_dll.h"

#include "host.h"

HMODULE load_system_dll(const wchar_t *dll)
{
    if (const HMODULE module = host::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return module;
    // Windows 7 without its 2011 loader update does not understand the flag. For the names of
    // its KnownDLLs, Windows maps its own copy whatever lies beside the program, so the plain
    // name is as safe there.
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;
    return host::LoadLibraryW(dll);
}

void *find_system_export(const wchar_t *dll, const char *name)
{
    const HMODULE module = load_system_dll(dll);
    return module ? reinterpret_cast<void *>(GetProcAddress(module, name)) : nullptr;
}
