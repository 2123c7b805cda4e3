"""A throwaway public key infrastructure for the signing tests, made with openssl and shaped as
public CAs issue theirs: a root that no signature carries; under it a code-signing CA (ECDSA
P-384, pathlen 0, the code-signing policy) and a TLS CA whose uses are serverAuth and
clientAuth only; code-signing certificates (RSA and ECDSA) with CRL distribution point and AIA
URLs that nothing answers, one of them revoked, an expired one and one without the code-signing
use; PKCS#12 files with the certificate and its CA but not the root (one in the legacy
encryption, one without the CA); each CA's revocation list; timestamp authorities with a root
and a CA of their own, answering RFC 3161 requests over HTTP on the loopback address; and a
SoftHSM token holding the signing key."""

import http.server
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN = "norvela-test"
KEY_LABEL = "signer"
CODE_SIGNING_POLICY = "2.23.140.1.4.1"
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def closed_port_url():
    """The URL of a loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/"


def config(url):
    """openssl ca's configuration: a database of each CA's own (so that each list revokes only
    what its CA issued), and the extensions of each kind of certificate."""
    def ca_section(name):
        return (f"[ca_{name}]\ndir = .\ndatabase = {name}.index\nnew_certs_dir = issued\nserial = {name}.serial\n"
                f"crlnumber = {name}.crlnumber\ndefault_md = sha256\npolicy = anything\ncopy_extensions = none\n"
                "default_crl_days = 30\nunique_subject = no\n")
    published = f"crlDistributionPoints = URI:{url}crl\nauthorityInfoAccess = caIssuers;URI:{url}ca\n"
    leaf = ("basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nsubjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n" + published)
    authority = ("basicConstraints = critical, CA:TRUE, pathlen:0\nkeyUsage = critical, keyCertSign, cRLSign\n"
                 "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" + published)
    return "\n".join([
        "[anything]\ncommonName = supplied\n",
        *(ca_section(name) for name in ("root", "ca", "tls-ca", "tsa-root", "tsa-ca")),
        f"[code_signing_ca]\n{authority}extendedKeyUsage = codeSigning\ncertificatePolicies = {CODE_SIGNING_POLICY}\n",
        f"[tls_ca]\n{authority}extendedKeyUsage = serverAuth, clientAuth\n",
        f"[timestamp_ca]\n{authority}extendedKeyUsage = timeStamping\n",
        f"[code_signing]\n{leaf}extendedKeyUsage = codeSigning\ncertificatePolicies = {CODE_SIGNING_POLICY}\n",
        f"[lifetime_signing]\n{leaf}extendedKeyUsage = codeSigning, {LIFETIME_SIGNING}\n",
        f"[server_only]\n{leaf}extendedKeyUsage = serverAuth\n",
        f"[time_stamping]\n{leaf}extendedKeyUsage = critical, timeStamping\n",
        "[delta]\n2.5.29.27 = critical, DER:02:01:01\n",
    ])


class Pki:
    """Everything in a folder of its own. root.crt and tsa-root.crt are the two roots (trust.pem
    holds both); ca.crt issues the code-signing certificates, tls-ca.crt under-tls-ca's, tsa-ca.crt
    the timestamp authority's tsa.crt. For each certificate NAME: NAME.crt, NAME.key and NAME.p12
    (the certificate and its CA, its password in the attribute password); signer-legacy.p12 in
    the legacy encryption, signer-alone.p12 without its CA. ISSUER.crl: each CA's list, ca.crl
    revoking "revoked"."""

    password = "Gizli parola 7!"

    def __init__(self, folder):
        self.folder = f = pathlib.Path(folder)
        (f / "issued").mkdir(parents=True)
        self.url = closed_port_url()
        (f / "ca.cnf").write_text(config(self.url))
        for name in ("root", "ca", "tls-ca", "tsa-root", "tsa-ca"):
            (f / f"{name}.index").write_text("")
            (f / f"{name}.serial").write_text("1000\n")
            (f / f"{name}.crlnumber").write_text("1000\n")
        # The password reaches openssl through a file, as it reaches the release tool.
        (f / "password.txt").write_text(self.password)
        for root, subject in (("root", "Norvela Test Root CA"), ("tsa-root", "Norvela Test Timestamp Root")):
            openssl("req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", f"{root}.key", "-out", f"{root}.crt",
                    "-days", "60", "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext", "subjectKeyIdentifier=hash", cwd=f)
        (f / "trust.pem").write_text((f / "root.crt").read_text() + (f / "tsa-root.crt").read_text())
        self.issue("ca", "code_signing_ca", issuer="root", key="ec:P-384", subject="Norvela Test Code Signing CA")
        self.issue("tls-ca", "tls_ca", issuer="root", subject="Norvela Test TLS CA")
        self.issue("tsa-ca", "timestamp_ca", issuer="tsa-root", subject="Norvela Test Timestamp CA")
        self.issue("tsa", "time_stamping", issuer="tsa-ca")
        self.issue("signer", "code_signing", key="rsa:3072")
        self.issue("ecdsa", "code_signing", key="ec:P-256")
        self.issue("second", "code_signing")
        self.issue("revoked", "code_signing")
        self.issue("expired", "code_signing", start="20200101000000Z", end="20200102000000Z")
        self.issue("server", "server_only")
        self.issue("under-tls-ca", "code_signing", issuer="tls-ca")
        openssl("pkcs12", "-export", "-legacy", "-in", "signer.crt", "-inkey", "signer.key", "-certfile", "ca.crt",
                "-out", "signer-legacy.p12", "-passout", "file:password.txt", cwd=f)
        openssl("pkcs12", "-export", "-in", "signer.crt", "-inkey", "signer.key", "-out", "signer-alone.p12",
                "-passout", "file:password.txt", cwd=f)
        self.revoke("revoked")
        for issuer in ("root", "tsa-root", "tls-ca", "tsa-ca"):
            self.revocation_list(issuer)

    def path(self, name):
        return self.folder / name

    def issue(self, name, extensions, start=None, end=None, issuer="ca", key="rsa:2048", subject=None):
        """NAME.crt, NAME.key and NAME.p12, issued by issuer."""
        f = self.folder
        kind, _, size = key.partition(":")
        new_key = ["-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{size}"] if kind == "ec" else ["-newkey", key]
        openssl("req", *new_key, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={subject or f'Norvela Test {name}'}", cwd=f)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
        openssl("ca", "-batch", "-config", "ca.cnf", "-name", f"ca_{issuer}", "-cert", f"{issuer}.crt",
                "-keyfile", f"{issuer}.key", "-extensions", extensions, *dates, "-in", f"{name}.csr",
                "-out", f"{name}.crt", cwd=f)
        openssl("pkcs12", "-export", "-in", f"{name}.crt", "-inkey", f"{name}.key", "-certfile", f"{issuer}.crt",
                "-out", f"{name}.p12", "-passout", "file:password.txt", cwd=f)
        return self.path(f"{name}.crt")

    def revoke(self, name, issuer="ca", reason="keyCompromise"):
        """Revokes NAME in issuer's database, and writes issuer's list anew as ISSUER.crl."""
        openssl("ca", "-batch", "-config", "ca.cnf", "-name", f"ca_{issuer}", "-cert", f"{issuer}.crt",
                "-keyfile", f"{issuer}.key", "-revoke", f"{name}.crt", "-crl_reason", reason, cwd=self.folder)
        return self.revocation_list(issuer)

    def revocation_list(self, issuer="ca", out=None, made=None, next_update=None, delta=False):
        """issuer's revocation list, as ISSUER.crl or out; made and next_update (openssl's
        YYYYMMDDHHMMSSZ) when given; a delta list when delta is true."""
        out = out or f"{issuer}.crl"
        dates = (["-crl_lastupdate", made] if made else []) + (["-crl_nextupdate", next_update] if next_update else [])
        openssl("ca", "-batch", "-config", "ca.cnf", "-name", f"ca_{issuer}", "-cert", f"{issuer}.crt",
                "-keyfile", f"{issuer}.key", "-gencrl", *dates, *(["-crlexts", "delta"] if delta else []),
                "-out", str(out), cwd=self.folder)
        return self.path(out)

    def lists(self):
        """The lists of every CA of the code-signing chain: the root's and the CA's."""
        return [self.path("root.crl"), self.path("ca.crl")]

    def token(self):
        """A SoftHSM token with the signing key, made once; returns (environment, key URI, PIN)."""
        if getattr(self, "_token", None):
            return self._token
        tokens = self.folder / "tokens"
        tokens.mkdir()
        conf = self.folder / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        env = dict(os.environ, SOFTHSM2_CONF=str(conf))
        # Not only digits: four digits turn up by chance in the hashes that the tool prints.
        pin = "pin-4711-Norvela"
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--pin", pin, "--so-pin",
                        "0815"], env=env, check=True, capture_output=True)
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-out", "signer.pk8", cwd=self.folder)
        subprocess.run(["softhsm2-util", "--import", str(self.folder / "signer.pk8"), "--token", TOKEN, "--label",
                        KEY_LABEL, "--id", "01", "--pin", pin], env=env, check=True, capture_output=True)
        # The certificates a token signing is given: the signing certificate, then its CA.
        (self.folder / "signer-chain.pem").write_text(self.path("signer.crt").read_text() +
                                                     self.path("ca.crt").read_text())
        self._token = env, f"pkcs11:token={TOKEN};object={KEY_LABEL};type=private", pin
        return self._token


def scratch_folder(path):
    """path made anew, for a test's throwaway keys and files: only its owner may read it. Under
    the test build, which one run holds at a time, what a run stopped half-way leaves there goes
    with the next run, or with the build folder."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(mode=0o700)
    return path


TSA_CONFIG = """\
[tsa]
default_tsa = throwaway
[throwaway]
serial = tsa-serial
crypto_device = builtin
signer_cert = tsa.crt
signer_key = tsa.key
certs = {certs}
signer_digest = sha384
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimestampAuthority:
    """openssl ts behind a small HTTP server on the loopback address, from start() to stop();
    requests counts the requests it answered. Its replies carry, besides its own certificate,
    the certificates named in carries (by default its CA's: "tsa" among them puts its own in
    twice, as an authority whose configuration lists its certificate does)."""

    def __init__(self, pki, carries=("tsa-ca",)):
        self.folder = pki.folder
        name = "-".join(carries)
        (self.folder / f"tsa-{name}.pem").write_text("".join(pki.path(f"{c}.crt").read_text() for c in carries))
        (self.folder / f"tsa-{name}.cnf").write_text(TSA_CONFIG.format(certs=f"tsa-{name}.pem"))
        (self.folder / "tsa-serial").write_text("01\n")
        self.requests = 0
        authority, configuration = self, f"tsa-{name}.cnf"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.NamedTemporaryFile(dir=authority.folder, suffix=".tsq") as q:
                    q.write(query)
                    q.flush()
                    reply = subprocess.run(["openssl", "ts", "-reply", "-config", configuration, "-queryfile",
                                            q.name], cwd=authority.folder, capture_output=True)
                try:
                    if reply.returncode != 0:
                        self.send_error(500, reply.stderr.decode(errors="replace"))
                        return
                    authority.requests += 1
                    self.send_response(200)
                    self.send_header("Content-Type", "application/timestamp-reply")
                    self.send_header("Content-Length", str(len(reply.stdout)))
                    self.end_headers()
                    self.wfile.write(reply.stdout)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a client that gave up (a run stopped on purpose) is no fault of the server's

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
