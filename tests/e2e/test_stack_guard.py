"""The stack cookies of the shipped programs under Wine, shown by a program built with the same
options and the same guard (tests/programs/stack_smash.cpp)."""

import shutil
import unittest

from wine import BUILD, drive, fresh_directory, wine

STACK_SMASH = BUILD / "tests" / "stack-smash.exe"
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409
# What the guard holds until it is seeded.
UNSEEDED = 0x2B992DDFA232


class StackCookies(unittest.TestCase):
    def test_overrun_of_a_local_buffer_ends_the_process_before_the_function_returns(self):
        directory = fresh_directory("C:\\e2e\\stack-guard")
        shutil.copy(STACK_SMASH, directory / STACK_SMASH.name)
        run = drive(f"C:\\e2e\\stack-guard\\{STACK_SMASH.name}", "overrun")
        # 7 had the damaged frame been returned from; 8 or 9 had an exception handler run.
        self.assertEqual(run.exit_code, STATUS_STACK_BUFFER_OVERRUN, f"{run.exit_code:#x}")
        self.assertEqual(run.boxes, [])

    def test_each_process_has_a_guard_of_its_own(self):
        guards = [int(wine(STACK_SMASH, "guard").stdout, 16) for _ in range(3)]
        self.assertEqual(len(set(guards)), 3, [f"{guard:#x}" for guard in guards])
        self.assertNotIn(UNSEEDED, guards)


if __name__ == "__main__":
    unittest.main()
