"""The command line: its options as typed values, checked before anything is installed or built.
Which options there are, and which take a value, is the usage's (usage.txt), which the front
reads too: an option there followed by a value's placeholder takes one."""

import os
import re
import shlex
from dataclasses import dataclass, field

from .failures import Failed, Refused, visible

USAGE = open(os.path.join(os.path.dirname(__file__), "usage.txt"), encoding="utf-8").read().rstrip("\n")
VALUED = set(re.findall(r"(--[a-z0-9-]+) [A-Z0-9]", USAGE))
FLAGS = set(re.findall(r"--[a-z0-9-]+", USAGE)) - VALUED
# Paths mean the files where they were typed.
PATHS = {"--pkcs12", "--pkcs11-module", "--certs", "--password-file", "--pin-file", "--ca", "--tsa-ca", "--crl",
         "--attach", "--verify"}
SECRETS = {"--password-file", "--password-env", "--pin-file", "--pin-env"}
# Given twice, these are a slip that must not change what is made or checked; any other option
# keeps its last value, as the shell's tools take it.
ONCE = {"--debian", "--verify", "--attach"}
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
TIMESTAMP_URL = re.compile(r"https?://([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*"
                           r"|\[[0-9A-Fa-f:.]+\])(:([0-9]{1,5}))?(/[A-Za-z0-9._~/%-]*)?")


@dataclass(frozen=True)
class Trust:
    """What a signature is checked against: the CAs trusted for the signer and for the timestamp
    server, and the revocation lists given."""
    ca: str | None = None
    tsa_ca: str | None = None
    crls: tuple = ()

    @property
    def ca_file(self):
        return self.ca or SYSTEM_CAS

    @property
    def tsa_file(self):
        return self.tsa_ca or self.ca_file

    def described(self):
        return f"--ca {self.ca}" if self.ca else "the system's CAs"


@dataclass(frozen=True)
class SignerPolicy:
    """The signer a check insists on (--signer's fingerprint), besides the one the release records."""
    fingerprint: str | None = None


@dataclass(frozen=True)
class SecretSource:
    """Where the password or PIN comes from: kind "password" or "pin", from a "file" or an "env"
    variable named."""
    kind: str
    source: str
    name: str

    def __str__(self):
        return f"{self.kind}-{self.source} {self.name}"

    @property
    def variable(self):
        return self.name if self.source == "env" else None


@dataclass(frozen=True)
class Key:
    """The signing key: a PKCS#12 file, or a token's module, key URI and certificate file."""
    pkcs12: str | None = None
    module: str | None = None
    uri: str | None = None
    certs: str | None = None


@dataclass(frozen=True)
class Options:
    mode: str  # build, sign, verify, attach or help
    folder: str | None = None
    debian: str | None = None
    timestamp: str | None = None
    key: Key = field(default_factory=Key)
    secret: SecretSource | None = None
    trust: Trust = field(default_factory=Trust)
    signer: SignerPolicy = field(default_factory=SignerPolicy)


def parse(arguments, cwd):
    """The options of a command line; a path is made absolute against cwd. Refused says what does
    not parse."""
    given, crls, mode, at = {}, [], "build", 0
    while at < len(arguments):
        name = arguments[at]
        if name in ("-h", "--help"):
            return Options("help")
        if name in FLAGS:  # --sign
            if mode != "build":
                raise Refused("one of --sign, --attach and --verify")
            mode, at = name[2:], at + 1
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
            crls.append(value)
            continue
        if name in ONCE and name in given:
            raise Refused(f"{name} given twice")
        if name in ("--attach", "--verify"):
            if mode != "build":
                raise Refused("one of --sign, --attach and --verify")
            mode = name[2:]
        if name in SECRETS and any(other in given for other in SECRETS - {name}):
            raise Refused("one password or PIN")
        given[name] = value
    return _options(mode, given, crls)


def _options(mode, given, crls):
    has = lambda *names: any(name in given for name in names)  # noqa: E731
    secret = None
    for name in SECRETS & given.keys():
        kind, source = name[2:].split("-")
        secret = SecretSource(kind, source, given[name])
        if source == "env" and not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", secret.name):
            raise Refused(f"not a variable name: {secret.name}")
    signer = given.get("--signer")
    if signer is not None:
        signer = signer.replace(":", "").upper()
        if not re.fullmatch(r"[0-9A-F]{64}", signer):
            raise Refused("--signer takes a SHA-256 fingerprint: 64 hexadecimal digits")
    if given.get("--debian", "12") not in ("12", "13"):
        raise Refused("--debian takes 12 or 13")
    key = Key(given.get("--pkcs12"), given.get("--pkcs11-module"), given.get("--key"), given.get("--certs"))
    if mode == "sign":
        _check_signing(given, key, secret)
    elif has("--timestamp", "--pkcs12", "--pkcs11-module", "--key", "--certs", *SECRETS):
        raise Refused("these options go with --sign")
    if mode == "build" and has("--ca", "--tsa-ca"):
        raise Refused("--ca and --tsa-ca go with --sign, --attach or --verify")
    if mode in ("build", "sign") and (signer or crls):
        raise Refused("--signer and --crl go with --attach or --verify")
    if mode in ("attach", "verify") and has("--debian"):
        raise Refused("--debian goes with a release that is made; --verify and --attach take DIR's own")
    return Options(mode, folder=given.get(f"--{mode}"), debian=given.get("--debian"), timestamp=given.get("--timestamp"),
                   key=key, secret=secret, trust=Trust(given.get("--ca"), given.get("--tsa-ca"), tuple(crls)),
                   signer=SignerPolicy(signer))


def _check_signing(given, key, secret):
    if "--timestamp" not in given:
        raise Refused("--sign needs --timestamp URL")
    match = TIMESTAMP_URL.fullmatch(given["--timestamp"])
    if not match or not 1 <= int(match.group(6) or 443) <= 65535:
        raise Refused("--timestamp takes http:// or https://, a host name or address, an optional port and path: "
                      + given["--timestamp"])
    if key.pkcs12:
        if key.module or key.uri or key.certs:
            raise Refused("--pkcs12 or --pkcs11-module, not both")
        if not secret or secret.kind != "password":
            raise Refused("--pkcs12 needs --password-file or --password-env")
        return
    if not key.module or not key.uri or not key.certs:
        raise Refused("--sign needs --pkcs12 FILE, or --pkcs11-module, --key and --certs")
    if not secret or secret.kind != "pin":
        raise Refused("--pkcs11-module needs --pin-file or --pin-env")
    # A PIN in the URI would reach the signing tool's command line.
    if "pin-value=" in key.uri or "pin-source=" in key.uri:
        raise Refused("the --key URI holds a PIN; give it with --pin-file or --pin-env")


def check_named(options):
    """What was named is there, before anything is installed or built."""
    named = [(options.folder, "release folder", os.path.isdir), (options.trust.ca, "CA file", _readable),
             (options.trust.tsa_ca, "CA file", _readable), (options.key.pkcs12, "PKCS#12 file", _readable),
             (options.key.module, "PKCS#11 module", _readable), (options.key.certs, "certificate file", _readable),
             *((path, "CRL file", _readable) for path in options.trust.crls)]
    if options.secret and options.secret.source == "file":
        named.append((options.secret.name, "password or PIN file", _readable))
    for path, what, test in named:
        if path is not None and not test(path):
            raise Failed(f"no such {what}: {path}")


def _readable(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


def as_root_line(arguments, secret_variable):
    """The lines that run this command again as root, as it was typed, keeping the variable
    named for the secret (sudo resets the environment; su keeps it)."""
    command = "tools/release" + "".join(" " + shlex.quote(a) for a in arguments)
    keep = f" --preserve-env={secret_variable}" if secret_variable else ""
    return visible(f"su -c {shlex.quote(command)}   (or: sudo{keep} {command})")
