#!/usr/bin/python3
"""tools/release, behind its front (tools/release, which installs what this needs): makes a
release in dist/, signs one, checks one against these sources, or puts one's signatures on a
rebuild. What a release holds and what each check means is docs/releases.md's; the usage is
USAGE below. Each part is a function of its own, for the tests to call one by one: the arguments,
the secret's pipe, the release folder, the certificate table, the signed data, the chain,
timestamp and revocation, the build and the swap into dist/."""

import ctypes
import datetime
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import pefile
from asn1crypto import cms, crl, parser, pem, tsp, x509  # noqa: F401 (tsp: a timestamp's content read as TSTInfo)

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
RELEASE_BUILD = os.path.join(ROOT, "build", "release")
USAGE = """usage: tools/release [--debian 12|13] [--sign --timestamp URL KEY [--ca FILE] [--tsa-ca FILE]]
       tools/release (--verify | --attach) DIR [--ca FILE] [--tsa-ca FILE] [--signer SHA256] [--crl FILE]...
  KEY: --pkcs12 FILE (--password-file FILE | --password-env NAME)
    or --pkcs11-module MODULE --key URI --certs FILE (--pin-file FILE | --pin-env NAME)"""
PROGRAMS = ["Norvela-SQL.exe", "Norvela-Kaldir.exe"]
BUILD_KEYS = ["debian", "g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev"]
SIGNING_KEYS = ["osslsigncode", "signer-sha256", "signer-subject"]
RELEASE_FILES = {"Norvela-SQL.exe": "f", "Norvela-Kaldir.exe": "f", "SHA256SUMS": "f", "toolchain.txt": "f",
                 "signatures": "d", "signatures/Norvela-SQL.exe.sig": "f", "signatures/Norvela-Kaldir.exe.sig": "f"}
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# The descriptor that carries the secret from the tool's first process to its held run.
SECRET_FD = 3
# The work folders of a run, named so that nothing of a user's is ever taken for one.
WORK_PREFIX = "norvela-release-work."
STAGED_PREFIX = ".dist.norvela-release-work."
WORK_MARK = ".norvela-release-work"

# What a signing with osslsigncode writes into the SignerInfo, and nothing more.
SIGNED_ATTRIBUTES = {"1.2.840.113549.1.9.3",  # content type
                     "1.2.840.113549.1.9.4",  # message digest
                     "1.2.840.113549.1.9.5",  # signing time
                     "1.3.6.1.4.1.311.2.1.11",  # SpcStatementType
                     "1.3.6.1.4.1.311.2.1.12"}  # SpcSpOpusInfo
TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 timestamp, as an unsigned attribute
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"


class Refused(Exception):
    """Arguments that do not parse: said with the usage, exit 2."""


class Failed(Exception):
    """Anything else that stops the run: said in one line, exit 1."""


def visible(text):
    """text fit for a line of output: every control character (C0, DEL, C1) and every byte that
    is no character shown as "?"."""
    return re.sub(r"[\x00-\x1f\x7f-\x9f\udc80-\udcff]", "?", str(text))


# --- the arguments -------------------------------------------------------------------------

VALUED = ["--debian", "--timestamp", "--pkcs12", "--pkcs11-module", "--key", "--certs", "--password-file",
          "--password-env", "--pin-file", "--pin-env", "--ca", "--tsa-ca", "--signer", "--crl", "--attach", "--verify"]
PATHS = {"--pkcs12", "--pkcs11-module", "--certs", "--password-file", "--pin-file", "--ca", "--tsa-ca", "--crl",
         "--attach", "--verify"}
TIMESTAMP_URL = re.compile(r"https?://([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*"
                           r"|\[[0-9A-Fa-f:.]+\])(:([0-9]{1,5}))?(/[A-Za-z0-9._~/%-]*)?")


def parse(arguments, cwd):
    """The options of a command line, as a dict; a path means the file where it was typed, so each
    is made absolute against cwd. Refused says what does not parse."""
    options = {"mode": "build", "crl": []}
    given = set()
    at = 0
    while at < len(arguments):
        name = arguments[at]
        if name in ("-h", "--help"):
            return {"mode": "help"}
        if name == "--sign":
            if options["mode"] != "build":
                raise Refused("one of --sign, --attach and --verify")
            options["mode"] = "sign"
            at += 1
            continue
        if name not in VALUED:
            raise Refused(f"unknown argument {name}")
        if at + 1 >= len(arguments) or not arguments[at + 1]:
            raise Refused(f"{name} needs a value")
        value = arguments[at + 1]
        at += 2
        if name in PATHS:
            value = os.path.join(cwd, value)
        if name == "--crl":
            options["crl"].append(value)
            continue
        # As the shell's tools take it, the last of a repeated option holds; not so for the
        # release to build in, which a typing slip must not change.
        if name == "--debian" and name in given:
            raise Refused("--debian given twice")
        given.add(name)
        if name in ("--attach", "--verify"):
            if options["mode"] != "build":
                raise Refused("one of --sign, --attach and --verify")
            options["mode"], options["dir"] = name[2:], value
        elif name in ("--password-file", "--password-env", "--pin-file", "--pin-env"):
            if "secret" in options:
                raise Refused("one password or PIN")
            options["secret"] = (name[2:], value)
        elif name == "--signer":
            fingerprint = value.replace(":", "").upper()
            if not re.fullmatch(r"[0-9A-F]{64}", fingerprint):
                raise Refused("--signer takes a SHA-256 fingerprint: 64 hexadecimal digits")
            options["signer"] = fingerprint
        else:
            options[name[2:]] = value
    check_combination(options)
    return options


def check_combination(options):
    mode, has = options["mode"], lambda *names: any(name in options for name in names)
    kind, value = options.get("secret", ("", ""))
    if kind.endswith("-env") and not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", value):
        raise Refused(f"not a variable name: {value}")
    if options.get("debian", "12") not in ("12", "13"):
        raise Refused("--debian takes 12 or 13")
    if mode == "sign":
        if "timestamp" not in options:
            raise Refused("--sign needs --timestamp URL")
        match = TIMESTAMP_URL.fullmatch(options["timestamp"])
        if not match or not 1 <= int(match.group(6) or 443) <= 65535:
            raise Refused("--timestamp takes http:// or https://, a host name or address, an optional port and path: "
                          + options["timestamp"])
        if has("pkcs12"):
            if has("pkcs11-module", "key", "certs"):
                raise Refused("--pkcs12 or --pkcs11-module, not both")
            if not kind.startswith("password-"):
                raise Refused("--pkcs12 needs --password-file or --password-env")
        else:
            if not has("pkcs11-module") or not has("key") or not has("certs"):
                raise Refused("--sign needs --pkcs12 FILE, or --pkcs11-module, --key and --certs")
            if not kind.startswith("pin-"):
                raise Refused("--pkcs11-module needs --pin-file or --pin-env")
            # A PIN in the URI would reach the signing tool's command line.
            if "pin-value=" in options["key"] or "pin-source=" in options["key"]:
                raise Refused("the --key URI holds a PIN; give it with --pin-file or --pin-env")
    elif has("timestamp", "pkcs12", "pkcs11-module", "key", "certs", "secret"):
        raise Refused("these options go with --sign")
    if mode == "build" and has("ca", "tsa-ca"):
        raise Refused("--ca and --tsa-ca go with --sign, --attach or --verify")
    if mode in ("build", "sign") and (has("signer") or options["crl"]):
        raise Refused("--signer and --crl go with --attach or --verify")
    if mode in ("attach", "verify") and has("debian"):
        raise Refused("--debian goes with a release that is made; --verify and --attach take DIR's own")


def check_named(options):
    """What was named is there, before anything is installed or built."""
    for key, what, test in [("dir", "release folder", os.path.isdir), ("ca", "CA file", readable),
                            ("tsa-ca", "CA file", readable), ("pkcs12", "PKCS#12 file", readable),
                            ("pkcs11-module", "PKCS#11 module", readable), ("certs", "certificate file", readable)]:
        if key in options and not test(options[key]):
            raise Failed(f"no such {what}: {options[key]}")
    kind, value = options.get("secret", ("", ""))
    if kind.endswith("-file") and not readable(value):
        raise Failed(f"no such password or PIN file: {value}")
    for path in options["crl"]:
        if not readable(path):
            raise Failed(f"no such CRL file: {path}")


def readable(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


# --- the secret ----------------------------------------------------------------------------

def take_secret(options, environ):
    """The password or PIN, read once: from its variable, which leaves environ, or from its file,
    whose last line ends are not part of it (as osslsigncode reads such a file)."""
    kind, value = options["secret"]
    if kind.endswith("-env"):
        secret = environ.pop(value, "")
        if not secret:
            raise Failed(f"the environment variable {value}, named for the password or PIN, is not set")
        secret = os.fsencode(secret)
    else:
        with open(value, "rb") as file:
            secret = file.read().rstrip(b"\r\n")
    if b"\n" in secret or b"\r" in secret:
        raise Failed(f"the password or PIN in {kind} {value} has more than one line")
    if len(secret) > 4096:
        raise Failed(f"the password or PIN in {kind} {value} is longer than 4096 bytes")
    return secret


def secret_pipe(secret, end_with_newline=False):
    """A pipe's reading end, inheritable, that gives the secret and then ends."""
    reading, writing = os.pipe()
    os.write(writing, secret + (b"\n" if end_with_newline else b""))
    os.close(writing)
    os.set_inheritable(reading, True)
    return reading


def as_root_line(arguments, secret_variable):
    """The lines that run this command again as root, as it was typed, keeping the variable
    named for the secret (sudo resets the environment; su keeps it)."""
    command = "tools/release" + "".join(" " + shlex.quote(a) for a in arguments)
    keep = f" --preserve-env={secret_variable}" if secret_variable else ""
    return visible(f"su -c {shlex.quote(command)}   (or: sudo{keep} {command})")


# --- running programs ----------------------------------------------------------------------

def run(*command, secret=None, newline=False, cwd=None, env=None):
    """Runs a program with an argument list, its output read; with secret, on a pipe it reads as
    /dev/fd/N or fd:N (N in place of {fd} in the arguments)."""
    fds = ()
    if secret is not None:
        fd = secret_pipe(secret, newline)
        fds = (fd,)
        command = [word.replace("{fd}", str(fd)) for word in command]
    try:
        return subprocess.run(list(command), capture_output=True, pass_fds=fds, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL)
    finally:
        for fd in fds:
            os.close(fd)


def text_of(result):
    return (result.stdout + result.stderr).decode(errors="replace")


# --- the release folder --------------------------------------------------------------------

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
    return read_toolchain(os.path.join(folder, "toolchain.txt"), BUILD_KEYS + SIGNING_KEYS, folder)


def lines_of(path):
    """The lines of a text file, each without its line end; a line that is no UTF-8 is kept with
    its bytes escaped, to be refused as it stands."""
    with open(path, "rb") as file:
        data = file.read()
    text = data.decode("utf-8", errors="surrogateescape")
    return text.split("\n")[:-1] if text.endswith("\n") else text.split("\n") if text else []


def read_toolchain(path, keys, folder):
    record = {}
    for number, line in enumerate(lines_of(path), 1):
        match = re.fullmatch(r"([a-z0-9+.-]+)=([^\x00-\x1f\x7f-\x9f\udc80-\udcff]+)", line)
        if not match or match.group(1) not in keys:
            raise Failed(f"{folder}/toolchain.txt line {number} is not one this tool writes: {line}")
        if match.group(1) in record:
            raise Failed(f"{folder}/toolchain.txt names {match.group(1)} twice")
        record[match.group(1)] = match.group(2)
    for key in keys:
        if key not in record:
            raise Failed(f"{folder}/toolchain.txt does not name {key}: it is not a signed release")
    if not re.fullmatch(r"[0-9A-F]{64}", record["signer-sha256"]):
        raise Failed(f"{folder}/toolchain.txt names no SHA-256 fingerprint as the signer")
    return record


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def write_sums(folder):
    """SHA256SUMS for every other file of the release in folder, as sha256sum writes it."""
    names = sorted(os.path.relpath(os.path.join(top, name), folder) for top, _, files in os.walk(folder)
                   for name in files if name not in ("SHA256SUMS", WORK_MARK))
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="utf-8") as sums:
        sums.writelines(f"{sha256_of(os.path.join(folder, name))}  {name}\n" for name in names)


# --- the certificate table -----------------------------------------------------------------

def certificate_table(data):
    """The PKCS#7 SignedData (DER) of a signed program, as Windows finds it: the certificate table
    ends the file, starts on an eight-byte boundary and holds one WIN_CERTIFICATE of revision 2.0
    and type PKCS_SIGNED_DATA, whose length is the table's, with nothing after the signature but
    fewer than eight zero bytes; the checksum field is the file's checksum. Failed says what is
    wrong, in words that follow the program's name."""
    data = bytes(data)
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        raise Failed("it is not a Windows program") from None
    if pe.OPTIONAL_HEADER.Magic != 0x20B or len(pe.OPTIONAL_HEADER.DATA_DIRECTORY) <= 4:
        raise Failed("it is not a 64-bit Windows program")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    table, size = directory.VirtualAddress, directory.Size
    if not table or not size:
        raise Failed("it is not signed")
    if table + size != len(data):
        raise Failed("its certificate table does not end the file")
    if table % 8 or size < 8:
        raise Failed("its certificate table is not where Windows looks for it")
    length = int.from_bytes(data[table:table + 4], "little")
    revision = int.from_bytes(data[table + 4:table + 6], "little")
    kind = int.from_bytes(data[table + 6:table + 8], "little")
    if revision != 0x0200 or kind != 2:
        raise Failed("its certificate table does not begin with a PKCS#7 signature")
    if (length + 7) // 8 * 8 != size:
        raise Failed("its certificate table holds more than one entry")
    body = data[table + 8:table + length]
    try:
        end = len(cms.ContentInfo.load(body, strict=False).dump())
    except ValueError:
        raise Failed("its signature is not well formed") from None
    padding = data[table + 8 + end:]
    if len(padding) >= 8 or padding.strip(b"\0"):
        raise Failed(f"its certificate table holds {len(padding)} bytes after the signature")
    if pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        raise Failed("its checksum field is not the file's checksum")
    return body[:end]


# --- the signed data -----------------------------------------------------------------------

def signed_data(der):
    """What the signature vouches for, checked to hold nothing a signing does not write: one
    SignedData in DER, one SignerInfo, the signed attributes osslsigncode writes, as unsigned
    attributes only the timestamp, as certificates only those of the signer's own chain (the
    leaf, its intermediates and perhaps its root), no revocation lists. Returns (the signer's
    certificate, the other certificates carried, the timestamp's time or None). Failed says
    what is wrong, in words that follow "its signature"."""
    try:
        info = cms.ContentInfo.load(der, strict=True)
    except (ValueError, TypeError):
        raise Failed("is not well formed") from None
    try:
        if info["content_type"].native != "signed_data":
            raise Failed("is not a PKCS#7 signed-data structure")
        content = info["content"]
        signers = list(content["signer_infos"])
        if len(signers) != 1:
            raise Failed(f"has {len(signers)} signers, not one")
        [signer] = signers
        for attribute in signer["signed_attrs"]:
            if attribute["type"].dotted not in SIGNED_ATTRIBUTES:
                raise Failed(f"carries a signed attribute {attribute['type'].dotted} that a signing does not write")
        if len({a["type"].dotted for a in signer["signed_attrs"]}) != len(signer["signed_attrs"]):
            raise Failed("carries a signed attribute twice")
        stamp = None
        for attribute in signer["unsigned_attrs"] or ():
            kind = attribute["type"].dotted
            if kind == NESTED_SIGNATURE:
                raise Failed("carries a second, nested signature")
            if kind != TIMESTAMP or stamp is not None or len(attribute["values"]) != 1:
                raise Failed(f"carries an unsigned attribute {kind} that a signing does not write")
            stamp = timestamp_time(attribute["values"][0])
        if content["crls"]:
            raise Failed("carries revocation lists, which a signing does not write")
        certificates = carried_certificates(content)
        leaf = signer_of(signer, certificates)
        if leaf is None:
            raise Failed("does not carry its signer's certificate")
        others = [c for c in certificates if c is not leaf]
        stranger = not_of_chain(leaf, others)
        if stranger is not None:
            raise Failed(f"carries a certificate that is not of its signer's chain: {name_of(stranger)}")
        if not der_only(der):
            raise Failed("is not in the one encoding (DER) a signing writes")
        return leaf, others, stamp
    except (KeyError, IndexError, TypeError, ValueError) as why:
        if isinstance(why, Failed):
            raise
        raise Failed("is not well formed") from None


def der_only(data):
    """Whether every element of data, however deep, is encoded as DER encodes it: its header the
    shortest that says its tag and length, no end-of-contents marker (read by asn1crypto's own
    parser, element by element: encoding the whole anew costs seconds)."""
    pending = [data]
    while pending:
        chunk = pending.pop()
        while chunk:
            try:
                length = parser.peek(chunk)
                kind, method, tag, header, contents, trailer = parser.parse(chunk[:length], strict=True)
            except ValueError:
                return False
            if trailer or parser.emit(kind, method, tag, contents) != chunk[:length]:
                return False
            if method == 1:  # constructed: its elements in turn
                pending.append(contents)
            chunk = chunk[length:]
    return True


def carried_certificates(content):
    certificates = []
    for choice in content["certificates"] or ():
        if choice.name != "certificate":
            raise Failed("carries a certificate of a kind a signing does not write")
        if any(choice.chosen.dump() == c.dump() for c in certificates):
            raise Failed(f"carries the certificate {name_of(choice.chosen)} twice")
        certificates.append(choice.chosen)
    return certificates


def signer_of(signer, certificates):
    """The carried certificate the SignerInfo names."""
    sid = signer["sid"]
    for certificate in certificates:
        if sid.name == "issuer_and_serial_number":
            if (certificate.issuer == sid.chosen["issuer"] and
                    certificate.serial_number == sid.chosen["serial_number"].native):
                return certificate
        elif certificate.key_identifier == sid.chosen.native:
            return certificate
    return None


def not_of_chain(leaf, others):
    """The first carried certificate that is not on the way from leaf to its root, or None."""
    chain, current = [], leaf
    while not current.self_issued:
        issuers = [c for c in others if c.subject == current.issuer and c not in chain]
        if not issuers:
            break
        current = issuers[0]
        chain.append(current)
    return next((c for c in others if c not in chain), None)


def timestamp_time(token):
    """The time an RFC 3161 timestamp token proves; the token likewise holds one signer, no
    unsigned attributes and only its authority's chain."""
    if token["content_type"].native != "signed_data":
        raise Failed("carries a timestamp that is not a signed-data structure")
    content = token["content"]
    if len(content["signer_infos"]) != 1 or content["signer_infos"][0]["unsigned_attrs"]:
        raise Failed("carries a timestamp with more than its one signer")
    if content["crls"]:
        raise Failed("carries a timestamp with revocation lists")
    certificates = carried_certificates(content)
    authority = signer_of(content["signer_infos"][0], certificates)
    if authority is not None:
        stranger = not_of_chain(authority, [c for c in certificates if c is not authority])
        if stranger is not None:
            raise Failed(f"carries a timestamp with a certificate not of its authority's chain: {name_of(stranger)}")
    encapsulated = content["encap_content_info"]
    if encapsulated["content_type"].native != "tst_info":
        raise Failed("carries a timestamp without its time")
    return encapsulated["content"].parsed["gen_time"].native  # a TSTInfo, as tsp registers it


def name_of(certificate):
    """A certificate's subject as RFC 2253 writes it, the same on every Debian release."""
    return visible(rfc2253(certificate.subject))


def rfc2253(name):
    parts = []
    for rdn in reversed(name.chosen):
        pieces = []
        for attribute in rdn:
            key = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
                   "country_name": "C", "locality_name": "L", "state_or_province_name": "ST",
                   "domain_component": "DC"}.get(attribute["type"].native, attribute["type"].dotted)
            value = str(attribute["value"].native)
            value = re.sub(r'([,+"\\<>;=])', r"\\\1", value)
            pieces.append(f"{key}={value}")
        parts.append("+".join(pieces))
    return ",".join(parts)


def fingerprint(certificate):
    return hashlib.sha256(certificate.dump()).hexdigest().upper()


def to_pem(certificates):
    return b"".join(pem.armor("CERTIFICATE", c.dump()) for c in certificates)


# --- the chain, the timestamp and revocation -----------------------------------------------

def read_crls(paths, work):
    """The revocation lists, PEM or DER, joined into one PEM file for openssl; each list kept,
    to say which CA it is of and when it revoked what."""
    lists = []
    for path in paths:
        with open(path, "rb") as file:
            data = file.read()
        try:
            found = ([crl.CertificateList.load(d) for _, _, d in pem.unarmor(data, multiple=True)]
                     if pem.detect(data) else [crl.CertificateList.load(data, strict=True)])
            for one in found:
                one["tbs_cert_list"]["issuer"].native  # noqa: B018 (parsed, or ValueError)
        except (ValueError, TypeError):
            raise Failed(f"not a certificate revocation list: {path}") from None
        lists += [(path, one) for one in found]
    joined = os.path.join(work, "crls.pem")
    with open(joined, "wb") as out:
        out.writelines(pem.armor("X509 CRL", one.dump()) for _, one in lists)
    return lists, joined


def check_revocation(leaf, chain, stamp, options, lists, joined, work):
    """No certificate of the signer's chain revoked, by the lists given, at the time the timestamp
    proves (when the signature was made); every list of a CA of that chain. Returns why not, or
    None."""
    authorities = {rfc2253(c.subject) for c in chain} | {rfc2253(leaf.issuer)}
    for path, one in lists:
        issuer = rfc2253(one["tbs_cert_list"]["issuer"])
        if issuer not in authorities:
            return f"the --crl list {path} is of {visible(issuer)}, which is no CA of its signer's chain"
    leaf_file, untrusted = os.path.join(work, "leaf.pem"), os.path.join(work, "untrusted.pem")
    with open(leaf_file, "wb") as out:
        out.write(to_pem([leaf]))
    with open(untrusted, "wb") as out:
        out.write(to_pem(chain))
    when = int((stamp or datetime.datetime.now(datetime.timezone.utc)).timestamp())
    result = run("openssl", "verify", "-crl_check_all", "-attime", str(when), "-CAfile", ca_file(options),
                 "-CRLfile", joined, "-untrusted", untrusted, leaf_file)
    if result.returncode == 0:
        return None
    # Every error openssl met, but for lists made after the signing, which any later check has
    # (X509_V_ERR_CRL_NOT_YET_VALID): they still say what they revoke.
    errors = {int(code) for code in re.findall(r"^error (\d+) at \d+ depth lookup", text_of(result), re.M)} - {11}
    if not errors:
        return None
    if 23 in errors:  # X509_V_ERR_CERT_REVOKED
        for certificate in [leaf, *chain]:
            for _, one in lists:
                if one["tbs_cert_list"]["issuer"] != certificate.issuer:
                    continue
                for entry in one["tbs_cert_list"]["revoked_certificates"] or ():
                    if entry["user_certificate"].native == certificate.serial_number:
                        date = entry["revocation_date"].native.strftime("%b %d %H:%M:%S %Y GMT")
                        whose = ("its signing certificate" if certificate is leaf
                                 else f"the CA certificate {name_of(certificate)} of its chain")
                        return f"{whose} was revoked on {date}"
        return "a certificate of its chain is revoked"
    if 3 in errors:  # X509_V_ERR_UNABLE_TO_GET_CRL
        return "no --crl list is of its signing certificate's CA" if not chain else \
            "the --crl lists do not cover every CA of its chain (each CA's own list is needed)"
    if 12 in errors:  # X509_V_ERR_CRL_HAS_EXPIRED
        return "a --crl list had expired before the signing: it cannot say what was revoked since"
    return "its chain cannot be checked against the --crl lists at the time of its timestamp"


def ca_file(options):
    return options.get("ca", SYSTEM_CAS)


def tsa_file(options):
    return options.get("tsa-ca", ca_file(options))


def trusted(options):
    return f"--ca {options['ca']}" if "ca" in options else "the system's CAs"


def check_program(path, recorded, options, lists, joined, work):
    """The signature of the program at path is one and well formed, holds nothing a signing does
    not write, is valid by a trusted chain, timestamped, by the signer whose fingerprint recorded
    is (when given) and by --signer's, and not revoked by a --crl list. Returns the signer's
    certificate; Failed says why not, in words that follow the program's name."""
    with open(path, "rb") as file:
        data = file.read()
    der = certificate_table(data)
    try:
        leaf, chain, stamp = signed_data(der)
    except Failed as why:
        raise Failed(f"its signature {why}") from None
    result = run("osslsigncode", "verify", "-CAfile", ca_file(options), "-TSA-CAfile", tsa_file(options), "-in", path)
    out = text_of(result)
    if result.returncode != 0 or not re.search(r"^Signature verification: ok", out, re.M):
        if "MISMATCH" in out:
            raise Failed("it was changed after it was signed")
        if re.search(r"unable to get local issuer certificate|unable to get issuer certificate", out):
            missing = missing_issuer(leaf, chain, options)
            raise Failed(f"its certificate is not trusted: its chain lacks the certificate of {missing}; "
                         "--ca FILE names the CA to trust" if missing else
                         "its certificate is not trusted (no chain to a trusted CA); --ca FILE names the CA to trust")
        verify_error = re.search(r"Verify error: ?(.*)", out)
        if verify_error:
            raise Failed(f"its certificate is not trusted ({visible(verify_error.group(1).strip())}); "
                         "--ca FILE names the CA to trust")
        raise Failed("its signature does not verify: it does not match the certificate it names")
    if not re.search(r"^Timestamp Server Signature verification: ok", out, re.M) or stamp is None:
        raise Failed("it has no timestamp that verifies" +
                     ("" if "tsa-ca" in options else "; --tsa-ca FILE names the timestamp server's CA"))
    sha256, subject = fingerprint(leaf), name_of(leaf)
    if recorded and sha256 != recorded:
        raise Failed(f"it is signed by {subject} (SHA-256 {sha256}), not by the signer toolchain.txt names ({recorded})")
    if "signer" in options and sha256 != options["signer"]:
        raise Failed(f"it is signed by {subject} (SHA-256 {sha256}), not by --signer {options['signer']}")
    if lists:
        why = check_revocation(leaf, chain, stamp, options, lists, joined, work)
        if why:
            raise Failed(why)
    return leaf


def missing_issuer(leaf, chain, options):
    """The name of the first certificate the chain from leaf lacks: the issuer of the last one
    carried, when neither the signature nor the CAs trusted hold it."""
    with open(ca_file(options), "rb") as file:
        data = file.read()
    known = [x509.Certificate.load(d) for _, _, d in pem.unarmor(data, multiple=True)] if pem.detect(data) else []
    current = leaf
    for _ in range(10):
        if current.self_issued:
            return None
        issuer = next((c for c in chain + known if c.subject == current.issuer), None)
        if issuer is None:
            return visible(rfc2253(current.issuer))
        current = issuer
    return None


# --- the build -----------------------------------------------------------------------------

def toolchain():
    """What builds the programs here, as toolchain.txt records it."""
    with open("/etc/os-release", encoding="utf-8") as release:
        version = re.search(r'^VERSION_ID="?([^"\n]*)"?$', release.read(), re.M)
    lines = [f"debian={version.group(1) if version else ''}"]
    for package in BUILD_KEYS[1:]:
        out = run("dpkg-query", "-W", "-f=${Version}", package)
        lines.append(f"{package}={out.stdout.decode()}")
    return lines


def build_into(target, in_root=None, work=None):
    """The two programs of these sources and their toolchain.txt, into target; built here, or in
    a fresh root of Debian in_root when one is given."""
    if not in_root:
        for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release", "--parallel",
                                                         str(os.cpu_count())],
                     ["cmake", "--install", RELEASE_BUILD, "--prefix", target]):
            result = run(*step, cwd=ROOT)
            if result.returncode != 0:
                raise Failed(f"the build failed: {visible(text_of(result).strip().splitlines()[-1:] or [''])}")
        with open(os.path.join(target, "toolchain.txt"), "w", encoding="utf-8") as out:
            out.writelines(line + "\n" for line in toolchain())
        return
    if os.geteuid() != 0:
        raise NeedsRoot(in_root)
    print(f"Building in a fresh root of Debian {in_root} (a few minutes)...", flush=True)
    in_debian_root(in_root, target, work)
    sums = os.path.join(target, "SHA256SUMS")
    if os.path.exists(sums):
        os.unlink(sums)


class NeedsRoot(Exception):
    """A rebuild in a root of this Debian release, which needs root."""


def in_debian_root(release, target, work):
    """tools/release, building, in a fresh root of Debian release (tools/debian-root's), its dist/
    brought back into target."""
    log = os.path.join(work, "root.log")
    with open(log, "wb") as out:
        status = subprocess.run(["bash", "-c", 'source "$1/tools/debian-root" && run_in_debian "$2" dist tools/release "$3"',
                                 "release", ROOT, release, target], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL).returncode
    if status != 0:
        with open(log, "rb") as out:
            for line in out.read().decode(errors="replace").splitlines()[-5:]:
                print(visible(line), file=sys.stderr)
        raise Failed(f"the rebuild in a Debian {release} root failed (above)")


def rebuild_for(folder, record, target, work):
    """These sources built into target by the toolchain folder's record names: here, when this
    machine has it, or else in a fresh root of that Debian release."""
    built_by = [f"{key}={record[key]}" for key in BUILD_KEYS]
    if built_by == toolchain():
        build_into(target)
        return
    if record["debian"] not in ("12", "13"):
        raise Failed(f"{folder} was built on Debian {record['debian']}; these tools rebuild on Debian 12 or 13 only")
    print(f"{visible(folder)} was built by another toolchain than this machine's; it is rebuilt by its own.")
    build_into(target, record["debian"], work)
    with open(os.path.join(target, "toolchain.txt"), encoding="utf-8") as made:
        now = made.read().splitlines()
    if now != built_by:
        print(f"Debian {record['debian']} no longer serves the toolchain that built {visible(folder)}; "
              "the rebuild may give other bytes:")
        for was, is_now in zip(built_by, now):
            if was != is_now:
                print(f"  the release: {visible(was)}\n  now:         {visible(is_now)}")


# --- the swap into dist/ -------------------------------------------------------------------

def work_folder(parent, prefix):
    """A work folder of this run's, marked as the tool's own, of the mode the umask gives."""
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(path, 0o777 & ~umask)
    open(os.path.join(path, WORK_MARK), "w").close()
    return path


def clear_left_work(root):
    """What a run killed outright left: only folders of the tool's own names and mark."""
    for parent, prefix in ((root, STAGED_PREFIX), (os.path.join(root, "build", "release"), WORK_PREFIX)):
        if not os.path.isdir(parent):
            continue
        for name in os.listdir(parent):
            path = os.path.join(parent, name)
            if (name.startswith(prefix) and not os.path.islink(path) and
                    os.path.isfile(os.path.join(path, WORK_MARK))):
                shutil.rmtree(path, ignore_errors=True)


def into_dist(staged, root):
    """staged, beside dist/, becomes dist/ in one rename that swaps the two, so that dist/ is
    never missing; the old one then goes."""
    # Ctrl-C waits until the swap is made and the old one gone.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN), signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        swap_into_dist(staged, root)
    finally:
        signal.signal(signal.SIGINT, previous[0])
        signal.signal(signal.SIGTERM, previous[1])


def swap_into_dist(staged, root):
    os.unlink(os.path.join(staged, WORK_MARK))
    dist = os.path.join(root, "dist")
    if not os.path.lexists(dist):
        os.rename(staged, dist)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    rename_exchange, at_fdcwd = 2, -100
    if libc.renameat2(at_fdcwd, os.fsencode(staged), at_fdcwd, os.fsencode(dist), rename_exchange):
        raise Failed(f"dist/ could not be replaced: {os.strerror(ctypes.get_errno())}")
    shutil.rmtree(staged, ignore_errors=True)


# --- the modes -----------------------------------------------------------------------------

def check_timestamp_server(options, work):
    """The server answers with a timestamp that verifies, before anything is built."""
    url = options["timestamp"]
    probe, query, reply = (os.path.join(work, name) for name in ("probe", "probe.tsq", "probe.tsr"))
    with open(probe, "wb") as out:
        out.write(b"norvela")
    run("openssl", "ts", "-query", "-data", probe, "-sha256", "-cert", "-out", query)
    with open(query, "rb") as file:
        request = urllib.request.Request(url, data=file.read(), headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response, open(reply, "wb") as out:
            out.write(response.read())
    except urllib.error.HTTPError:
        raise Failed(f"the timestamp server {url} did not give a timestamp") from None
    except (OSError, ValueError):
        raise Failed(f"the timestamp server {url} does not answer") from None
    if run("openssl", "ts", "-reply", "-in", reply, "-text").returncode != 0:
        raise Failed(f"the timestamp server {url} did not give a timestamp")
    if run("openssl", "ts", "-verify", "-in", reply, "-queryfile", query, "-CAfile", tsa_file(options)).returncode:
        if "tsa-ca" not in options:
            raise Failed(f"the timestamp server's certificate does not chain to {trusted(options)}; --tsa-ca FILE "
                         "names its CA (or --ca FILE holds both roots)")
        raise Failed(f"the timestamp server's certificate does not chain to --tsa-ca {options['tsa-ca']}")


def signing_key(options, secret, work):
    """The signing certificate and the chain the signature will carry, checked; returns the
    osslsigncode options that name the key."""
    certificate, chain = os.path.join(work, "certificate.pem"), os.path.join(work, "chain.pem")
    if "pkcs12" in options:
        where = options["pkcs12"]
        if run("openssl", "pkcs12", "-in", where, "-noout", "-passin", "fd:{fd}", secret=secret,
               newline=True).returncode:
            raise Failed(f"the password from {' '.join(options['secret'])} does not open {where}")
        leaf = run("openssl", "pkcs12", "-in", where, "-nokeys", "-clcerts", "-passin", "fd:{fd}", secret=secret,
                   newline=True)
        everything = run("openssl", "pkcs12", "-in", where, "-nokeys", "-passin", "fd:{fd}", secret=secret,
                         newline=True)
        leaf_pem, chain_pem = leaf.stdout, everything.stdout
        signing = ["-pkcs12", where]
    else:
        where = options["certs"]
        with open(where, "rb") as file:
            leaf_pem = chain_pem = file.read()
        signing = ["-pkcs11module", options["pkcs11-module"], "-certs", where, "-key", options["key"]]
    try:
        certificates = [x509.Certificate.load(d) for _, _, d in pem.unarmor(chain_pem, multiple=True)]
        [leaf_certificate] = [x509.Certificate.load(d) for _, _, d in pem.unarmor(leaf_pem, multiple=True)][:1]
    except (ValueError, TypeError):
        raise Failed(f"{where} holds no certificate") from None
    with open(certificate, "wb") as out:
        out.write(to_pem([leaf_certificate]))
    with open(chain, "wb") as out:
        out.write(to_pem(certificates))
    now = datetime.datetime.now(datetime.timezone.utc)
    if leaf_certificate["tbs_certificate"]["validity"]["not_after"].native <= now:
        ended = leaf_certificate["tbs_certificate"]["validity"]["not_after"].native.strftime("%b %d %H:%M:%S %Y GMT")
        raise Failed(f"the certificate in {where} expired on {ended}")
    usage = leaf_certificate.extended_key_usage_value
    if usage is None or CODE_SIGNING not in [u.dotted for u in usage]:
        raise Failed(f"the certificate in {where} is not for code signing (its extended key usage has no Code Signing)")
    # The signature carries what `where` holds: the chain to a CA given must run through those
    # certificates alone, or a stranger with only the root cannot check it.
    others = [c for c in certificates if c.dump() != leaf_certificate.dump()]
    if run("openssl", "verify", "-CAfile", ca_file(options), "-untrusted", chain, certificate).returncode:
        missing = missing_issuer(leaf_certificate, others, options)
        why = f"it lacks the certificate of its issuer {missing}" if missing else "not trusted"
        raise Failed(f"the certificate in {where} does not chain to {trusted(options)} through the certificates it "
                     f"holds: {why}" + ("" if "ca" in options else "; --ca FILE names the CA to trust"))
    # Every CA between the leaf and the root must be carried, even one that --ca holds.
    current = leaf_certificate
    while not current.self_issued:
        issuer = next((c for c in others if c.subject == current.issuer), None)
        if issuer is None:
            if not roots_hold(options, current.issuer):
                raise Failed(f"{where} lacks the intermediate certificate {visible(rfc2253(current.issuer))}, which "
                             f"the signature must carry; add it to {where}")
            break
        current = issuer
    return signing


def roots_hold(options, name):
    """Whether the CAs trusted hold a self-signed certificate of this name (a root, not an
    intermediate put there)."""
    with open(ca_file(options), "rb") as file:
        data = file.read()
    if not pem.detect(data):
        return False
    for _, _, der in pem.unarmor(data, multiple=True):
        certificate = x509.Certificate.load(der)
        if certificate.subject == name:
            return certificate.self_issued
    return False


def sign_mode(options, secret, work, staged):
    check_timestamp_server(options, work)
    signing = signing_key(options, secret, work)
    unsigned = os.path.join(work, "unsigned")
    build_into(unsigned, options.get("debian"), work)
    os.mkdir(os.path.join(staged, "signatures"))
    leaf = None
    for program in PROGRAMS:
        out = os.path.join(staged, program)
        result = run("osslsigncode", "sign", *signing, "-readpass", "/dev/fd/{fd}", "-h", "sha256",
                     "-ts", options["timestamp"], "-in", os.path.join(unsigned, program), "-out", out,
                     secret=secret, newline=True)
        if result.returncode != 0:
            log = text_of(result)
            if "No matching initialized token" in log:
                raise Failed(f"no token on {options['pkcs11-module']} holds the key {options['key']}")
            if "PIN incorrect" in log or "Login failed" in log:
                raise Failed(f"the PIN from {' '.join(options['secret'])} does not open the token of {options['key']}")
            if "private key was not found" in log:
                raise Failed(f"the token on {options['pkcs11-module']} holds no key {options['key']}")
            if "timestamping failed" in log or "HTTP failure" in log:
                raise Failed(f"the timestamp server {options['timestamp']} did not give a timestamp")
            raise Failed(f"signing {program} failed (osslsigncode did not sign it)")
        try:
            leaf = check_program(out, None, options, [], None, work)
        except Failed as why:
            raise Failed(f"the signature of {program} does not verify: {why}") from None
        extract_signature(out, os.path.join(staged, "signatures", f"{program}.sig"))
    with open(os.path.join(unsigned, "toolchain.txt"), encoding="utf-8") as made:
        lines = made.read().splitlines()
    version = run("dpkg-query", "-W", "-f=${Version}", "osslsigncode").stdout.decode()
    lines += [f"osslsigncode={version}", f"signer-sha256={fingerprint(leaf)}", f"signer-subject={rfc2253(leaf.subject)}"]
    with open(os.path.join(staged, "toolchain.txt"), "w", encoding="utf-8") as out:
        out.writelines(line + "\n" for line in lines)
    write_sums(staged)
    into_dist(staged, ROOT)
    print(f"dist/, signed and timestamped by {name_of(leaf)} (SHA-256 {fingerprint(leaf)}):")
    show_sums(os.path.join(ROOT, "dist"))


def extract_signature(program, out):
    if os.path.exists(out):
        os.unlink(out)
    if run("osslsigncode", "extract-signature", "-pem", "-in", program, "-out", out).returncode:
        raise Failed(f"the signature of {program} cannot be extracted")


def show_sums(folder):
    for line in lines_of(os.path.join(folder, "SHA256SUMS")):
        print(visible(line))


def verdict(folder, leaf, options, lists):
    """What --verify found, and what it checked it against."""
    signer = ("insisted on (--signer)" if "signer" in options
              else "only shown: compare it with the fingerprint the vendor publishes, or give it with --signer")
    revocation = (f"checked at the time each timestamp proves, over the whole chain, against "
                  f"{', '.join('--crl ' + p for p in options['crl'])}" if lists else "not checked (no --crl given)")
    return (f"{visible(folder)} is a signed release of these sources: SHA256SUMS lists exactly its files and matches "
            f"them; each program carries one valid, timestamped signature by {name_of(leaf)} (SHA-256 "
            f"{fingerprint(leaf)}), and without it each is byte for byte this build.\n"
            f"  Trusted: {visible(trusted(options))}. The signer's fingerprint: {signer}. Revocation: "
            f"{visible(revocation)}.\n"
            "  Left to Windows: whether a user's machine trusts the signer (its own trust store), and revocation "
            "as it checks it online.")


def attach_or_verify(options, work, staged):
    folder = options["dir"]
    record = check_folder(folder)
    lists, joined = read_crls(options["crl"], work) if options["crl"] else ([], None)
    leaf = None
    if options["mode"] == "verify":
        for program in PROGRAMS:
            path = os.path.join(folder, program)
            try:
                leaf = check_program(path, record["signer-sha256"], options, lists, joined, work)
            except Failed as why:
                raise Failed(f"the signature of {path} does not verify: {why}") from None
            extracted = os.path.join(work, f"{program}.sig")
            extract_signature(path, extracted)
            if not same_bytes(extracted, os.path.join(folder, "signatures", f"{program}.sig")):
                raise Failed(f"{folder}/signatures/{program}.sig is not the signature {program} carries")
        unsigned = os.path.join(work, "unsigned")
        rebuild_for(folder, record, unsigned, work)
        for program in PROGRAMS:
            stripped = os.path.join(work, program)
            run("osslsigncode", "remove-signature", "-in", os.path.join(folder, program), "-out", stripped)
            if not same_bytes(stripped, os.path.join(unsigned, program)):
                raise Failed(f"{folder}/{program}, its signature removed, is not this build of the sources")
        print(verdict(folder, leaf, options, lists))
        return
    unsigned = os.path.join(work, "unsigned")
    rebuild_for(folder, record, unsigned, work)
    os.mkdir(os.path.join(staged, "signatures"))
    for program in PROGRAMS:
        signature = os.path.join(folder, "signatures", f"{program}.sig")
        out = os.path.join(staged, program)
        run("osslsigncode", "attach-signature", "-CAfile", ca_file(options), "-TSA-CAfile", tsa_file(options),
            "-sigin", signature, "-in", os.path.join(unsigned, program), "-out", out)
        if not os.path.isfile(out) or not os.path.getsize(out):
            raise Failed(f"the signature {signature} does not fit this build of {program}: osslsigncode cannot put it on")
        if not same_bytes(out, os.path.join(folder, program)):
            raise Failed(f"the signature {signature} does not fit this build of {program}: with it, the rebuild is not "
                         f"{folder}/{program}")
        try:
            leaf = check_program(out, record["signer-sha256"], options, lists, joined, work)
        except Failed as why:
            raise Failed(f"{program} with the signature {signature} does not verify: {why}") from None
        shutil.copyfile(signature, os.path.join(staged, "signatures", f"{program}.sig"))
    shutil.copyfile(os.path.join(folder, "toolchain.txt"), os.path.join(staged, "toolchain.txt"))
    write_sums(staged)
    if not same_bytes(os.path.join(staged, "SHA256SUMS"), os.path.join(folder, "SHA256SUMS")):
        raise Failed(f"the rebuild with the signatures of {folder} is not byte for byte that release")
    into_dist(staged, ROOT)
    print(f"dist/ is now byte for byte the signed release in {visible(folder)}, signed by {name_of(leaf)} "
          f"(SHA-256 {fingerprint(leaf)}).")


def same_bytes(one, other):
    try:
        with open(one, "rb") as a, open(other, "rb") as b:
            return a.read() == b.read()
    except OSError:
        return False


# --- the run -------------------------------------------------------------------------------

def held_run(options, secret):
    """The run itself, once the build folder is held."""
    os.chdir(ROOT)
    os.makedirs(RELEASE_BUILD, exist_ok=True)
    clear_left_work(ROOT)
    work = work_folder(RELEASE_BUILD, WORK_PREFIX)
    staged = work_folder(ROOT, STAGED_PREFIX)
    try:
        if options["mode"] == "build":
            build_into(staged, options.get("debian"), work)
            write_sums(staged)
            into_dist(staged, ROOT)
            print("dist/, unsigned:")
            show_sums(os.path.join(ROOT, "dist"))
        elif options["mode"] == "sign":
            sign_mode(options, secret, work, staged)
        else:
            attach_or_verify(options, work, staged)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(staged, ignore_errors=True)


def main(arguments, environ):
    try:
        options = parse(arguments, os.getcwd())
    except Refused as why:
        print(f"tools/release: {visible(why)}", file=sys.stderr)
        print(USAGE, file=sys.stderr)
        return 2
    if options["mode"] == "help":
        print(USAGE)
        return 0
    if environ.get("NORVELA_ARGUMENTS_ONLY"):
        return 0  # the documents' check: the arguments parse
    holds = os.path.realpath(environ.get("NORVELA_HOLDS", "")) == os.path.realpath(RELEASE_BUILD)
    try:
        secret = None
        if holds:
            # The held run: the secret comes on its pipe from the tool's first process.
            if "secret" in options:
                with os.fdopen(SECRET_FD, "rb") as pipe:
                    secret = pipe.read()
            held_run(options, secret)
            return 0
        check_named(options)
        kind, variable = options.get("secret", ("", None))
        variable = variable if kind.endswith("-env") else None
        if "secret" in options:
            secret = take_secret(options, environ)
        if options.get("debian") and os.geteuid() != 0:
            raise Failed(f"making a Debian {options['debian']} root needs root (debootstrap, chroot, mounts). Run it as "
                         f"root: {as_root_line(arguments, variable)}")
        # The held run starts anew in this process, without the secret's variable in its
        # environment, the secret on a pipe of its own (tools/build-folder's hold).
        if secret is not None:
            os.dup2(secret_pipe(secret), SECRET_FD)
            os.set_inheritable(SECRET_FD, True)
        sys.stdout.flush()
        os.execve("/bin/bash", ["bash", "-c", 'source "$1/tools/build-folder" && shift && hold_build_folder "$@"',
                                "release", ROOT, RELEASE_BUILD, "release", os.path.join(ROOT, "tools", "release"),
                                *arguments], environ)
    except NeedsRoot as why:
        print(f"tools/release: {visible(options.get('dir', 'the release'))} was built on Debian {why}, and its "
              f"rebuild is made in a fresh root of it, which needs root. Run it as root: "
              f"{as_root_line(arguments, None)}", file=sys.stderr)
        return 1
    except Failed as why:
        print(f"tools/release: {visible(why)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    # TERM, as the holder passes it on, ends the run as Ctrl-C does: its work folders go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main(sys.argv[1:], dict(os.environ)))
