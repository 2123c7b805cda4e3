"""The shipped executables as files: what they import, what they carry, and that a build of
the same sources elsewhere gives the same bytes; and the same checks on an unoptimised build,
where a reference that optimisation would have dropped can add an import."""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("NORVELA_BUILD_DIR", ROOT / "build" / "test"))
LAUNCHER = BUILD / "launcher" / "Norvela-SQL.exe"
UNINSTALLER = BUILD / "uninstaller" / "Norvela-Kaldir.exe"


def build_type(build):
    """The CMake build type of a build folder, as its cache says."""
    return re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M).group(1)


def build_elsewhere(other, kind):
    """Builds the two programs from a copy of the sources under other, another source path and
    another build path, as the release preset does but of build type kind; returns the build
    folder."""
    sources = pathlib.Path(other) / "elsewhere" / "sources"
    shutil.copytree(ROOT, sources, ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__"))
    subprocess.run(["cmake", "--preset", "release", f"-DCMAKE_BUILD_TYPE={kind}"], cwd=sources, check=True,
                   capture_output=True)
    subprocess.run(["cmake", "--build", "--preset", "release", "--parallel", str(os.cpu_count()), "--target",
                    "launcher", "uninstaller"], cwd=sources, check=True, capture_output=True)
    return sources / "build" / "release"


def objdump(exe):
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], capture_output=True, text=True,
                          check=True).stdout


def resources(exe):
    """(type, name, language) of every resource, as wrestool lists them."""
    out = subprocess.run(["wrestool", "-l", str(exe)], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = dict(part.lstrip("-").split("=", 1) for part in line.split() if part.startswith("--"))
        found.append((fields["type"], fields["name"], fields["language"]))
    return sorted(found)


def icon_images(exe):
    """(width, bits per pixel, stored as PNG) of each image of icon group 1, in group order."""
    ico = subprocess.run(["wrestool", "-x", "--type=14", "--name=1", str(exe)], capture_output=True,
                         check=True).stdout
    _, kind, count = struct.unpack_from("<HHH", ico, 0)
    assert kind == 1, kind
    images = []
    for i in range(count):
        width, _, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append((width or 256, bits, ico[offset:offset + 8] == b"\x89PNG\r\n\x1a\n"))
    return images


class Executables(unittest.TestCase):
    launcher, uninstaller = LAUNCHER, UNINSTALLER

    def test_64_bit_gui_programs_importing_only_what_they_call(self):
        cases = [
            # USER32 only for the failure notice, loaded when it is shown.
            (self.launcher, {"KERNEL32.dll", "msvcrt.dll"}),
            # SHELL32 and ADVAPI32 loaded from the system directory when first called.
            (self.uninstaller, {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"}),
        ]
        for exe, dlls in cases:
            with self.subTest(exe.name):
                header = objdump(exe)
                self.assertIn("file format pei-x86-64", header)
                self.assertRegex(header, r"Magic\s+020b\s+\(PE32\+\)")
                self.assertRegex(header, r"Subsystem\s+00000002\s+\(Windows GUI\)")
                imported = {line.split(":", 1)[1].strip() for line in header.splitlines() if "DLL Name:" in line}
                self.assertEqual(imported, dlls)
                # Looked up at run time: an import of it would keep the programs from starting on
                # a Windows 7 without its 2011 loader update.
                self.assertNotRegex(header, r"\bSetDefaultDllDirectories\b")

    def test_headers_declare_windows_7_as_the_oldest(self):
        for exe in (self.launcher, self.uninstaller):
            with self.subTest(exe.name):
                header = objdump(exe)
                for field in ("OSystem", "Subsystem"):
                    self.assertRegex(header, rf"Major{field}Version\s+6\n")
                    self.assertRegex(header, rf"Minor{field}Version\s+1\n")

    def test_no_symbol_table_is_shipped(self):
        for exe in (self.launcher, self.uninstaller):
            with self.subTest(exe.name):
                data = exe.read_bytes()
                pe = struct.unpack_from("<I", data, 0x3C)[0]
                self.assertEqual(data[pe:pe + 4], b"PE\0\0")
                symbol_table, symbols = struct.unpack_from("<II", data, pe + 12)
                self.assertEqual((symbol_table, symbols), (0, 0))
                sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(exe)], capture_output=True,
                                          text=True, check=True).stdout
                self.assertNotIn(".debug", sections)

    def test_launcher_carries_its_icon_and_nothing_else(self):
        self.assertEqual(resources(self.launcher),
                         sorted([("14", "1", "1033")] + [("3", str(n), "1033") for n in range(1, 8)]))
        self.assertEqual(icon_images(self.launcher), [(256, 32, True), (128, 32, False), (64, 32, False),
                                                 (48, 32, False), (32, 32, False), (24, 32, False), (16, 32, False)])

    def test_uninstaller_carries_no_resources(self):
        self.assertEqual(resources(self.uninstaller), [])
        [directory] = [line for line in objdump(self.uninstaller).splitlines() if "Resource Directory" in line]
        self.assertRegex(directory, r"^Entry 2 0+ 0+ ")


class UnoptimisedExecutables(Executables):
    """The same checks on a Debug build: no build type may import what the shipped one loads on
    demand, or keep what it strips."""

    @classmethod
    def setUpClass(cls):
        cls.other = tempfile.TemporaryDirectory()
        build = build_elsewhere(cls.other.name, "Debug")
        cls.launcher = build / "launcher" / LAUNCHER.name
        cls.uninstaller = build / "uninstaller" / UNINSTALLER.name

    @classmethod
    def tearDownClass(cls):
        cls.other.cleanup()


class Reproducible(unittest.TestCase):
    def test_build_elsewhere_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as other:
            # Another source path and another build path: neither may show in the result.
            build = build_elsewhere(other, build_type(BUILD))
            for exe in (LAUNCHER, UNINSTALLER):
                with self.subTest(exe.name):
                    rebuilt = build / exe.parent.name / exe.name
                    self.assertEqual(rebuilt.read_bytes(), exe.read_bytes())


if __name__ == "__main__":
    unittest.main()
