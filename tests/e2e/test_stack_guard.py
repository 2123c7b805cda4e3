"""The stack cookies of the shipped programs under Wine, shown by programs built with the same
options and the same guard (tests/programs/stack_smash.cpp, and guard_parts.cpp, whose guard
keeps what it was made from)."""

import concurrent.futures
import pathlib
import re
import shutil
import subprocess
import unittest

from wine import BUILD, ROOT, drive, fresh_directory, wine

STACK_SMASH = BUILD / "tests" / "stack-smash.exe"
GUARD_PARTS = BUILD / "tests" / "guard-parts.exe"
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409
# What the guard holds until it is seeded.
UNSEEDED = 0x2B992DDFA232
BUILD_TYPES = {"Debug", "Release", "RelWithDebInfo", "MinSizeRel"}
# A minute, in the 100 ns steps of the system time.
MINUTE = 60 * 10_000_000


def processor_has_rdrand():
    """As this machine's kernel reads CPUID: the processor Wine runs the programs on."""
    flags = [line for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines() if line.startswith("flags")]
    return bool(flags) and "rdrand" in flags[0].split()


def build_type(build):
    """The CMake build type of a build folder, as its cache says."""
    return re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M).group(1)


class StackCookies(unittest.TestCase):
    def assert_overrun_ends_the_process(self, program, folder):
        directory = fresh_directory(f"C:\\e2e\\{folder}")
        shutil.copy(program, directory / program.name)
        run = drive(f"C:\\e2e\\{folder}\\{program.name}", "overrun")
        # 7 had the damaged frame been returned from; 8 or 9 had an exception handler run.
        self.assertEqual(run.exit_code, STATUS_STACK_BUFFER_OVERRUN, f"{run.exit_code:#x}")
        self.assertEqual(run.boxes, [])

    def test_overrun_of_a_local_buffer_ends_the_process_before_the_function_returns(self):
        self.assert_overrun_ends_the_process(STACK_SMASH, "stack-guard")

    def test_overrun_ends_the_process_in_every_build_type(self):
        # Each optimises the check and the overrun its own way; the programs are shipped in one
        # of them, and any may be built. The builds are the test build's own throwaways.
        for kind in sorted(BUILD_TYPES - {build_type(BUILD)}):
            with self.subTest(kind):
                build = BUILD / "build-types" / kind
                subprocess.run(["cmake", "--preset", "test", "-B", build, f"-DCMAKE_BUILD_TYPE={kind}"], cwd=ROOT,
                               check=True, capture_output=True)
                subprocess.run(["cmake", "--build", build, "--target", "stack_smash"], check=True,
                               capture_output=True)
                self.assert_overrun_ends_the_process(build / "tests" / STACK_SMASH.name, f"stack-guard-{kind}")

    def test_processes_started_at_once_have_guards_of_their_own(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda _: wine(STACK_SMASH, "guard"), range(4)))
        guards = [int(run.stdout, 16) for run in runs]
        self.assertEqual(len(set(guards)), len(guards), [f"{guard:#x}" for guard in guards])
        self.assertNotIn(UNSEEDED, guards)

    def test_guard_is_more_than_the_time_and_more_than_the_processor_gives(self):
        guard, time_part, hardware, has_hardware, now = (int(field, 16) for field in wine(GUARD_PARTS).stdout.split())
        # The time-based part holds more than the clock: its value is nowhere near the system
        # time the program read a moment later.
        self.assertGreater(abs(time_part - now), MINUTE, f"{time_part:#x} is the time, {now:#x}")
        # The program's own reading of CPUID agrees with the kernel's.
        self.assertEqual(bool(has_hardware), processor_has_rdrand())
        if not has_hardware:
            self.skipTest("this processor has no RDRAND: the guard is the time-based part alone")
        # Mixed: neither part alone is the guard, so a processor that gives one value every time
        # still leaves the rest, and the time, however well known, does not give the guard.
        self.assertNotEqual(guard, time_part, "the processor's random numbers were not mixed in")
        self.assertNotEqual(guard, hardware, "the guard is the processor's value alone")
        self.assertNotEqual(hardware, 0, "RDRAND gave no value in ten tries")


if __name__ == "__main__":
    unittest.main()
