"""The shipped executables as files: what they import, what they carry, the exploit mitigations
they declare, and that a build of the same sources elsewhere gives the same bytes; and the same
checks on a build of every other CMake build type."""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import pefile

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


# An input section that the linker placed, as its map lists it: the section's name, then (on the
# same line or the next) its address, its size and the object it came from.
PLACED = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]{16})\s+0x([0-9a-f]+) (.+)$", re.M)


def placed_sections(exe):
    """(section, address, size, object) of every input section the linker put into exe, read from
    the map it wrote beside it; a section it dropped is listed at address 0."""
    text = exe.with_suffix(".map").read_text()
    return [(m[1], int(m[2], 16), int(m[3], 16), m[4].strip()) for m in PLACED.finditer(text) if int(m[2], 16)]


def disassembly(exe, address, size):
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-d", f"--start-address={address:#x}",
                           f"--stop-address={address + size:#x}", str(exe)], capture_output=True, text=True,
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

    def test_carries_the_flags_that_microsofts_linker_gives_a_gui_program(self):
        flags = {"HIGH_ENTROPY_VA": 0x20, "DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100, "TERMINAL_SERVER_AWARE": 0x8000}
        for exe in (self.launcher, self.uninstaller):
            with self.subTest(exe.name):
                pe = pefile.PE(str(exe))
                carried = pe.OPTIONAL_HEADER.DllCharacteristics
                self.assertEqual({name for name, flag in flags.items() if carried & flag}, set(flags))
                # ASLR moves only a program that can be relocated, and above 4 GB only one that
                # takes addresses that large.
                characteristics = pe.FILE_HEADER.Characteristics
                self.assertFalse(characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"])
                self.assertTrue(characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"])
                self.assertTrue(getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None))
                writable_code = [section.Name.rstrip(b"\0").decode() for section in pe.sections
                                 if section.IMAGE_SCN_MEM_WRITE and section.IMAGE_SCN_MEM_EXECUTE]
                self.assertEqual(writable_code, [])
                self.assertEqual(pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())

    def test_every_local_buffer_of_the_entry_routine_is_behind_a_stack_cookie(self):
        for exe in (self.launcher, self.uninstaller):
            with self.subTest(exe.name):
                placed = placed_sections(exe)
                ours = {name: (address, size) for name, address, size, source in placed
                        if source.endswith("stack_guard.cpp.obj)")}
                # The guard, its check and the constructor that seeds it are our own: the
                # toolchain's would import ADVAPI32.
                self.assertEqual({".data$__stack_chk_guard", ".text$__stack_chk_fail", ".ctors"} - set(ours), set())
                fail_at = ours[".text$__stack_chk_fail"][0]
                fail = disassembly(exe, *ours[".text$__stack_chk_fail"])
                # Ends the process past every handler (where Windows can), or with the same status.
                self.assertRegex(fail, r"\$0x2,%e[ac]x\s*\n(?:.*%eax,%ecx\s*\n)?.*int\s+\$0x29")
                self.assertRegex(fail, r"mov\s+\$0xc0000409,")
                [guard] = [address for name, address, _, _ in placed if name == ".rdata$.refptr.__stack_chk_guard"]
                [(entry, size)] = [(address, size) for name, address, size, _ in placed if name == ".text$wWinMain"]
                main = disassembly(exe, entry, size)
                self.assertRegex(main, rf"\(%rip\),%\w+\s+# {guard:#x}\b", "wWinMain never reads the guard")
                self.assertRegex(main, rf"call\s+{fail_at:#x}\b", "wWinMain never checks its cookie")

    def test_the_guard_is_seeded_with_the_processors_random_numbers(self):
        # What e2e.stack-guard shows at run time, here in the shipped bytes: a guard without
        # them would pass there on a processor that has none.
        for exe in (self.launcher, self.uninstaller):
            with self.subTest(exe.name):
                [(seed, size)] = [(address, size) for name, address, size, source in placed_sections(exe)
                                  if source.endswith("stack_guard.cpp.obj)") and name.startswith(".text")
                                  and name.endswith("seed_stack_guard")]
                code = disassembly(exe, seed, size)
                # CPUID leaf 1's bit 30 looked at (each build type has its own way), then RDRAND
                # into a 64-bit register; how its value is mixed in is e2e.stack-guard's to show.
                self.assertRegex(code, r"cpuid\s*\n(?:.*\n){0,8}.*(?:bt\s+\$0x1e,|and\s+\$0x40000000,)",
                                 "no look at CPUID's RDRAND bit")
                self.assertRegex(code, r"rdrand\s+%r\w+", "no 64-bit RDRAND")

    def test_launcher_carries_its_icon_and_nothing_else(self):
        self.assertEqual(resources(self.launcher),
                         sorted([("14", "1", "1033")] + [("3", str(n), "1033") for n in range(1, 8)]))
        self.assertEqual(icon_images(self.launcher), [(256, 32, True), (128, 32, False), (64, 32, False),
                                                 (48, 32, False), (32, 32, False), (24, 32, False), (16, 32, False)])

    def test_uninstaller_carries_no_resources(self):
        self.assertEqual(resources(self.uninstaller), [])
        [directory] = [line for line in objdump(self.uninstaller).splitlines() if "Resource Directory" in line]
        self.assertRegex(directory, r"^Entry 2 0+ 0+ ")


def executables_of_build_type(kind):
    """The same checks on a build of another CMake build type: none may import what the shipped
    one loads on demand, keep what it strips, or lose a mitigation (an unoptimised build among
    them, where a reference that optimisation would have dropped can add an import)."""

    class Built(Executables):
        @classmethod
        def setUpClass(cls):
            cls.other = tempfile.TemporaryDirectory(dir=BUILD, prefix="package-test.")
            build = build_elsewhere(cls.other.name, kind)
            cls.launcher = build / "launcher" / LAUNCHER.name
            cls.uninstaller = build / "uninstaller" / UNINSTALLER.name

        @classmethod
        def tearDownClass(cls):
            cls.other.cleanup()

    Built.__name__ = Built.__qualname__ = f"{kind}Executables"
    return Built


for kind in sorted({"Debug", "Release", "RelWithDebInfo", "MinSizeRel"} - {build_type(BUILD)}):
    globals()[f"{kind}Executables"] = executables_of_build_type(kind)


class Reproducible(unittest.TestCase):
    def test_build_elsewhere_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory(dir=BUILD, prefix="package-test.") as other:
            # Another source path and another build path: neither may show in the result.
            build = build_elsewhere(other, build_type(BUILD))
            for exe in (LAUNCHER, UNINSTALLER):
                with self.subTest(exe.name):
                    rebuilt = build / exe.parent.name / exe.name
                    self.assertEqual(rebuilt.read_bytes(), exe.read_bytes())


if __name__ == "__main__":
    unittest.main()
