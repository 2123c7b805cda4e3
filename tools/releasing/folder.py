"""The release folder: exactly a release's files and no other, SHA256SUMS as sha256sum writes and
reads it, and toolchain.txt, the record of what built the programs (and, signed, who signed them
and with what), each line one this tool writes."""

import hashlib
import os
import re

from .failures import Failed

PROGRAMS = ["Norvela-SQL.exe", "Norvela-Kaldir.exe"]
BUILD_KEYS = ["debian", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev"]
SIGNING_KEYS = ["osslsigncode", "signer-sha256", "signer-subject"]
# The commit the sources were at; releases made before it was recorded lack it.
SOURCE_KEY = "source-commit"
RELEASE_FILES = {"Norvela-SQL.exe": "f", "Norvela-Kaldir.exe": "f", "SHA256SUMS": "f", "toolchain.txt": "f",
                 "signatures": "d", "signatures/Norvela-SQL.exe.sig": "f", "signatures/Norvela-Kaldir.exe.sig": "f"}
# The work folders' mark, which no file of a release may bear.
WORK_MARK = ".norvela-release-work"


def check_folder(folder):
    """folder is exactly a signed release: its files and no other, each listed once in SHA256SUMS
    in the form sha256sum writes and matching it, and a toolchain.txt of the lines this tool
    writes, each once. Returns toolchain.txt's record."""
    seen = set()
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            kind = "l" if os.path.islink(path) else "d" if os.path.isdir(path) else "f" if os.path.isfile(path) else "?"
            if kind == "l":
                raise Failed(f"{path} is a symbolic link; a release holds only its own files")
            if RELEASE_FILES.get(relative) != kind:
                raise Failed(f"{path} is not part of a release, which holds only the two programs, SHA256SUMS, "
                             "toolchain.txt and signatures/ with a .sig of each program")
            seen.add(relative)
    for name in RELEASE_FILES:
        if name not in seen:
            raise Failed(f"{folder} has no {name}")
    listed = {}
    for number, line in enumerate(lines_of(os.path.join(folder, "SHA256SUMS")), 1):
        match = re.fullmatch(r"([0-9a-f]{64})  (.+)", line)
        if not match:
            raise Failed(f"{folder}/SHA256SUMS line {number} is not \"HASH  NAME\": {line}")
        name = match.group(2)
        if RELEASE_FILES.get(name) != "f" or name == "SHA256SUMS":
            raise Failed(f"{folder}/SHA256SUMS line {number} names {name}, which is not a file of a release")
        if name in listed:
            raise Failed(f"{folder}/SHA256SUMS names {name} twice")
        listed[name] = match.group(1)
    for name, kind in RELEASE_FILES.items():
        if kind != "f" or name == "SHA256SUMS":
            continue
        if name not in listed:
            raise Failed(f"{folder}/SHA256SUMS does not list {name}")
        if sha256_of(os.path.join(folder, name)) != listed[name]:
            raise Failed(f"{folder}/{name} does not match its line in SHA256SUMS")
    return read_toolchain(os.path.join(folder, "toolchain.txt"), folder)


def lines_of(path, largest=1 << 16):
    """The lines of a small text file, each without its line end; a line that is no UTF-8 is kept
    with its bytes escaped, to be refused as it stands."""
    with open(path, "rb") as file:
        data = file.read(largest + 1)
    if len(data) > largest:
        raise Failed(f"{path} is larger than any this tool writes")
    text = data.decode("utf-8", errors="surrogateescape")
    return text.split("\n")[:-1] if text.endswith("\n") else text.split("\n") if text else []


def read_toolchain(path, folder):
    record = {}
    for number, line in enumerate(lines_of(path), 1):
        match = re.fullmatch(r"([a-z0-9+.-]+)=([^\x00-\x1f\x7f-\x9f\udc80-\udcff]+)", line)
        if not match or match.group(1) not in BUILD_KEYS + SIGNING_KEYS + [SOURCE_KEY]:
            raise Failed(f"{folder}/toolchain.txt line {number} is not one this tool writes: {line}")
        if match.group(1) in record:
            raise Failed(f"{folder}/toolchain.txt names {match.group(1)} twice")
        record[match.group(1)] = match.group(2)
    for key in BUILD_KEYS + SIGNING_KEYS:
        if key not in record:
            raise Failed(f"{folder}/toolchain.txt does not name {key}: it is not a signed release")
    if not re.fullmatch(r"[0-9A-F]{64}", record["signer-sha256"]):
        raise Failed(f"{folder}/toolchain.txt names no SHA-256 fingerprint as the signer")
    if SOURCE_KEY in record and not re.fullmatch(r"[0-9a-f]{40}", record[SOURCE_KEY]):
        raise Failed(f"{folder}/toolchain.txt names no commit as its {SOURCE_KEY}")
    return record


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def same_bytes(one, other):
    """Whether two files hold the same bytes, read a piece at a time."""
    try:
        if os.path.getsize(one) != os.path.getsize(other):
            return False
        with open(one, "rb") as a, open(other, "rb") as b:
            while True:
                piece = a.read(1 << 20)
                if piece != b.read(1 << 20):
                    return False
                if not piece:
                    return True
    except OSError:
        return False


def holds(path, data):
    """Whether the file at path holds exactly data."""
    with open(path, "rb") as file:
        return file.read(len(data) + 1) == data


def write_sums(folder):
    """SHA256SUMS for every other file of the release in folder, as sha256sum writes it."""
    names = sorted(os.path.relpath(os.path.join(top, name), folder) for top, _, files in os.walk(folder)
                   for name in files if name not in ("SHA256SUMS", WORK_MARK))
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8") as sums:
        sums.writelines(f"{sha256_of(os.path.join(folder, name))}  {name}\n" for name in names)


def write_toolchain(folder, lines):
    with open(os.path.join(folder, "toolchain.txt"), "w", encoding="utf-8") as out:
        out.writelines(line + "\n" for line in lines)


def read_lines(folder):
    with open(os.path.join(folder, "toolchain.txt"), encoding="utf-8") as made:
        return made.read().splitlines()
