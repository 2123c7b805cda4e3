// Built with a guard that keeps what it was made from: prints the guard, its time-based part,
// its part from the processor's random numbers, whether CPUID offered them, and the system time
// as this program's first line reads it, each as a hexadecimal number on one line.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

extern "C" uintptr_t __stack_chk_guard, stack_guard_time_part, stack_guard_hardware_part;
extern "C" bool stack_guard_has_hardware;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    printf("%llx %llx %llx %x %llx\n", static_cast<unsigned long long>(__stack_chk_guard),
           static_cast<unsigned long long>(stack_guard_time_part),
           static_cast<unsigned long long>(stack_guard_hardware_part), stack_guard_has_hardware ? 1u : 0u,
           static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
    return 0;
}
