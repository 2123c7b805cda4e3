"""stop_run.py HOW WHEN SECONDS LOG MARK COMMAND...: starts COMMAND with NORVELA_CHECK_RUN=MARK in a
session of its own, and once WHEN comes (1s: a second in; making: its prefix is being made;
installing: it installs packages; testing: its tests run Wine programs; started:NAME: test NAME
has run for two seconds) stops it as HOW says:
ctrl-c, or SIGKILL of the holder (the process build/test/.run.pid names), of its group, of its
session, or of every process of the run. Fails unless, SECONDS later, Ctrl-C has ended it without
passing, or a kill has left no process of the run."""
import os, re, signal, subprocess, sys, time
how, when, seconds, log_path, mark, command = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]
log = open(log_path, "w")
started = time.time()
run = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                       env=dict(os.environ, NORVELA_CHECK_RUN=mark),
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
started_at = {}
def reached():
    if when == "1s":
        return time.time() - started >= 1
    if when == "installing":
        return "Installing:" in open(log_path).read()
    if when.startswith("started:"):  # that test has run for two seconds
        found = re.search(rf"Start +\d+: {re.escape(when[8:])}$", open(log_path).read(), re.M)
        if found and not started_at.get(when):
            started_at[when] = time.time()
        return bool(started_at.get(when)) and time.time() - started_at[when] >= 2
    if when == "testing":  # the tests run Wine programs
        return re.search(r"rig\.wine-start .*Passed", open(log_path).read()) is not None
    marker = "build/test/wine/.norvela-prefix"  # made anew as the making starts
    return (os.path.exists(marker) and os.path.getmtime(marker) >= started
            and not os.path.exists("build/test/wine/.ready"))
def of_run():
    """The processes of the run: its mark is in their environment (Wine's server's too), as the
    tools find them (tools/lib/processes)."""
    found = subprocess.run(["bash", "-c", 'source tools/lib/processes && marked "$1"', "of_run",
                            f"NORVELA_CHECK_RUN={mark}"], capture_output=True, text=True).stdout
    return [int(pid) for pid in found.split()]
def session(pid):
    try:
        return os.getsid(pid)
    except ProcessLookupError:
        return None
def wine(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe").startswith("/usr/lib/wine/")
    except OSError:
        return False
def lock_free():
    import fcntl
    with open("build/test/.run.lock", "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
def left(why):
    """What of the run is still there, and where its log stopped, before it is ended for good."""
    pids = of_run()
    shown = subprocess.run(["ps", "-o", "pid,sid,stat,etime,args", "-p", ",".join(map(str, pids)) or "0"],
                           capture_output=True, text=True)
    ends = open(log_path).read().splitlines()[-15:]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit("\n".join([f"      {why}:", *("        " + line for line in shown.stdout.splitlines()),
                         "      its log ends:", *("        " + line for line in ends)]))
deadline = time.monotonic() + 300
while not reached():
    if time.monotonic() > deadline or run.poll() is not None:
        sys.exit(f"      never seen: {when}")
    time.sleep(0.05)
if how == "ctrl-c":
    os.killpg(run.pid, signal.SIGINT)
    try:
        status = run.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        left(f"still running {seconds:.0f} s after Ctrl-C")
    sys.exit("      ended with 0 after Ctrl-C" if status == 0 else 0)
holder = int(open("build/test/.run.pid").read())
def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
if how == "holder":
    kill([holder])
elif how == "group":
    os.killpg(os.getpgid(holder), signal.SIGKILL)
elif how == "session":
    sid = os.getsid(holder)
    kill([pid for pid in of_run() if session(pid) == sid])
elif how == "tree":  # all but Wine, whose server and services have left the run's tree of processes
    kill([pid for pid in of_run() if not wine(pid)])
else:  # as a job's supervisor (or its cgroup) ends it: again, until none is left to start another
    while of_run():
        kill(of_run())
run.wait()
deadline = time.monotonic() + seconds
# Wine's server, left alone, is the next run's to end: only the folder must be free.
while (not lock_free()) if how == "tree" else of_run():
    if time.monotonic() > deadline:
        left(f"{'the folder still held' if how == 'tree' else 'left'} {seconds:.0f} s after the SIGKILL")
    time.sleep(0.1)
# Ended, not finished: a run that went on to its end would also leave nothing.
if re.search(r"tests passed|Tested under", open(log_path).read()):
    sys.exit("      the run went on to its end after the SIGKILL")
