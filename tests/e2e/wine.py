"""The project's Windows programs run for real under the test run's Wine prefix."""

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
BUILD = pathlib.Path(os.environ.get("NORVELA_BUILD_DIR", ROOT / "build" / "test"))
PREFIX = pathlib.Path(os.environ.get("WINEPREFIX", ROOT / "build" / "wine"))
WINE_RUN = ROOT / "tools" / "wine-run"

LAUNCHER = BUILD / "launcher" / "Norvela-SQL.exe"
UNINSTALLER = BUILD / "uninstaller" / "Norvela-Kaldir.exe"
FAKE_CORE = BUILD / "tests" / "Norvela-SQL-Core.exe"
DRIVER = BUILD / "tests" / "driver.exe"


# Now and then (about once in a few thousand starts, seen under load) Debian's Wine cannot lay
# out a new process's address space and that process never runs; Wine then says this.
NOT_STARTED = b"failed to map the shared user data"


def wine(*args, timeout=120, check=True, debug=None):
    """Runs one Wine command in the test prefix; returns the finished process. debug is Wine's
    WINEDEBUG for it and what it starts; without it only Wine's errors are shown, so that a
    command that failed says why. A command that failed because Wine could not start one of its
    processes is run again: such a process did nothing."""
    env = dict(os.environ, WINEDEBUG=debug or "-all,err+all")
    for _ in range(3):
        # Output goes through files, not pipes: the processes Wine starts on the side (its desktop
        # among them) inherit the descriptors and would hold a pipe open long after the command ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run([str(WINE_RUN), *map(str, args)], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=timeout, env=env)
            out.seek(0)
            err.seek(0)
            result.stdout, result.stderr = out.read(), err.read()
        if result.returncode == 0 or NOT_STARTED not in result.stderr:
            break
        print(f"wine {args}: Wine could not start a process, trying again: {result.stderr!r}", file=sys.stderr)
    if check and result.returncode != 0:
        raise AssertionError(f"wine {args} failed with {result.returncode}: {result.stdout!r} {result.stderr!r}")
    return result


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
MESSAGE_BOX_CALL = re.compile(r"Call user32\.MessageBoxW\(([0-9a-f]+),.*,([0-9a-f]+)\) ret=")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(?:.*\\\\)?([^\\"]+)"')


class Run:
    """What the driver saw of one program run: its message boxes and its exit code; and, when
    the run was traced, the DLLs that program loaded and the MessageBoxW calls it made, as
    (owner, style), read from Wine's trace of that process alone."""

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
        self.dlls = {m.group(1).lower() for m in map(LOADED.search, own) if m}
        self.message_box_calls = [(int(m.group(1), 16), int(m.group(2), 16))
                                  for m in map(MESSAGE_BOX_CALL.match, own) if m]


def drive(program, *arguments, cwd=None, env=(), show=None, answers=(), hold_ms=None, timeout_ms=30000,
          traced=False):
    """Starts program (a Windows path) as a user would and answers its boxes in turn; traced
    also records what it loads and how it calls MessageBoxW."""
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
                  debug="+pid,+loaddll,+relay" if traced else None)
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
    for _ in range(5):
        result = wine("reg", *args, check=False)
        said = (result.stdout + result.stderr).decode("utf-8", "replace")
        if result.returncode == 0 or any(line.startswith("reg:") for line in said.splitlines()):
            break
        print(f"reg {args} ended with {result.returncode} without a message, trying again: {said!r}",
              file=sys.stderr)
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


def fresh_directory(windows_path):
    path = unix(windows_path)
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def wait_until(condition, timeout=30.0):
    """Polls until condition() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)
