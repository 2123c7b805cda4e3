"""The end-to-end rig's own check: what a traced run says the program asked of Windows, read from
relay lines as Wine 8 and Wine 10 print them. No Wine is needed."""

import unittest

import wine

PID = 0x110
# The uninstaller's Yes road, as Wine 8.0 traced it (with +pid, +relay), beside a line of another
# process that is not the program's.
WINE_8 = r'''0108:010c:Call KERNEL32.CreateProcessW(00c93bb0 L"C:\\t\\x\\Norvela-Kaldir.exe",00c93c60 L"C:\\t\\x\\Norvela-Kaldir.exe",00000000,00000000,00000000,00000000,00000000,00000000,0021faf8,0021f9e0) ret=140002913
0110:0114:Call user32.MessageBoxW(00000000,140004600 L"Norvela SQL Demo kald\0131r\0131ls\0131n m\0131?\n\nNorvela-Veri",140004a20 L"Norvela SQL Demo",00000124) ret=140002b2a
0110:0114:Ret  user32.MessageBoxW() retval=00000006 ret=140002b2a
0110:0114:Call KERNEL32.CreateProcessW(0021d880 L"C:\\windows\\system32\\cmd.exe",0021e8c0 L"cmd.exe /c del /f /q \"C:\\t\\x\\Norvela-Kaldir.exe\" & rmdir \"C:\\t\\x\\\"",00000000,00000000,00000000,08000000,00000000,0021d060 L"C:\\windows\\system32",0021af78,0021af60) ret=140002d5f
'''
# The same road as Wine 10.0 traced it: the fifth argument's stack slot shown whole.
WINE_10 = r'''0108:010c:Call KERNEL32.CreateProcessW(7ffffe9a0cc0 L"C:\\t\\x\\Norvela-Kaldir.exe",7ffffe9a0d00 L"C:\\t\\x\\Norvela-Kaldir.exe",00000000,00000000,00000000,00000000,00000000,00000000,7ffffe2ffca8,7ffffe2ffb90) ret=1400028c7
0110:0114:Call user32.MessageBoxW(00000000,1400045e0 L"Norvela SQL Demo kald\0131r\0131ls\0131n m\0131?\n\nNorvela-Veri",140004a00 L"Norvela SQL Demo",00000124) ret=140002ada
0110:0114:Ret  user32.MessageBoxW() retval=00000006 ret=140002ada
0110:0114:Call KERNEL32.CreateProcessW(7ffffe2fda30 L"C:\\windows\\system32\\cmd.exe",7ffffe2fea70 L"cmd.exe /c del /f /q \"C:\\t\\x\\Norvela-Kaldir.exe\" & rmdir \"C:\\t\\x\\\"",00000000,00000000,7fff00000000,08000000,00000000,7ffffe2fd210 L"C:\\windows\\system32",7ffffe2fb128,7ffffe2fb110) ret=140002d0f
'''
# Every 32-bit argument's upper half holding other bits, as the convention allows; the pointers'
# upper halves are theirs.
UPPER_HALVES = r'''0110:0114:Call user32.MessageBoxW(00000000,1400045e0 L"Norvela SQL Demo kald\0131r\0131ls\0131n m\0131?\n\nNorvela-Veri",140004a00 L"Norvela SQL Demo",ffffffff00000124) ret=140002ada
0110:0114:Call KERNEL32.CreateProcessW(7ffffe2fda30 L"C:\\windows\\system32\\cmd.exe",7ffffe2fea70 L"cmd.exe /c del /f /q \"C:\\t\\x\\Norvela-Kaldir.exe\" & rmdir \"C:\\t\\x\\\"",00000000,00000000,1234567800000000,abcdef0008000000,00000000,7ffffe2fd210 L"C:\\windows\\system32",7ffffe2fb128,7ffffe2fb110) ret=140002d0f
'''


class TraceReading(unittest.TestCase):
    def test_each_argument_is_read_at_its_declared_width(self):
        for name, trace, pointers in [("Wine 8", WINE_8, (0x21af78, 0x21af60)),
                                      ("Wine 10", WINE_10, (0x7ffffe2fb128, 0x7ffffe2fb110)),
                                      ("upper halves not zero", UPPER_HALVES, (0x7ffffe2fb128, 0x7ffffe2fb110))]:
            with self.subTest(name):
                run = wine.Run([{"pid": PID}, {"exit": 0}], trace.encode("utf-8"))
                self.assertEqual(run.message_box_calls, [(0, 0x124)])
                self.assertEqual(run.create_process_calls, [[
                    "C:\\windows\\system32\\cmd.exe",
                    'cmd.exe /c del /f /q "C:\\t\\x\\Norvela-Kaldir.exe" & rmdir "C:\\t\\x\\"',
                    0, 0, 0, 0x08000000, 0, "C:\\windows\\system32", *pointers]])

    def test_own_calls_are_those_that_return_into_the_program(self):
        # A DLL's own load (uxtheme's) returns into that DLL, not into the program.
        trace = r'''0110:0114:trace:loaddll:build_module Loaded L"C:\\t\\y\\Norvela-Kaldir.exe" at 0000000140000000: native
0110:0114:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\kernel32.dll" at 000000007B600000: builtin
0110:0114:trace:loaddll:build_module Loaded L"C:\\windows\\system32\\uxtheme.dll" at 000000026C230000: builtin
0110:0114:Call KERNEL32.LoadLibraryExW(26c25f160 L"C:\\windows\\resources\\themes\\light\\light.msstyles",00000000,00000002) ret=26c23c2c1
0110:0114:Call KERNEL32.SetDefaultDllDirectories(7fff00000800) ret=140002b0f
0110:0114:Call KERNEL32.LoadLibraryA(140005000 "version.dll") ret=140002b20
0110:0114:Call KERNEL32.LoadLibraryExW(140004f00 L"user32.dll",00000000,00000800) ret=140002c31
'''
        run = wine.Run([{"pid": PID}], trace.encode("utf-8"))
        self.assertEqual(run.own_calls, [wine.DLL_SEARCH_SET, ("KERNEL32.LoadLibraryA", ["version.dll"]),
                                         ("KERNEL32.LoadLibraryExW", ["user32.dll", 0, 0x800])])

    def test_a_line_with_other_arguments_than_declared_is_refused(self):
        line = '0110:0114:Call user32.MessageBoxW(00000000,140004a00 L"Norvela SQL Demo",00000124) ret=140002ada'
        with self.assertRaises(AssertionError):
            wine.Run([{"pid": PID}], line.encode("utf-8"))


if __name__ == "__main__":
    unittest.main()
