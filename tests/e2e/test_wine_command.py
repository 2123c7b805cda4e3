"""The end-to-end rig's own check: wine() runs a command again only when Wine itself said it
could not start the process, never for any other failure, and the run's count sees each retry.
Against a stand-in for tools/wine-run; no Wine is needed."""

import pathlib
import tempfile
import textwrap
import unittest
from unittest import mock

import wine

# Fails with what it is told, each time it is called, and counts its calls.
STAND_IN = textwrap.dedent("""\
    #!/bin/sh
    calls=$(cat "$0.calls" 2>/dev/null || echo 0)
    echo $((calls + 1)) > "$0.calls"
    set -- $(sed -n "$((calls + 1))p" "$0.script")
    [ "$2" = said ] && echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2
    [ "$2" = reg ] && echo "reg: Unable to find the specified registry key" >&2
    exit "$1"
    """)


class WineCommand(unittest.TestCase):
    def run_stand_in(self, script, call):
        """Runs call against a stand-in that ends as each line of script says in turn
        ("STATUS [said|reg]"); returns its result, how often it ran and the retries noted."""
        with tempfile.TemporaryDirectory() as scratch:
            stand_in = pathlib.Path(scratch) / "wine-run"
            stand_in.write_text(STAND_IN)
            stand_in.chmod(0o755)
            pathlib.Path(f"{stand_in}.script").write_text("\n".join(script) + "\n")
            retries = pathlib.Path(scratch) / "retries.log"
            with mock.patch.object(wine, "WINE_RUN", stand_in), mock.patch.object(wine, "RETRIES", retries), \
                    mock.patch("time.sleep"):
                try:
                    result = call()
                except AssertionError as failure:
                    result = failure
            calls = int(pathlib.Path(f"{stand_in}.calls").read_text())
            noted = retries.read_text().splitlines() if retries.exists() else []
            return result, calls, len(noted)

    def test_only_a_process_wine_could_not_start_is_run_again(self):
        cases = [
            # (what the stand-in does, call by call), (calls, retries noted), failure raised
            ("succeeds", ["0"], 1, False),
            ("fails without Wine's message", ["1", "0"], 1, True),
            ("fails with another status", ["3", "0"], 1, True),
            ("Wine could not start it once", ["1 said", "0"], 2, False),
            ("Wine could not start it three times", ["1 said", "1 said", "1 said", "0"], 3, True),
        ]
        for name, script, calls, fails in cases:
            with self.subTest(name):
                result, ran, noted = self.run_stand_in(script, lambda: wine.wine("prog.exe"))
                self.assertEqual(ran, calls)
                self.assertEqual(noted, calls - 1)
                self.assertEqual(isinstance(result, AssertionError), fails)

    def test_reg_runs_again_only_when_it_ended_without_a_word(self):
        for name, script, calls in [("said why", ["1 reg", "0"], 1), ("said nothing", ["1", "0"], 2)]:
            with self.subTest(name):
                _, ran, noted = self.run_stand_in(script, lambda: wine.reg("query", "HKCU\\x", check=False))
                self.assertEqual((ran, noted), (calls, calls - 1))


if __name__ == "__main__":
    unittest.main()
