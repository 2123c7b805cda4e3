"""Norvela-SQL.exe under Wine, started as a user, a shortcut or a command prompt would."""

import json
import shutil
import subprocess
import unittest

from wine import (DLL_SEARCH_SET, FAKE_CORE, LAUNCHER, WINE_RUN, answer_box, drive, fresh_directory, from_elsewhere,
                  map_drive, not_known, plant, planted_loads, planted_names, processes_named, unix, wait_until)

LAUNCH_FAILED = "Norvela uygulama dosyası açılamadı. Kurulumu yeniden çalıştırın."


def install(windows_dir, with_core=True):
    directory = fresh_directory(windows_dir)
    shutil.copy(LAUNCHER, directory / "Norvela-SQL.exe")
    if with_core:
        shutil.copy(FAKE_CORE, directory / "Norvela-SQL-Core.exe")
    return directory


def core_reports(directory, count):
    """What each started core application wrote down, once count of them have."""
    found = wait_until(lambda: len(list(directory.glob("core-report-*.json"))) >= count)
    assert found, f"fewer than {count} core starts in {directory}"
    return [json.loads(path.read_text(encoding="utf-8")) for path in sorted(directory.glob("core-report-*.json"))]


def in_directory(directory, name):
    return directory.rstrip("\\") + "\\" + name


class Launcher(unittest.TestCase):
    def test_core_starts_in_the_install_directory_with_only_its_quoted_path(self):
        map_drive("D")
        map_drive("F")
        cases = [
            {"name": "from another working directory", "dir": "C:\\e2e\\launcher\\Norvela", "cwd": "C:\\windows"},
            {"name": "from its own directory", "dir": "C:\\e2e\\launcher\\Norvela2",
             "cwd": "C:\\e2e\\launcher\\Norvela2"},
            {"name": "install path with spaces", "dir": "C:\\e2e\\launcher\\Program Files\\Norvela SQL Demo",
             "cwd": "C:\\users"},
            {"name": "arguments dropped", "dir": "C:\\e2e\\launcher\\Args", "cwd": "C:\\windows",
             "arguments": ("--extra", "two words", "/x")},
            {"name": "ampersand and Turkish letters", "dir": "C:\\e2e\\launcher\\Şef & Aşçı", "cwd": "C:\\windows"},
            # A bare "D:" would be drive D's current directory: the folder the launcher was
            # started in, or the one a prompt left behind for drive D.
            {"name": "drive root, started from a folder of that drive", "dir": "D:\\", "cwd": "D:\\other",
             "folders": ["D:\\other"]},
            {"name": "drive root, started from another drive", "dir": "F:\\", "cwd": "C:\\windows",
             "env": ["=F:=F:\\other"], "folders": ["F:\\other"]},
            # Windows drops the trailing space of a last name: the folder beside it would be meant.
            {"name": "last name ends in a space", "dir": "C:\\e2e\\launcher\\Sondaki\\Norvela ",
             "cwd": "C:\\windows", "folders": ["C:\\e2e\\launcher\\Sondaki\\Norvela"]},
            {"name": "last name of a device", "dir": "C:\\e2e\\launcher\\CON", "cwd": "C:\\windows"},
        ]
        for case in cases:
            with self.subTest(case["name"]):
                install_dir = case["dir"]
                directory = install(install_dir)
                for folder in case.get("folders", []):
                    fresh_directory(folder)
                arguments = case.get("arguments", ())
                run = drive(in_directory(install_dir, "Norvela-SQL.exe"), *arguments, cwd=case["cwd"],
                            env=case.get("env", ()))
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(run.boxes, [])
                [core] = core_reports(directory, 1)
                core_path = in_directory(install_dir, "Norvela-SQL-Core.exe")
                self.assertEqual(core["cwd"], install_dir)
                self.assertEqual(core["command_line"], f'"{core_path}"')
                self.assertEqual(core["argv"], [core_path])

    def test_show_state_of_the_launcher_is_not_handed_on(self):
        for show in (7, 3):  # started minimised (as a shortcut set so does), maximised
            with self.subTest(show=show):
                directory = install(f"C:\\e2e\\launcher\\Show{show}")
                self.assertEqual(drive(f"C:\\e2e\\launcher\\Show{show}\\Norvela-SQL.exe", show=show).exit_code, 0)
                [core] = core_reports(directory, 1)
                self.assertEqual(core["startup_flags"], 0)
                self.assertEqual(core["show_window"], 0)

    def test_launcher_ends_while_the_core_still_runs(self):
        directory = install("C:\\e2e\\launcher\\Waits")
        hold = directory / "core-hold"
        hold.write_text("")
        try:
            # A launcher that waited for its core would still be running when the driver gives up.
            run = drive("C:\\e2e\\launcher\\Waits\\Norvela-SQL.exe", timeout_ms=10000)
            self.assertEqual(run.exit_code, 0)
            core_reports(directory, 1)
            # Its report comes before it looks for the hold: the hold stays until it is seen to wait,
            # or a core slowed down between the two would find it gone and end at once.
            waiting = wait_until(lambda: list(directory.glob("core-waiting-*")))
            self.assertTrue(waiting, f"the core never began to wait; its files: "
                            f"{sorted(path.name for path in directory.glob('core-*'))}")
            self.assertEqual(list(directory.glob("core-released-*")), [], "the core was no longer running")
        finally:
            hold.unlink()
        released = wait_until(lambda: list(directory.glob("core-released-*")))
        self.assertTrue(released, f"no release within 30 s of the hold's removal; the core's files: "
                        f"{sorted(path.name for path in directory.glob('core-*'))}, its processes: "
                        f"{processes_named('Norvela-SQL-Core.exe') or 'none'}")

    def test_two_starts_give_two_core_processes(self):
        directory = install("C:\\e2e\\launcher\\Twice")
        for _ in range(2):
            self.assertEqual(drive("C:\\e2e\\launcher\\Twice\\Norvela-SQL.exe").exit_code, 0)
        cores = core_reports(directory, 2)
        self.assertEqual(len(cores), 2)
        self.assertNotEqual(cores[0]["pid"], cores[1]["pid"])

    def test_missing_core_shows_the_notice_and_exits_one(self):
        install("C:\\e2e\\launcher\\NoCore", with_core=False)
        run = drive("C:\\e2e\\launcher\\NoCore\\Norvela-SQL.exe", answers=["1"], traced=True)
        self.assertEqual(run.exit_code, 1)
        self.assertEqual(run.boxes, [{"caption": "Norvela SQL", "text": LAUNCH_FAILED, "buttons": [1],
                                      "default": 1, "icon": True}])
        # As Windows was asked: no owner, the error icon and nothing more (not topmost).
        self.assertEqual(run.message_box_calls, [(0, 0x10)])
        self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
        self.assertIn("user32.dll", run.dlls)

    def test_good_start_does_without_user32(self):
        directory = install("C:\\e2e\\launcher\\Quick")
        run = drive("C:\\e2e\\launcher\\Quick\\Norvela-SQL.exe", traced=True)
        self.assertEqual(run.exit_code, 0)
        core_reports(directory, 1)
        self.assertIn("kernel32.dll", run.dlls)  # the trace was read
        self.assertNotIn("user32.dll", run.dlls)
        self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
        # As Windows was asked: the core by its path and quoted alone, no security attributes,
        # no inherited handles, no flags, the launcher's environment, the install folder.
        core = "C:\\e2e\\launcher\\Quick\\Norvela-SQL-Core.exe"
        [call] = run.create_process_calls
        self.assertEqual(call[:8], [core, f'"{core}"', 0, 0, 0, 0, 0, "C:\\e2e\\launcher\\Quick\\"])
        self.assertTrue(call[8] and call[9])

    def test_no_dll_planted_beside_it_or_in_its_working_directory_is_loaded(self):
        for name, with_core, exit_code, boxes in (("good start", True, 0, 0), ("core missing", False, 1, 1)):
            with self.subTest(name):
                # The same road unplanted first: what it loads under this Wine is planted too.
                unplanted = f"C:\\e2e\\launcher\\Unplanted {name}"
                install(unplanted, with_core=with_core)
                survey = drive(in_directory(unplanted, "Norvela-SQL.exe"), answers=["1"], traced=True)
                self.assertEqual(survey.exit_code, exit_code)
                self.assertIn("kernel32.dll", survey.dlls)  # the trace was read
                names = planted_names(survey)
                native_first = not_known(names)

                install_dir = f"C:\\e2e\\launcher\\Planted {name}"
                program = in_directory(install_dir, "Norvela-SQL.exe")
                directory = install(install_dir, with_core=with_core)
                working = fresh_directory(install_dir + " cwd")
                plant(names, directory, working)

                run = drive(program, cwd=install_dir + " cwd", answers=["1"], traced=True,
                            native_first=native_first)

                self.assertEqual(run.exit_code, exit_code)
                self.assertEqual(len(run.boxes), boxes)
                self.assertIn("kernel32.dll", run.dlls)
                self.assertEqual(from_elsewhere(run, program, native_first), [])
                self.assertEqual(run.own_calls[0], DLL_SEARCH_SET)
                # The core is started as it is (exit code 0): what it loads beside itself, and
                # whether the stand-in core then runs, is its own affair.
                self.assertEqual([load for load in planted_loads(directory, working)
                                  if not load[1].endswith("\\Norvela-SQL-Core.exe")], [])

    def test_install_directory_past_the_path_capacity_is_a_failure_to_start(self):
        # Six components of 180 characters: over 1039 characters in all. Wine's own process
        # creation cannot start a program there, so it is started from outside.
        install_dir = "C:\\e2e\\launcher\\long" + "".join("\\" + c * 180 for c in "abcdef")
        directory = install(install_dir)
        launcher = subprocess.Popen([str(WINE_RUN), str(unix(install_dir) / "Norvela-SQL.exe")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            box = answer_box("Norvela SQL", "1")
            self.assertEqual(launcher.wait(timeout=60), 1)
        finally:
            if launcher.poll() is None:
                launcher.kill()
        self.assertEqual(box["text"], LAUNCH_FAILED)
        self.assertEqual(list(directory.glob("core-report-*.json")), [])


if __name__ == "__main__":
    unittest.main()
