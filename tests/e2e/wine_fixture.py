"""One test run in the test build, as a CTest fixture. "start" holds the build folder for the
run, as the tools do (a second run, whichever way it was started, stops at once and says who
holds it), makes the test build's prefix ready (tools/wine-prefix makes it when it is missing or
stale; it is run again when Wine could not start one of its steps) and starts the count of
commands run again; "end" ends the prefix's Wine processes, so that nothing of Wine outlives the
run, reports that count and lets the folder go; a run that ends before "end" (Ctrl-C, or ctest killed) has its
tests and its Wine ended by the keeper of the folder before it lets the folder go. Wine now and then cannot start a process
(wine.py runs such a command again); more than a few in one run is a fault that goes away on a
second try, and fails the run."""

import fcntl
import os
import signal
import subprocess
import sys
import time

import wine
from wine import BUILD, BUSY, RETRIES, ROOT, run_until_started

MOST_RETRIES = 5
# Shared with tools/lib/build-folder, which the tools hold the folder with.
LOCK = BUILD / ".run.lock"
HOLDER_PID = BUILD / ".run.pid"
# The process that keeps the lock of a ctest run started directly, for as long as that run lasts.
KEEPER_PID = BUILD / ".run.keeper"


def held_by_a_tool():
    """Whether a tool (tools/test) holds the folder for this run and started this ctest."""
    holds = os.environ.get("NORVELA_HOLDS")
    return bool(holds) and os.path.realpath(holds) == os.path.realpath(BUILD)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def folder_rule(function, *arguments):
    """One of the build folder's rules, as the tools keep them (tools/lib/build-folder)."""
    return subprocess.run(["bash", "-c", 'source "$1" && shift && "$@"', function,
                           str(ROOT / "tools" / "lib" / "build-folder"), function, *map(str, arguments)])


def marking(path):
    """The processes that keep path itself open (the tests of a run keep BUSY open), as the tools
    find them: by its device and inode, never by a name that a checkout in another root of this
    machine may share."""
    found = subprocess.run(["bash", "-c", 'source "$1" && holding "$2" "$3"', "marking",
                            str(ROOT / "tools" / "lib" / "processes"), str(path), str(os.getpid())],
                           capture_output=True, text=True).stdout
    return {int(pid) for pid in found.split()}


def end_the_tests():
    """Ends what is left of a run whose ctest has gone: every test that keeps its mark, and then
    every Wine process of the prefix."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        for pid in marking(BUSY.resolve()):
            try:
                os.kill(pid, signal_number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while marking(BUSY.resolve()) and time.monotonic() < deadline:
            time.sleep(0.1)


def hold():
    """Takes the folder for the ctest run that runs this (its parent), in a keeper process that
    lets it go when that run ends, however it ends."""
    run = os.getppid()
    if HOLDER_PID.exists() and HOLDER_PID.read_text().strip() == str(run) and KEEPER_PID.exists():
        return True  # this run's own, its setup run again (ctest --repeat)
    lock = os.open(LOCK, os.O_WRONLY | os.O_CREAT, 0o644)
    # A moment's wait: a Wine program of the test build may be looking whether it is held.
    for attempt in range(20):
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            time.sleep(0.1)
    else:
        lock = None
    # No test of an earlier run may still be there: this process's own mark is set aside to look.
    os.close(wine.busy_mark)
    if lock is not None and folder_rule("worked_in", BUILD).returncode == 0:
        os.close(lock)
        lock = None
    if lock is None:
        folder_rule("say_held", "ctest", BUILD)
        return False
    wine.busy_mark = os.open(BUSY, os.O_WRONLY | os.O_APPEND)
    fcntl.flock(wine.busy_mark, fcntl.LOCK_SH)
    keeper = os.fork()
    if keeper == 0:
        # Away from ctest's pipes and its Ctrl-C: ctest waits for its tests' output to close.
        os.setsid()
        quiet = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(quiet, fd)
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        # The keeper is no test: what it waits for is the tests' marks gone.
        os.close(wine.busy_mark)
        while alive(run):
            time.sleep(0.2)
        # The run ended before its fixture's end could (Ctrl-C, or ctest killed): its tests and
        # its Wine end here, while the folder is still held, as tools/test ends its own.
        end_the_tests()
        subprocess.run([str(ROOT / "tools" / "wine-end")], stdin=quiet, stdout=quiet, stderr=quiet, check=False)
        os._exit(0)
    HOLDER_PID.write_text(f"{run}\n")
    KEEPER_PID.write_text(f"{keeper}\n")
    return True


def holds_it():
    """Whether this ctest run holds the folder (it started, rather than met, the run)."""
    if held_by_a_tool():
        return True
    return HOLDER_PID.exists() and HOLDER_PID.read_text().strip() == str(os.getppid()) and KEEPER_PID.exists()


def let_go():
    if held_by_a_tool() or not KEEPER_PID.exists():
        return
    keeper = int(KEEPER_PID.read_text())
    KEEPER_PID.unlink()
    try:
        os.kill(keeper, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while alive(keeper) and time.monotonic() < deadline:
        time.sleep(0.05)


def main():
    if sys.argv[1:] == ["start"]:
        if not held_by_a_tool() and not hold():
            return 1
        RETRIES.unlink(missing_ok=True)
        made = run_until_started([str(ROOT / "tools" / "wine-prefix")], dict(os.environ), None,
                                 "tools/wine-prefix")
        sys.stdout.buffer.write(made.stdout)
        sys.stderr.buffer.write(made.stderr)
        return made.returncode
    if sys.argv[1:] == ["end"]:
        if not holds_it():
            # This run met another one holding the folder: that run's Wine is its own.
            return 0
        subprocess.run([str(ROOT / "tools" / "wine-end")], check=False)
        retried = RETRIES.read_text(encoding="utf-8").splitlines() if RETRIES.exists() else []
        print(f"Commands run again because Wine could not start them: {len(retried)} (at most {MOST_RETRIES})")
        for line in retried:
            print("  " + line)
        let_go()
        return 0 if len(retried) <= MOST_RETRIES else 1
    print("usage: wine_fixture.py start|end", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
