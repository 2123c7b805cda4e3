"""Named ways to spoil a signed program, its signature or a release folder, for both release
test files. Each makes what an attacker or a careless tool might: a few bytes changed from the
real thing, the rest as it was. SHA256SUMS is made to match by sha256sum itself, never by the
code under test."""

import pathlib
import struct
import subprocess

import pefile
from asn1crypto import cms

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def table_of(data):
    """(offset, size) of a program's certificate table."""
    directory = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return directory.VirtualAddress, directory.Size


def with_table(data, table, start=None, checksum=True):
    """The program in data with its certificate table replaced by table (at start, by default
    where it was), the directory and the checksum made to match (unless checksum is False)."""
    was, _ = table_of(data)
    start = was if start is None else start
    body = data[:was]
    body = body[:start] if start <= len(body) else body + b"\0" * (start - len(body))
    pe = pefile.PE(data=body + table, fast_load=True)
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].VirtualAddress = start
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size = len(table)
    pe = pefile.PE(data=pe.write(), fast_load=True)
    if checksum:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    return pe.write()


def entry(der, padding=None, revision=0x0200, kind=2, length=None):
    """A WIN_CERTIFICATE holding der, padded to eight bytes with zeros unless padding is given."""
    padding = b"\0" * (-len(der) % 8) if padding is None else padding
    body = der + padding
    return struct.pack("<IHH", 8 + len(body) if length is None else length, revision, kind) + body


def changed(der, change):
    """der, its SignedData changed by change(content, signer) and encoded anew (what was changed
    anew, the rest as it was: asn1crypto re-encodes a nested signature without end when asked to
    encode everything anew)."""
    info = cms.ContentInfo.load(der)
    change(info["content"], info["content"]["signer_infos"][0])
    return info.dump()


def add_unsigned(kind, value):
    def change(content, signer):
        attributes = list(signer["unsigned_attrs"] or [])
        attributes.append(cms.CMSAttribute({"type": kind, "values": [value]}))
        signer["unsigned_attrs"] = cms.CMSAttributes(attributes)
    return change


def add_signed(kind, value):
    def change(content, signer):
        signer["signed_attrs"] = cms.CMSAttributes([*signer["signed_attrs"], cms.CMSAttribute(
            {"type": kind, "values": [value]})])
    return change


def certificates(change_list):
    """A change of the certificates a SignedData carries: change_list(list, content, signer)."""
    def change(content, signer):
        content["certificates"] = cms.CertificateSet(change_list(list(content["certificates"]), content, signer))
    return change


def in_token(change):
    """A change of the SignedData of the timestamp token a signature carries."""
    def make(content, signer):
        stamp = cms.ContentInfo.load(signer["unsigned_attrs"][0]["values"][0].dump())
        change(stamp["content"])
        signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute(
            {"type": "1.3.6.1.4.1.311.3.3.1", "values": [cms.ContentInfo.load(stamp.dump())]})])
    return make


def rewrite_sums(release):
    """release's SHA256SUMS made anew by sha256sum, for every other file."""
    release = pathlib.Path(release)
    names = sorted(str(p.relative_to(release)) for p in release.rglob("*") if p.is_file() and p.name != "SHA256SUMS")
    sums = subprocess.run(["sha256sum", "--", *names], cwd=release, capture_output=True, check=True).stdout
    (release / "SHA256SUMS").write_bytes(sums)


def osslsigncode(*args):
    subprocess.run(["osslsigncode", *map(str, args)], check=True, capture_output=True)


def pem_signature(exe, out):
    """The signature of exe as a release keeps it: PEM, as every osslsigncode writes it alike."""
    out = pathlib.Path(out)
    out.unlink(missing_ok=True)  # osslsigncode writes no file that is there
    osslsigncode("extract-signature", "-pem", "-in", exe, "-out", out)


def pad(program, extra=32):
    """extra zero bytes after a program's signature, inside its certificate table, the
    WIN_CERTIFICATE's length, the directory and the checksum made to match."""
    data = bytearray(program.read_bytes())
    start, _ = table_of(bytes(data))
    length = int.from_bytes(data[start:start + 4], "little")
    data[start:start + 4] = (length + extra).to_bytes(4, "little")
    data += bytes(extra)
    pe = pefile.PE(data=bytes(data), fast_load=True)
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size += extra
    pe.OPTIONAL_HEADER.CheckSum = 0
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    program.write_bytes(pe.write())


def flip_byte(program):
    """One bit changed a third into the program, its checksum made to match."""
    data = bytearray(program.read_bytes())
    data[len(data) // 3] ^= 1
    pe = pefile.PE(data=bytes(data), fast_load=True)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    program.write_bytes(pe.write())
