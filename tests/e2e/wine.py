"""The project's Windows programs run for real under the test run's Wine prefix."""

import fcntl
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Both as the test build names them for its tests (tests/CMakeLists.txt); the same defaults as
# tools/lib/wine-env for a run by hand.
BUILD = pathlib.Path(os.environ.get("NORVELA_BUILD_DIR", ROOT / "build" / "test"))
PREFIX = pathlib.Path(os.environ.get("NORVELA_WINE_PREFIX", BUILD / "wine"))
WINE_RUN = ROOT / "tools" / "wine-run"
# One line for each command run again, for the run's end to count (wine_fixture.py).
RETRIES = BUILD / "wine-retries.log"
# Kept open, with a shared lock, by every test process for as long as it lives: no new run takes
# the folder while one of them is there, whatever became of the run that started it
# (tools/lib/build-folder). Not handed on to what a test starts: Wine's server would keep it.
BUSY = BUILD / ".run.busy"
if BUILD.is_dir():
    busy_mark = os.open(BUSY, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    fcntl.flock(busy_mark, fcntl.LOCK_SH)

LAUNCHER = BUILD / "launcher" / "Norvela-SQL.exe"
UNINSTALLER = BUILD / "uninstaller" / "Norvela-Kaldir.exe"
FAKE_CORE = BUILD / "tests" / "Norvela-SQL-Core.exe"
DRIVER = BUILD / "tests" / "driver.exe"
PLANTED = BUILD / "tests" / "planted.dll"


# Now and then (about once in a few thousand starts, seen under load) Debian's Wine cannot lay
# out a new process's address space and that process never runs; Wine then says this.
NOT_STARTED = b"failed to map the shared user data"


# Only Wine's errors: a command that failed then says why.
ERRORS_ONLY = "-all,err+all"


def run_until_started(command, env, timeout, what):
    """Runs command (one of the tools that run Wine); when it failed because Wine could not start
    one of its processes, runs it again, twice at most, and notes each retry for the run's count:
    such a process did nothing. Returns the last finished process, its output read."""
    tries = 3
    for attempt in range(1, tries + 1):
        # Output goes through files, not pipes: the processes Wine starts on the side (its desktop
        # among them) inherit the descriptors and would hold a pipe open long after the command ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout,
                                    env=env)
            out.seek(0)
            err.seek(0)
            result.stdout, result.stderr = out.read(), err.read()
        if result.returncode == 0 or NOT_STARTED not in result.stderr or attempt == tries:
            return result
        print(f"{what}: Wine could not start a process, trying again: {result.stderr!r}", file=sys.stderr)
        note_retry(what)


def wine(*args, timeout=120, check=True, debug=None, native_first=()):
    """Runs one Wine command in the test prefix; returns the finished process. debug is Wine's
    WINEDEBUG for it and what it starts; without it only Wine's errors are shown. native_first
    names DLLs that Wine is to take from a file it finds, before its own copy, as Windows does.
    A command that failed because Wine could not start one of its processes is run again."""
    env = dict(os.environ, WINEDEBUG=debug or ERRORS_ONLY)
    env.pop("WINEDLLOVERRIDES", None)
    if native_first:
        env["WINEDLLOVERRIDES"] = ";".join(f"{name}=n,b" for name in native_first)
    result = run_until_started([str(WINE_RUN), *map(str, args)], env, timeout, f"wine {args}")
    if check and result.returncode != 0:
        raise AssertionError(f"wine {args} failed with {result.returncode}: {result.stdout!r} {result.stderr!r}")
    return result


def note_retry(what):
    with open(RETRIES, "a", encoding="utf-8") as log:
        log.write(what + "\n")


def unix(windows_path):
    """Where a path on one of the prefix's drives (C: or one that map_drive made) lies here."""
    assert windows_path[1:3] == ":\\", windows_path
    drive = PREFIX / "dosdevices" / (windows_path[0].lower() + ":")
    return drive.resolve() / windows_path[3:].replace("\\", "/")


def map_drive(letter):
    """Makes letter: a drive of the prefix with an empty folder of its own as its root."""
    root = PREFIX / f"drive_{letter.lower()}"
    if root.exists():
        shutil.rmtree(root)
    root.mkdir()
    link = PREFIX / "dosdevices" / f"{letter.lower()}:"
    link.unlink(missing_ok=True)
    link.symlink_to(f"../{root.name}")
    return root


def reports(output):
    return [json.loads(line) for line in output.decode("utf-8").splitlines() if line.strip()]


# With +pid each trace line starts with the process id, then the thread id, in hex.
TRACE_LINE = re.compile(r"([0-9a-f]{4,}):[0-9a-f]{4,}:(.*)")
RELAY_CALL = re.compile(r"Call ([\w.]+)\((.*)\) ret=([0-9a-f]+)$")
# An argument of a relay line: a number in hex, with the text after it when it points at one.
RELAY_ARGUMENT = re.compile(r'([0-9a-f]+)(?: L?"((?:[^"\\]|\\.)*)")?(?:,|$)')
RELAY_ESCAPE = re.compile(r"\\([0-9a-f]{4}|.)")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"((?:[^"\\]|\\.)*)" at (\w+): (\w+)')
# The width in bits of each argument of the relayed calls that the tests read, as Windows
# declares them. A relay line shows what lies in each argument's register or stack slot, all 64
# bits of it, and the x64 convention leaves the upper half undefined for a 32-bit argument (BOOL,
# DWORD, UINT): Wine 10 shows FALSE in CreateProcessW's fifth place as 7fff00000000.
RELAY_WIDTHS = {
    "user32.MessageBoxW": (64, 64, 64, 32),  # owner, text, caption, style
    # application, command line, two security attributes, inherit handles, flags, environment,
    # current directory, startup information, process information
    "KERNEL32.CreateProcessW": (64, 64, 64, 64, 32, 32, 64, 64, 64, 64),
    # Each call that makes the process load a DLL, and the one that says where loads search.
    "KERNEL32.SetDefaultDllDirectories": (32,),
    "KERNEL32.LoadLibraryA": (64,),
    "KERNEL32.LoadLibraryW": (64,),
    "KERNEL32.LoadLibraryExA": (64, 64, 32),
    "KERNEL32.LoadLibraryExW": (64, 64, 32),
}
# What a program's own code calls first on every road, before anything that loads a DLL.
DLL_SEARCH_SET = ("KERNEL32.SetDefaultDllDirectories", [0x800])


def relay_text(escaped):
    """The text of a string as a Wine trace shows it: backslash escapes, \\XXXX for a character
    beyond ASCII."""
    def one(m):
        c = m.group(1)
        return chr(int(c, 16)) if len(c) == 4 else {"n": "\n", "r": "\r", "t": "\t"}.get(c, c)
    return RELAY_ESCAPE.sub(one, escaped)


def relay_call(text):
    """(function, arguments, return address) of a relay call line of a function in RELAY_WIDTHS,
    else None: the text for a string argument, otherwise the number, read at its declared width."""
    m = RELAY_CALL.search(text)
    if not m or m.group(1) not in RELAY_WIDTHS:
        return None
    widths = RELAY_WIDTHS[m.group(1)]
    found = list(RELAY_ARGUMENT.finditer(m.group(2)))
    assert len(found) == len(widths), f"{m.group(1)} with {len(found)} arguments: {text}"
    return m.group(1), [relay_text(a.group(2)) if a.group(2) is not None else int(a.group(1), 16) & ((1 << w) - 1)
                        for a, w in zip(found, widths)], int(m.group(3), 16)


class Run:
    """What the driver saw of one program run: its message boxes and its exit code; and, when
    the run was traced, read from Wine's trace of that process alone: the full paths of the
    DLLs it loaded, the MessageBoxW calls it made, as (owner, style), and its CreateProcessW
    calls, each with every argument (strings as text, pointers as numbers)."""

    def __init__(self, lines, trace=b""):
        self.boxes = [line["box"] for line in lines if "box" in line]
        exits = [line["exit"] for line in lines if "exit" in line]
        errors = [line["error"] for line in lines if "error" in line]
        if errors:
            raise AssertionError(f"driver: {errors}")
        self.exit_code = exits[0] if exits else None
        pids = [line["pid"] for line in lines if "pid" in line]
        own = [m.group(2) for m in map(TRACE_LINE.match, trace.decode("utf-8", "replace").splitlines())
               if m and pids and int(m.group(1), 16) == pids[0]]
        # (full path, where it was loaded, "native" or "builtin": Wine's own copy)
        loads = [(relay_text(m.group(1)), int(m.group(2), 16), m.group(3)) for m in map(LOADED.search, own) if m]
        self.dll_loads = [(path, how) for path, _, how in loads]
        self.dlls = {path.rsplit("\\", 1)[-1].lower() for path, _ in self.dll_loads}
        calls = [call for call in map(relay_call, own) if call]
        self.message_box_calls = [(args[0], args[3]) for name, args, _ in calls if name == "user32.MessageBoxW"]
        self.create_process_calls = [args for name, args, _ in calls if name == "KERNEL32.CreateProcessW"]
        # The calls made by the program's own code (its C runtime's start-up among it), not by a
        # DLL on its behalf: those that return into the program's image, the module loaded at
        # the highest address not above the return address.
        bases = sorted((base, path) for path, base, _ in loads)
        image = next((path for path, _, _ in loads if path.lower().endswith(".exe")), None)
        def caller(ret):
            below = [path for base, path in bases if base <= ret]
            return below[-1] if below else None
        self.own_calls = [(name, args) for name, args, ret in calls if image and caller(ret) == image]


def drive(program, *arguments, cwd=None, env=(), show=None, answers=(), hold_ms=None, timeout_ms=30000,
          traced=False, native_first=()):
    """Starts program (a Windows path) as a user would and answers its boxes in turn; traced
    also records what it loads and how it calls MessageBoxW and CreateProcessW."""
    options = []
    if cwd is not None:
        options += ["--cwd", cwd]
    for setting in env:
        options += ["--env", setting]
    if show is not None:
        options += ["--show", show]
    if hold_ms is not None:
        options += ["--hold", hold_ms]
    for answer in answers:
        options += ["--answer", answer]
    options += ["--timeout", timeout_ms]
    result = wine(DRIVER, *options, "--", program, *arguments, timeout=timeout_ms / 1000 + 60,
                  debug="+pid,+loaddll,+relay" if traced else None, native_first=native_first)
    return Run(reports(result.stdout), result.stderr if traced else b"")


def answer_box(caption, answer, timeout_ms=30000):
    """Answers the first box with this caption, of whatever process shows it."""
    result = wine(DRIVER, "--attach", caption, "--answer", answer, "--timeout", timeout_ms,
                  timeout=timeout_ms / 1000 + 60)
    return Run(reports(result.stdout)).boxes[0]


_folders = None


def folders():
    """The prefix's shortcut folders, as Windows paths: desktop, programs, common_desktop, ..."""
    global _folders
    if _folders is None:
        _folders = reports(wine(DRIVER, "--folders").stdout)[0]
    return _folders


def reg(*args, check=True):
    """Runs Wine's reg. Under load it was seen to exit 1 now and then without a word of its own
    (every message of reg's starts with "reg:"), having done nothing: such a run is tried again."""
    tries = 5
    for attempt in range(1, tries + 1):
        result = wine("reg", *args, check=False)
        said = (result.stdout + result.stderr).decode("utf-8", "replace")
        if result.returncode == 0 or any(line.startswith("reg:") for line in said.splitlines()) or attempt == tries:
            break
        print(f"reg {args} ended with {result.returncode} without a message, trying again: {said!r}",
              file=sys.stderr)
        note_retry(f"reg {args}")
        time.sleep(1)
    if check and result.returncode != 0:
        raise AssertionError(f"reg {args} failed with {result.returncode}: {said!r}")
    return result


def import_registry(text):
    """Imports registry content given as the text of a .reg file."""
    reg_file = PREFIX / "drive_c" / f"e2e-import-{os.getpid()}.reg"
    reg_file.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + text.replace("\n", "\r\n"),
                        encoding="utf-16")
    try:
        reg("import", "C:\\" + reg_file.name)
    finally:
        reg_file.unlink()


def set_registry_value(key, name, value, kind="REG_SZ"):
    reg("add", key, "/v", name, "/t", kind, "/d", value, "/f")


def registry_key_exists(key):
    return reg("query", key, check=False).returncode == 0


def delete_registry_key(key):
    reg("delete", key, "/f", check=False)


_handed_out = set()


def fresh_directory(windows_path):
    """An empty folder at windows_path for one test case alone. What an earlier case started (a
    core application, the uninstaller's command process) may still be writing in that case's
    folder after the case has ended, so no folder is handed out twice in one test program."""
    key = windows_path.rstrip("\\").lower()
    assert key not in _handed_out, f"{windows_path} was another case's folder: give each case one of its own"
    _handed_out.add(key)
    path = unix(windows_path)
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def processes_named(name):
    """The processes of this test prefix, in this root, whose command line names name, each as
    "PID STATE COMMAND": for a failure to say what was still running. The Windows paths of the
    tests are the same in every checkout, so a process of another run is told apart by its root
    and its prefix."""
    here = os.stat("/")
    mark = f"WINEPREFIX={PREFIX}".encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
            environment = (entry / "environ").read_bytes().split(b"\0")
            root = os.stat(entry / "root")
            state = (entry / "stat").read_text().rsplit(") ", 1)[1].split()[0]
        except OSError:
            continue
        if (name.lower() in command.lower() and mark in environment
                and (root.st_dev, root.st_ino) == (here.st_dev, here.st_ino)):
            found.append(f"{entry.name} {state} {command}")
    return found


def wait_until(condition, timeout=30.0):
    """Polls until condition() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


# Every DLL the programs' processes load on their four roads (a +loaddll trace of the launcher's
# good start and its failure, and of the uninstaller answered No and Yes), and what the same
# calls load on Windows. A planting test plants these and whatever else its road loads under the
# Wine that runs it (planted_names).
DLL_NAMES = ["advapi32", "combase", "cryptbase", "dwmapi", "gdi32", "imm32", "msvcrt", "ole32", "profapi",
             "propsys", "rpcrt4", "sechost", "shcore", "shell32", "shlwapi", "ucrtbase", "user32", "userenv",
             "uxtheme", "version", "win32u", "windows.storage", "zlib1"]
# Windows maps its own copy of a KnownDLL (the list of Windows 10 and 11, and ntdll and
# kernelbase, which every process has), and of each DLL that one imports, whatever lies beside a
# program; every other name it looks for beside the program first. Wine prefers its own copy of
# most names, so the others are set native-first (native_first) for a planting test: a planted
# file of that name is then taken as Windows would take it.
KNOWN_DLLS = {"advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus", "imagehlp",
              "imm32", "kernel32", "kernelbase", "msctf", "msvcrt", "normaliz", "nsi", "ntdll", "ole32", "oleaut32",
              "psapi", "rpcrt4", "sechost", "setupapi", "shcore", "shell32", "shlwapi", "user32", "wldap32",
              "ws2_32"}
# Wine's own USER32 imports these, and loads them before a program that imports USER32 runs a
# line of its own, looking beside it first; Windows' USER32, a KnownDLL, brings in its own.
WINE_USER32_IMPORTS = ["ucrtbase", "version", "win32u", "zlib1"]


def planted_names(*runs):
    """DLL_NAMES and every DLL these runs loaded (the same road, traced and unplanted): so a
    planting test covers what the Wine that runs it loads, which another Wine may not."""
    loaded = {name[:-4] for run in runs for name in run.dlls if name.endswith(".dll")}
    return sorted(set(DLL_NAMES) | loaded)


def not_known(names):
    """The names of names that Windows looks for beside a program first."""
    return [name for name in names if name not in KNOWN_DLLS]


def plant(names, *directories):
    """Puts a copy of the planted DLL in each directory under each of names."""
    for directory in directories:
        for name in names:
            shutil.copy(PLANTED, directory / f"{name}.dll")


def planted_loads(*directories):
    """(planted DLL, process) for each time a copy planted in these directories was loaded."""
    loads = []
    for directory in directories:
        log = directory / "planted-loads.txt"
        if log.exists():
            loads += [tuple(line.split("\t")) for line in log.read_text(encoding="utf-8").splitlines()]
    return loads


def from_elsewhere(run, program, native_first):
    """The DLLs a traced run loaded from anywhere but the system directory, the program aside.
    Wine names its own copy of a DLL by the path of the file it found first, and it looks beside
    the program first where it does not keep the default DLL directories, as for what its own
    USER32 brings in and for its delay loads. Its own copy of a name that Windows maps from its
    KnownDLLs (one not in native_first) is let pass: Windows would not have looked there."""
    return [(path, how) for path, how in run.dll_loads
            if path.lower() != program.lower() and not path.lower().startswith("c:\\windows\\system32\\")
            and not (how == "builtin" and path.rsplit("\\", 1)[-1].lower()[:-4] not in native_first)]
