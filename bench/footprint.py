#!/usr/bin/env python3
"""Prints the footprint of the shipped executables as a Markdown table: file size, size without
resources, imported DLLs, and the launcher's start cost under Wine against two yardsticks built
the same way: a do-nothing Windows program (which every launcher here starts as its core), and
the floor, a launcher of the same job with no C runtime that imports KERNEL32 alone. A
measurement, not a test: it passes no judgement. tools/footprint builds what it needs and
runs it:

    bench/footprint.py BUILD_DIR RUNS
"""

import datetime
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def sh(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, **kwargs)


def resource_bytes(exe):
    """Bytes the .rsrc section takes in the file."""
    data = exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        name, raw_size = struct.unpack_from("<8s8xI", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            return raw_size
    return 0


def imports(exe):
    out = sh("x86_64-w64-mingw32-objdump", "-p", exe, capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def start_costs(runs, launcher, floor, nothing, start_timer):
    """Median time in ms of the do-nothing program, the floor and the launcher (both of which
    start the do-nothing program as their core), and the medians over the alternating rounds of
    the launcher's time divided by each of the two others', and of the floor's by the
    do-nothing program's."""
    # A prefix is large: where Debian keeps large temporary files, not in /tmp, which may be in memory.
    with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="norvela-footprint.") as scratch:
        env = dict(os.environ, NORVELA_WINE_PREFIX=f"{scratch}/wine", NORVELA_KEEP_WINESERVER="1")
        sh(ROOT / "tools" / "wine-prefix", env=env)
        try:
            bench = pathlib.Path(scratch) / "wine" / "drive_c" / "bench"
            for directory, exe in [(bench, launcher), (bench / "floor", floor)]:
                directory.mkdir(parents=True)
                shutil.copy(exe, directory / "Norvela-SQL.exe")
                shutil.copy(nothing, directory / "Norvela-SQL-Core.exe")
            shutil.copy(nothing, bench / "nothing.exe")
            shutil.copy(start_timer, bench / "start_cost.exe")
            with tempfile.TemporaryFile() as out:
                sh(ROOT / "tools" / "wine-run", "C:\\bench\\start_cost.exe", runs, "C:\\bench\\nothing.exe",
                   "C:\\bench\\floor\\Norvela-SQL.exe", "C:\\bench\\Norvela-SQL.exe", env=env, stdout=out,
                   stdin=subprocess.DEVNULL)
                out.seek(0)
                rounds = [list(map(float, line.split())) for line in out.read().decode().splitlines()]
        finally:
            subprocess.run([ROOT / "tools" / "wine-end"], env=env, check=False)
    medians = [statistics.median(r[i] for r in rounds) / 1000 for i in range(3)]
    ratio = lambda a, b: Spread([r[a] / r[b] for r in rounds])
    return medians, {"launcher/nothing": ratio(2, 0), "launcher/floor": ratio(2, 1), "floor/nothing": ratio(1, 0)}


class Spread:
    """A ratio over the rounds: its median and, beside it, the middle half of the per-round
    values, each to two significant digits (1.0 is printed as 1.0, not as 1)."""

    def __init__(self, values):
        self.median = statistics.median(values)
        self.low, _, self.high = statistics.quantiles(values, n=4)

    def __str__(self):
        return f"{self.median:#.2g} (middle half {self.low:#.2g} to {self.high:#.2g})"


def main():
    build = pathlib.Path(sys.argv[1])
    runs = int(sys.argv[2])
    launcher = build / "launcher" / "Norvela-SQL.exe"
    uninstaller = build / "uninstaller" / "Norvela-Kaldir.exe"
    nothing = build / "bench" / "nothing.exe"
    floor = build / "bench" / "floor.exe"
    medians, ratios = start_costs(runs, launcher, floor, nothing, build / "bench" / "start_cost.exe")

    wine_version = sh("wine", "--version", capture_output=True, text=True).stdout.strip()
    cores = len(os.sched_getaffinity(0))
    print(f"Footprint on {datetime.date.today().isoformat()}, {wine_version}, {cores} cores, "
          f"median of {runs} alternating runs (ratios: median of the per-round ratios, and their middle half):")
    print()
    print("| executable | file size | without resources | imports | time from start to end under Wine |")
    print("| --- | ---: | ---: | --- | --- |")
    for exe, cost in [
        (launcher, f"{medians[2]:.0f} ms: {ratios['launcher/nothing']} × the do-nothing program, "
                   f"{ratios['launcher/floor']} × the floor"),
        (uninstaller, "(waits for its user)"),
        (nothing, f"{medians[0]:.0f} ms"),
        (floor, f"{medians[1]:.0f} ms: {ratios['floor/nothing']} × the do-nothing program"),
    ]:
        size = exe.stat().st_size
        print(f"| {exe.name} | {size:,} B | {size - resource_bytes(exe):,} B | {', '.join(imports(exe))} | {cost} |")


if __name__ == "__main__":
    main()
