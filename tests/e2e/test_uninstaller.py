"""Norvela-Kaldir.exe under Wine, on an install laid out as the installer leaves it."""

import shutil
import time
import unittest

from wine import (DLL_SEARCH_SET, UNINSTALLER, WINE_USER32_IMPORTS, delete_registry_key, drive, folders, fresh_directory,
                  from_elsewhere, import_registry, map_drive, not_known, plant, planted_loads, planted_names,
                  registry_key_exists, set_registry_value, unix, wait_until)

CONFIRM = ("Norvela SQL Demo kaldırılsın mı?\n\n"
           "Norvela-Veri klasörünüz ve restoran kayıtlarınız güvenlik için silinmeyecektir.")
REMOVED = "Program kaldırıldı. Restoran verileriniz Norvela-Veri klasöründe korundu."
CONFIRM_BOX = {"caption": "Norvela SQL Demo", "text": CONFIRM, "buttons": [6, 7], "default": 7, "icon": True}
REMOVED_BOX = {"caption": "Norvela SQL Demo", "text": REMOVED, "buttons": [1], "default": 1, "icon": True}

KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NorvelaSQLDemo"
HKCU_KEY = "HKEY_CURRENT_USER\\" + KEY
HKLM_KEY = "HKEY_LOCAL_MACHINE\\" + KEY
USER_SHELL_FOLDERS = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"

PROGRAM_FILES = ["Norvela-SQL.exe", "Norvela-SQL-Core.exe", "Norvela.ico", "surum.txt"]
USER_FILES = ["menu-notlarim.txt", "Norvela-Veri/kayitlar.db"]
SHORTCUT = "Norvela SQL Demo.lnk"


def shortcut_places():
    """Each place a shortcut is laid at, and whether the uninstaller is to remove it."""
    f = folders()
    return [
        (unix(f["desktop"]) / SHORTCUT, True),
        (unix(f["programs"]) / SHORTCUT, True),
        (unix(f["desktop"]) / "Norvela SQL Demo (eski).lnk", False),
        (unix(f["programs"]) / "Norvela SQL Demo" / SHORTCUT, False),
        (unix(f["common_desktop"]) / SHORTCUT, False),
        (unix(f["common_programs"]) / SHORTCUT, False),
    ]


def lay_out(install_dir, program_files=PROGRAM_FILES, user_files=USER_FILES, shortcuts=True, registration=True):
    """The install as the installer leaves it, plus what the user and others put beside it."""
    directory = fresh_directory(install_dir)
    shutil.copy(UNINSTALLER, directory / "Norvela-Kaldir.exe")
    for name in [*program_files, *user_files]:
        (directory / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / name).write_text(name)
    for path, _ in shortcut_places():
        path.unlink(missing_ok=True)
        if shortcuts:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"L\0\0\0")
    delete_registry_key(HKCU_KEY)
    delete_registry_key(HKLM_KEY)
    if registration:
        import_registry(f'[{HKCU_KEY}]\n"DisplayName"="Norvela SQL Demo"\n"UninstallString"="{install_dir}"\n\n'
                        f'[{HKCU_KEY}\\Ayrintilar]\n"Surum"="1.0"\n\n'
                        f'[{HKLM_KEY}]\n"DisplayName"="Norvela SQL Demo"\n')
    return directory


def state(directory):
    """Everything the tests lay out that is still there."""
    files = sorted(str(p.relative_to(directory)) for p in directory.rglob("*")) if directory.exists() else None
    return {
        "install directory": files,
        "shortcuts": [str(path) for path, _ in shortcut_places() if path.exists()],
        "HKCU key": registry_key_exists(HKCU_KEY),
        "HKCU subkey": registry_key_exists(HKCU_KEY + "\\Ayrintilar"),
        "HKLM key": registry_key_exists(HKLM_KEY),
    }


def uninstall(install_dir, **options):
    return drive(install_dir + "\\Norvela-Kaldir.exe", **options)


def wait_gone(path, timeout=30.0):
    return wait_until(lambda: not path.exists(), timeout)


class Uninstaller(unittest.TestCase):
    def test_anything_but_yes_changes_nothing(self):
        for answer in ("7", "enter"):  # No, and Enter, which presses the default button
            with self.subTest(answer=answer):
                install_dir = f"C:\\e2e\\uninstaller\\{answer}\\Norvela SQL Demo"
                directory = lay_out(install_dir)
                before = state(directory)
                run = uninstall(install_dir, answers=[answer], traced=True)
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(run.boxes, [CONFIRM_BOX])
                self.assertEqual(run.message_box_calls, [(0, 0x124)])
                self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
                time.sleep(2)  # longer than any delayed removal would wait
                self.assertEqual(state(directory), before)

    def test_yes_removes_exactly_the_program_and_keeps_the_rest(self):
        install_dir = "C:\\e2e\\uninstaller\\Norvela SQL Demo"
        directory = lay_out(install_dir)

        run = uninstall(install_dir, answers=["6", "1"], traced=True)

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
        # As Windows was asked: no owner; question, Yes/No, No the default; then information.
        self.assertEqual(run.message_box_calls, [(0, 0x124), (0, 0x40)])
        self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
        # The system's cmd.exe with every one of the user's cmd settings off, running the system's
        # ping, in the system directory, no security attributes, no inherited handles, no window,
        # our environment.
        [call] = run.create_process_calls
        self.assertEqual(call[:8], [
            "C:\\windows\\system32\\cmd.exe",
            f'cmd.exe /d /v:off /c C:\\windows\\system32\\ping.exe 127.0.0.1 -n 2 >nul & '
            f'del /f /q "{install_dir}\\Norvela-Kaldir.exe" & rmdir "{install_dir}\\"',
            0, 0, 0, 0x08000000, 0, "C:\\windows\\system32"])
        self.assertTrue(call[8] and call[9])
        self.assertTrue(wait_gone(directory / "Norvela-Kaldir.exe"), "the uninstaller's file stayed")
        self.assertEqual(state(directory), {
            "install directory": ["Norvela-Veri", "Norvela-Veri/kayitlar.db", "menu-notlarim.txt"],
            "shortcuts": [str(path) for path, removed in shortcut_places() if not removed],
            "HKCU key": False,
            "HKCU subkey": False,
            "HKLM key": True,
        })
        for name in USER_FILES:
            self.assertEqual((directory / name).read_text(), name)

    def test_yes_with_nothing_left_still_says_goodbye(self):
        install_dir = "C:\\e2e\\uninstaller\\Bos"
        directory = lay_out(install_dir, program_files=[], user_files=[], shortcuts=False, registration=False)

        run = uninstall(install_dir, answers=["6", "1"])

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
        self.assertTrue(wait_gone(directory))

    def test_clean_install_directory_is_gone_soon_after_the_goodbye(self):
        cases = [
            ("started from elsewhere", "C:\\e2e\\uninstaller\\Temiz", {"cwd": "C:\\windows"}),
            ("notice held open three seconds", "C:\\e2e\\uninstaller\\Temiz2", {"hold_ms": 3000}),
            ("started in the install directory", "C:\\e2e\\uninstaller\\Temiz3",
             {"cwd": "C:\\e2e\\uninstaller\\Temiz3"}),
            ("spaces and an ampersand", "C:\\e2e\\uninstaller\\Şef & Aşçı\\Norvela SQL Demo", {}),
        ]
        for name, install_dir, options in cases:
            with self.subTest(name):
                directory = lay_out(install_dir, user_files=[])
                run = uninstall(install_dir, answers=["6", "1"], **options)
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(len(run.boxes), 2)
                if not wait_gone(directory):
                    self.fail(f"left: {sorted(p.name for p in directory.iterdir())}")

    def test_only_the_install_folder_itself_is_removed(self):
        # Windows drops the trailing space of a last name and would mean the empty folder beside it.
        install_dir = "C:\\e2e\\uninstaller\\Sondaki\\Norvela "
        sibling = fresh_directory("C:\\e2e\\uninstaller\\Sondaki\\Norvela")
        directory = lay_out(install_dir, user_files=[])

        self.assertEqual(len(uninstall(install_dir, answers=["6", "1"]).boxes), 2)

        if not wait_gone(directory):
            self.fail(f"left: {sorted(p.name for p in directory.iterdir())}")
        self.assertTrue(sibling.is_dir())

    def test_at_a_drive_root_the_other_folders_of_the_drive_stay(self):
        # A bare "E:" would be the folder a command prompt left as drive E's current directory.
        map_drive("E")
        directory = lay_out("E:\\", user_files=["Norvela-Veri/kayitlar.db"])
        (directory / "bos").mkdir()

        run = uninstall("E:", env=["=E:=E:\\bos"], answers=["6", "1"])

        self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
        self.assertTrue(wait_gone(directory / "Norvela-Kaldir.exe"), "the uninstaller's file stayed")
        time.sleep(1)
        self.assertEqual(state(directory)["install directory"], ["Norvela-Veri", "Norvela-Veri/kayitlar.db", "bos"])

    def test_shortcut_is_removed_from_where_the_desktop_is_now(self):
        # The user moved the Desktop: the folder's current path, not its default one, is meant.
        install_dir = "C:\\e2e\\uninstaller\\Tasindi"
        directory = lay_out(install_dir, user_files=[])
        moved = fresh_directory("C:\\e2e\\uninstaller\\Masaustu")
        (moved / SHORTCUT).write_bytes(b"L\0\0\0")
        set_registry_value(USER_SHELL_FOLDERS, "Desktop", "C:\\e2e\\uninstaller\\Masaustu", "REG_EXPAND_SZ")
        try:
            self.assertEqual(len(uninstall(install_dir, answers=["6", "1"]).boxes), 2)
        finally:
            set_registry_value(USER_SHELL_FOLDERS, "Desktop", "%USERPROFILE%\\Desktop", "REG_EXPAND_SZ")
        self.assertTrue(wait_gone(directory))
        self.assertFalse((moved / SHORTCUT).exists(), "the shortcut on the moved Desktop stayed")
        self.assertTrue((unix(folders()["desktop"]) / SHORTCUT).exists(), "the one at the default place went")
        self.assertFalse((unix(folders()["programs"]) / SHORTCUT).exists())

    def test_no_dll_planted_beside_it_or_in_its_working_directory_is_loaded(self):
        for road, answers in (("No", ["7"]), ("Yes", ["6", "1"])):
            with self.subTest(road):
                # The same road unplanted first: what it loads under this Wine is planted too.
                unplanted = f"C:\\e2e\\uninstaller\\Unplanted {road}"
                lay_out(unplanted)
                survey = uninstall(unplanted, answers=answers, traced=True)
                self.assertEqual(survey.exit_code, 0)
                self.assertIn("kernel32.dll", survey.dlls)  # the trace was read
                names = planted_names(survey)
                native_first = [name for name in not_known(names) if name not in WINE_USER32_IMPORTS]

                install_dir = f"C:\\e2e\\uninstaller\\Planted {road}"
                program = install_dir + "\\Norvela-Kaldir.exe"
                directory = lay_out(install_dir)
                working = fresh_directory(install_dir + " cwd")
                plant(names, directory, working)

                run = uninstall(install_dir, cwd=install_dir + " cwd", answers=answers, traced=True,
                                native_first=native_first)

                self.assertEqual(run.exit_code, 0)
                self.assertEqual(len(run.boxes), len(answers))
                self.assertIn("kernel32.dll", run.dlls)
                self.assertEqual(from_elsewhere(run, program, native_first), [])
                self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
                if road == "Yes":
                    # Its work done all the same; the command process too loads nothing planted.
                    self.assertTrue(wait_gone(directory / "Norvela-Kaldir.exe"), "the uninstaller's file stayed")
                    self.assertEqual([name for name in PROGRAM_FILES if (directory / name).exists()], [])
                    self.assertEqual(state(directory)["shortcuts"],
                                     [str(path) for path, removed in shortcut_places() if not removed])
                    self.assertFalse(registry_key_exists(HKCU_KEY))
                self.assertEqual(planted_loads(directory, working), [])

    def test_path_the_command_interpreter_would_expand_is_not_handed_to_it(self):
        # %OS% inside the command would read Windows_NT: the command would delete the file of
        # that other directory and remove it.
        install_dir = "C:\\e2e\\uninstaller\\%OS%"
        other = lay_out("C:\\e2e\\uninstaller\\Windows_NT", user_files=[], shortcuts=False, registration=False)
        directory = lay_out(install_dir, user_files=[])

        run = uninstall(install_dir, answers=["6", "1"])

        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
        time.sleep(3)
        self.assertEqual(state(directory)["install directory"], ["Norvela-Kaldir.exe"])
        self.assertTrue((other / "Norvela-Kaldir.exe").exists())

    def test_no_ping_of_a_folder_on_path_runs_in_place_of_the_systems(self):
        # A bare ping would be looked for in cmd's current directory, the system directory, and
        # then along PATH: where PATHEXT lacks .EXE (and under Wine whatever it names), a ping.bat
        # in a folder ahead of the system directory runs in place of the wait, and leaves a mark.
        path_folder = fresh_directory("C:\\e2e\\uninstaller\\yol")
        (path_folder / "ping.bat").write_text("@echo ran> C:\\e2e\\uninstaller\\yol\\ran.txt\r\n")
        for number, pathext in enumerate((".COM;.BAT;.CMD", ".BAT", ".COM;.EXE;.BAT;.CMD")):
            with self.subTest(pathext=pathext):
                install_dir = f"C:\\e2e\\uninstaller\\Yollu{number}\\Norvela SQL Demo"
                directory = lay_out(install_dir, user_files=[])
                run = uninstall(install_dir, answers=["6", "1"], cwd="C:\\windows",
                                env=["PATH=C:\\e2e\\uninstaller\\yol;C:\\windows\\system32;C:\\windows",
                                     f"PATHEXT={pathext}"])
                self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
                self.assertTrue(wait_gone(directory), "the system's ping did not wait for the uninstaller to end")
                self.assertFalse((path_folder / "ran.txt").exists(), "a ping on PATH ran")


if __name__ == "__main__":
    unittest.main()
