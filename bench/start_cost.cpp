// Starts the given programs in turn, each waited for until it ends, and prints one line a round
// with each program's time in microseconds: from its process creation to its end, measured
// inside Windows so that Wine's own start from Linux is not counted.
//   start_cost RUNS PROGRAM...
#include <windows.h>

#include <cstdio>
#include <cwchar>

static double run_once(const wchar_t *program)
{
    wchar_t command_line[2048];
    std::swprintf(command_line, 2048, L"\"%ls\"", program);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    const int runs = _wtoi(argv[1]);
    // One unmeasured round first: the first start of each program pays for reading it from disk.
    for (int p = 2; p < argc; ++p)
        run_once(argv[p]);
    for (int i = 0; i < runs; ++i) {
        for (int p = 2; p < argc; ++p) {
            const double t = run_once(argv[p]);
            if (t < 0)
                return 1;
            std::printf(p + 1 < argc ? "%.0f " : "%.0f\n", t);
        }
    }
    return 0;
}
