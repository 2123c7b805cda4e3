// Makes a shortcut as the installer does: shortcut LNK TARGET WORKING_DIRECTORY ICON
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

int wmain(int argc, wchar_t **argv)
{
    // The program's own name and its four arguments make 5. A wrong count ends with 2, a COM
    // failure with 1.
    if (argc != 5)
        return 2;
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    IShellLinkW *link = nullptr;
    IPersistFile *file = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void **>(&link));
    if (SUCCEEDED(hr)) {
        link->SetPath(argv[2]);
        link->SetWorkingDirectory(argv[3]);
        link->SetIconLocation(argv[4], 0);
        hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
    }
    // file is set only once the link was created and queried, so a failure in either skips the
    // save.
    if (SUCCEEDED(hr))
        hr = file->Save(argv[1], TRUE);
    // Both interfaces are released before CoUninitialize, since no COM object may be used after
    // it.
    if (file)
        file->Release();
    if (link)
        link->Release();
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
}
