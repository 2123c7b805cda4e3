"""Every program the tool starts, started here: by argument list, its input closed, its output
read here and nowhere else. A secret reaches a program only on a pipe of its own, which it reads
as /dev/fd/N or fd:N ("{fd}" in its arguments)."""

import functools
import os
import re
import subprocess
from dataclasses import dataclass

from .secret import secret_pipe


@dataclass(frozen=True)
class Ran:
    status: int
    out: bytes
    err: bytes

    @property
    def ok(self):
        return self.status == 0

    @property
    def text(self):
        return (self.out + self.err).decode(errors="replace")

    def last_line(self):
        lines = self.text.strip().splitlines()
        return lines[-1] if lines else ""


def run(*command, secret=None, newline=False, cwd=None, env=None):
    """command run to its end, its output read. A program that is not there is a Ran of status 127,
    as a shell would say."""
    fds = ()
    if secret is not None:
        fd = secret_pipe(secret, newline)
        fds = (fd,)
        command = [word.replace("{fd}", str(fd)) for word in command]
    try:
        done = subprocess.run(list(command), capture_output=True, pass_fds=fds, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL)
        return Ran(done.returncode, done.stdout, done.stderr)
    except OSError as why:
        return Ran(127, b"", os.fsencode(f"{command[0]}: {why.strerror}"))
    finally:
        for fd in fds:
            os.close(fd)


# --- osslsigncode ----------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _offline_options():
    """What keeps osslsigncode's verify off the network: 2.9 fetches the lists that the
    certificates' CRL distribution points name unless told not to; 2.5 has no such fetch, nor
    the option."""
    usage = run("osslsigncode", "-h").text
    return ["-ignore-crl"] if "-ignore-crl" in usage else []


@dataclass(frozen=True)
class SignatureCheck:
    """What osslsigncode's verify says of a signed program."""
    verified: bool  # the signature, by a chain to a CA trusted
    timestamped: bool  # and its timestamp, likewise
    changed: bool  # the program's hash is not the one signed
    untrusted: bool  # no chain to a CA trusted
    error: str  # OpenSSL's words for what failed, or ""


def osslsigncode_verify(program, ca_file, tsa_file):
    ran = run("osslsigncode", "verify", *_offline_options(), "-CAfile", ca_file, "-TSA-CAfile", tsa_file,
              "-in", program)
    text = ran.text
    error = re.search(r"Verify error: ?(.*)", text)
    return SignatureCheck(
        verified=ran.ok and re.search(r"^Signature verification: ok", text, re.M) is not None,
        timestamped=re.search(r"^Timestamp Server Signature verification: ok", text, re.M) is not None,
        changed="MISMATCH" in text,
        untrusted=re.search(r"unable to get (local )?issuer certificate", text) is not None,
        error=error.group(1).strip() if error else "")


def osslsigncode_sign(signing, secret, timestamp, unsigned, out):
    """Signs unsigned into out; returns why not, in words of the tool's, or None."""
    ran = run("osslsigncode", "sign", *signing, "-readpass", "/dev/fd/{fd}", "-h", "sha256", "-ts", timestamp,
              "-in", unsigned, "-out", out, secret=secret, newline=True)
    if ran.ok:
        return None
    return signing_failure(ran.text) or "osslsigncode did not sign it"


def signing_failure(text):
    """What a signing program's words say went wrong with the key, or None."""
    for words, why in [("No matching initialized token", "no token"), ("PIN incorrect", "wrong PIN"),
                       ("Login failed", "wrong PIN"), ("private key was not found", "no key"),
                       ("Cannot load private key", "no key"), ("Failed to load private key", "no key"),
                       ("key values mismatch", "another key"), ("timestamping failed", "no timestamp"),
                       ("HTTP failure", "no timestamp")]:
        if words in text:
            return why
    return None


# --- OpenSSL ---------------------------------------------------------------------------------

def verify_errors(ran):
    """The X.509 error codes an openssl verify met, as a set (empty when it passed)."""
    if ran.ok:
        return set()
    found = {int(code) for code in re.findall(r"^error (\d+) at \d+ depth lookup", ran.text, re.M)}
    return found or {-1}


def openssl_verify(leaf_file, ca_file, untrusted=None, at=None, crls=None):
    """openssl verify of the certificate in leaf_file; at a time (seconds) and against lists when
    given. Returns the error codes met."""
    command = ["openssl", "verify", "-CAfile", ca_file]
    if untrusted:
        command += ["-untrusted", untrusted]
    if at is not None:
        command += ["-attime", str(at)]
    if crls:
        command += ["-crl_check_all", "-CRLfile", crls]
    return verify_errors(run(*command, leaf_file))


def crl_signed_by(crl_file, issuer_file):
    """Whether the list in crl_file bears a valid signature of the certificate in issuer_file."""
    ran = run("openssl", "crl", "-in", crl_file, "-CAfile", issuer_file, "-noout")
    return ran.ok and "verify OK" in ran.text


def pkcs12_read(path, secret, *what, legacy=False):
    """openssl pkcs12 on path, the password on a pipe: what it prints, or None when it cannot open
    it."""
    ran = run("openssl", "pkcs12", *(["-legacy"] if legacy else []), "-in", path, *what, "-passin", "fd:{fd}",
              secret=secret, newline=True)
    return ran.out if ran.ok else None


def token_signs(module, uri, secret, certificate_file, work):
    """Whether the token's key makes a signature that the certificate's key verifies; None when it
    does, else what failed ("no token", "wrong PIN", "no key", "another key"). The engine is told
    the module through a configuration of the run's own, the module by a link in the work
    folder, so that no path of the caller's is read as configuration."""
    link = os.path.join(work, "token-module.so")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(module, link)
    configuration = os.path.join(work, "token.cnf")
    with open(configuration, "w", encoding="utf-8") as out:
        out.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                  "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = ./token-module.so\ninit = 0\n")
    probe, signature = os.path.join(work, "token-probe"), os.path.join(work, "token-probe.sig")
    with open(probe, "wb") as out:
        out.write(b"norvela token probe")
    signed = run("openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", uri,
                 "-passin", "fd:{fd}", "-out", signature, probe, secret=secret, newline=True, cwd=work,
                 env=dict(os.environ, OPENSSL_CONF=configuration))
    if not signed.ok:
        return signing_failure(signed.text) or "no key"
    public = run("openssl", "x509", "-in", certificate_file, "-noout", "-pubkey")
    public_file = os.path.join(work, "token-probe.pub")
    with open(public_file, "wb") as out:
        out.write(public.out)
    verified = run("openssl", "dgst", "-sha256", "-verify", public_file, "-signature", signature, probe)
    return None if verified.ok else "another key"


def timestamp_query(data_file, query_file):
    """An RFC 3161 query for data_file's SHA-256, asking for the authority's certificate; whether
    openssl made it."""
    return run("openssl", "ts", "-query", "-data", data_file, "-sha256", "-cert", "-out", query_file).ok


def timestamp_verifies(reply_file, query_file, ca_file):
    return run("openssl", "ts", "-verify", "-in", reply_file, "-queryfile", query_file, "-CAfile", ca_file).ok


# --- the system ------------------------------------------------------------------------------

def package_version(package):
    return run("dpkg-query", "-W", "-f=${Version}", package).out.decode()


def git(root, *arguments):
    """git in root: its output, or None when git or the checkout is not there or it fails."""
    ran = run("git", "-C", root, *arguments)
    return ran.out.decode(errors="replace") if ran.ok else None
