"""The programs of these sources, built: here, with this machine's toolchain, or in a fresh root of
the Debian release that a release names (tools/lib/debian-root), which needs root. Also what built
them, as toolchain.txt records it, and the commit the sources are at."""

import os
import re
import shutil
import subprocess
import sys

from . import external
from .failures import Failed, NeedsRoot, visible
from .folder import BUILD_KEYS, PROGRAMS, read_lines, write_toolchain

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
RELEASE_BUILD = os.path.join(ROOT, "build", "release")


def toolchain():
    """What builds the programs here, as toolchain.txt records it."""
    with open("/etc/os-release", encoding="utf-8") as release:
        version = re.search(r'^VERSION_ID="?([^"\n]*)"?$', release.read(), re.M)
    return [f"debian={version.group(1) if version else ''}",
            *(f"{package}={external.package_version(package)}" for package in BUILD_KEYS[1:])]


def source_commit():
    """(the commit the checkout is at, whether its tracked files are that commit's), or (None,
    False) where there is no git checkout. Files git does not track are no part of the sources."""
    head = external.git(ROOT, "rev-parse", "--verify", "HEAD^{commit}")
    if head is None or not re.fullmatch(r"[0-9a-f]{40}\n", head):
        return None, False
    # Without the optional locks, git does not write the index: as root in a user's checkout it
    # would leave the user an index of root's.
    changed = external.git(ROOT, "--no-optional-locks", "status", "--porcelain", "--untracked-files=no")
    return head.strip(), changed == ""


def build_into(target, in_root=None):
    """The two programs of these sources and their toolchain.txt, into target (a folder that is
    there): built here, or in a fresh root of Debian in_root when one is given."""
    if in_root:
        if os.geteuid() != 0:
            raise NeedsRoot(in_root)
        print(f"Building in a fresh root of Debian {in_root} (a few minutes)...", flush=True)
        built = os.path.join(os.path.dirname(target), "built-in-root")
        shutil.rmtree(built, ignore_errors=True)
        run_in_root(in_root, built)
        for name in [*PROGRAMS, "toolchain.txt"]:
            shutil.copyfile(os.path.join(built, name), os.path.join(target, name))
        return
    for step in (["cmake", "--preset", "release"],
                 ["cmake", "--build", "--preset", "release", "--parallel", str(os.cpu_count())],
                 ["cmake", "--install", RELEASE_BUILD, "--prefix", target]):
        ran = external.run(*step, cwd=ROOT)
        if not ran.ok:
            raise Failed(f"the build failed: {visible(ran.last_line())}")
    write_toolchain(target, toolchain())


def run_in_root(release, target):
    """tools/release, unsigned, in a fresh root of Debian release; its dist/ brought back as target
    (which must not be there)."""
    log = target + ".log"
    with open(log, "wb") as out:
        status = subprocess.run(["bash", "-c", 'source "$1/tools/lib/debian-root" && run_in_debian "$2" dist tools/release "$3"',
                                 "tools/release", ROOT, release, target], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL).returncode
    if status != 0:
        with open(log, "rb") as out:
            for line in out.read().decode(errors="replace").splitlines()[-5:]:
                print(visible(line), file=sys.stderr)
        raise Failed(f"the rebuild in a Debian {release} root failed (above)")


def rebuild_for(folder, record, target):
    """These sources built into target by the toolchain folder's record names: here, when this
    machine has it, or else in a fresh root of that Debian release."""
    built_by = [f"{key}={record[key]}" for key in BUILD_KEYS]
    if built_by == toolchain():
        build_into(target)
        return
    if record["debian"] not in ("12", "13"):
        raise Failed(f"{folder} was built on Debian {record['debian']}; these tools rebuild on Debian 12 or 13 only")
    print(f"{visible(folder)} was built by another toolchain than this machine's; it is rebuilt by its own.")
    build_into(target, record["debian"])
    now = read_lines(target)
    if now != built_by:
        print(f"Debian {record['debian']} no longer serves the toolchain that built {visible(folder)}; "
              "the rebuild may give other bytes:")
        for was, is_now in zip(built_by, now):
            if was != is_now:
                print(f"  the release: {visible(was)}\n  now:         {visible(is_now)}")
