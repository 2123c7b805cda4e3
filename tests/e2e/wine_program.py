"""The test build's emulator: runs one of its Windows programs (a unit test, or its listing)
under Wine in the test prefix as the rig runs every command (wine.py: Wine's errors shown, run
again when Wine says it could not start it), and passes on its output and exit status."""

import sys

from wine import wine


def main():
    result = wine(*sys.argv[1:], timeout=None, check=False)
    sys.stdout.buffer.write(result.stdout)
    sys.stderr.buffer.write(result.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
