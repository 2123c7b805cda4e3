// Built as the shipped programs are, with their guard: "overrun" writes past a local buffer and
// returns, which must end the process with STATUS_STACK_BUFFER_OVERRUN before the return
// reaches main, and without running any exception handler the process has; "guard" prints the
// guard this process was given.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

extern "C" uintptr_t __stack_chk_guard;

// Not known to the compiler, so that it can neither warn about the overrun nor leave it out.
static volatile int overrun_by = 16;

// Called through a pointer the compiler cannot see into, so that it knows neither the bound of
// what is written nor what becomes of it: a loop over the buffer itself would be shortened by
// the optimiser to the buffer's length, since a write past it is undefined.
static void (*volatile fill)(wchar_t *, int) = [](wchar_t *to, int count) {
    for (int i = 0; i < count; ++i)
        to[i] = L'x';
};

__attribute__((noinline)) static void overrun()
{
    wchar_t buffer[8];
    fill(buffer, 8 + overrun_by);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR arguments, int)
{
    if (!wcscmp(arguments, L"guard")) {
        printf("%llx\n", static_cast<unsigned long long>(__stack_chk_guard));
        return 0;
    }
    if (!wcscmp(arguments, L"overrun")) {
        // Each ends the process with a status of its own, should it run.
        AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS *) -> LONG { ExitProcess(8); });
        SetUnhandledExceptionFilter([](EXCEPTION_POINTERS *) -> LONG { ExitProcess(9); });
        overrun();
        // Only when the damaged frame was returned from.
        return 7;
    }
    return 2;
}
