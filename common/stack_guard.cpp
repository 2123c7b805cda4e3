// The stack cookies' guard and what happens when a cookie was found changed. Every function of
// ours with a local buffer keeps a copy of __stack_chk_guard below it and, before it returns,
// calls __stack_chk_fail if the copy differs (GCC's -fstack-protector-strong). The toolchain's
// own pair seeds the guard from ADVAPI32, which would then be imported and loaded before our
// first line; this one uses KERNEL32 and the processor alone.
#include <windows.h>

#include <cpuid.h>
#include <stdint.h>

extern "C" {

// What the guard holds until it is seeded, which is before the C runtime calls the entry routine.
static constexpr uintptr_t kUnseededGuard = 0x2B992DDFA232;
uintptr_t __stack_chk_guard = kUnseededGuard;

#ifdef STACK_GUARD_PARTS
// A test build's view of what the guard was made from; the shipped programs keep no such copy.
uintptr_t stack_guard_time_part, stack_guard_hardware_part;
bool stack_guard_has_hardware;
#endif

// A constructor: the C runtime runs it before the entry routine, when no function of ours is on
// the stack yet. Not itself guarded, or its own cookie would be checked against the new guard.
__attribute__((constructor, no_stack_protector)) static void seed_stack_guard()
{
    // The mix of Windows' own start-up: what differs from process to process and from moment to
    // moment, and the addresses of the stack and of the image, which ASLR moves at each start.
    // Anyone who can start the program, or watch it start, can narrow all of it down.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uintptr_t guard = (static_cast<uintptr_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) ^
                      static_cast<uintptr_t>(counter.QuadPart) ^ static_cast<uintptr_t>(counter.QuadPart) << 32 ^
                      GetCurrentProcessId() ^ static_cast<uintptr_t>(GetCurrentThreadId()) << 32 ^ GetTickCount64() ^
                      reinterpret_cast<uintptr_t>(&counter) ^ reinterpret_cast<uintptr_t>(&__stack_chk_guard);
#ifdef STACK_GUARD_PARTS
    stack_guard_time_part = guard;
#endif

    // Which nobody can: the processor's random numbers, where CPUID says it has them (leaf 1,
    // ECX bit 30). Mixed in, never taken alone: some processors have given one value every time.
    unsigned int eax, ebx, ecx, edx;
    __cpuid(1, eax, ebx, ecx, edx);
    if (ecx & bit_RDRND) {
        uintptr_t random = 0;
        bool given = false;
        // It may have no value for a moment; ten tries are what Intel advises.
        for (int tries = 0; tries < 10 && !given; ++tries)
            __asm__ volatile("rdrand %0" : "=r"(random), "=@ccc"(given));
        if (given)
            guard ^= random;
#ifdef STACK_GUARD_PARTS
        stack_guard_has_hardware = true;
        stack_guard_hardware_part = given ? random : 0;
#endif
    }

    // Zero would be the cookie of a stack that was never written.
    __stack_chk_guard = guard ? guard : kUnseededGuard;
}

// A changed cookie means the stack is no longer ours: nothing of this process may run again, no
// handler, no message, not even the return into the damaged frame.
[[noreturn]] void __stack_chk_fail()
{
    // Windows 8 and later end the process at once, past every handler, as for their own cookies.
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
        __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE));
    // Windows 7 knows no fast fail: the same status, and nothing of ours runs on the way out.
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;) {
    }
}

} // extern "C"
