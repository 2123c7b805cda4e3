"""The Wine prefix of a test run, as a CTest fixture: "start" makes the test build's prefix
ready (tools/wine-prefix makes it when it is missing or stale) and starts the count of commands
run again; "end" ends the prefix's server, so that nothing of Wine outlives the run, and reports
that count. Wine now and then cannot start a process (wine.py runs such a command again); more
than a few in one run is a fault that goes away on a second try, and fails the run."""

import os
import subprocess
import sys

from wine import PREFIX, RETRIES, ROOT

MOST_RETRIES = 5


def main():
    if sys.argv[1:] == ["start"]:
        RETRIES.unlink(missing_ok=True)
        subprocess.run([str(ROOT / "tools" / "wine-prefix")], check=True, stdin=subprocess.DEVNULL)
        return 0
    if sys.argv[1:] == ["end"]:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(PREFIX)), check=False)
        retried = RETRIES.read_text(encoding="utf-8").splitlines() if RETRIES.exists() else []
        print(f"Commands run again because Wine could not start them: {len(retried)} (at most {MOST_RETRIES})")
        for line in retried:
            print("  " + line)
        return 0 if len(retried) <= MOST_RETRIES else 1
    print("usage: wine_fixture.py start|end", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
