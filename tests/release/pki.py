"""A throwaway public key infrastructure for the signing tests, made with openssl: a CA, two
code-signing certificates, an expired one, a revoked one (with the CA's revocation list), one
without the code-signing use, one under an intermediate CA, a timestamp authority that answers
RFC 3161 requests over HTTP on the loopback address, and a SoftHSM token holding the signing key."""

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


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


CA_CONFIG = """\
[ca]
default_ca = throwaway
[throwaway]
dir = .
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = anything
copy_extensions = none
default_crl_days = 30
[anything]
commonName = supplied
[intermediate]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[code_signing]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[server_only]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[time_stamping]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""

TSA_CONFIG = """\
[tsa]
default_tsa = throwaway
[throwaway]
serial = tsa-serial
crypto_device = builtin
signer_cert = tsa.crt
signer_key = tsa.key
certs = ca.crt
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Pki:
    """Everything in a folder of its own: ca.crt, ca.crl (revoking "revoked"), and for each
    certificate NAME.crt, NAME.key and NAME.p12 (its password in the attribute password); the
    PKCS#12 files hold the chain to the CA, but chained-alone.p12 holds chained's certificate
    without its intermediate."""

    password = "Gizli parola 7!"

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        f = self.folder
        (f / "issued").mkdir(parents=True)
        (f / "ca.cnf").write_text(CA_CONFIG)
        (f / "index.txt").write_text("")
        (f / "serial").write_text("1000\n")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
                "-days", "30", "-subj", "/CN=Norvela Throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=f)
        self.issue("signer", "code_signing")
        self.issue("second", "code_signing")
        self.issue("revoked", "code_signing")
        self.issue("expired", "code_signing", start="20200101000000Z", end="20200102000000Z")
        self.issue("server", "server_only")
        self.issue("tsa", "time_stamping")
        self.issue("intermediate", "intermediate")
        self.issue("chained", "code_signing", issuer="intermediate")
        openssl("pkcs12", "-export", "-in", "chained.crt", "-inkey", "chained.key", "-out", "chained-alone.p12",
                "-passout", "file:password.txt", cwd=f)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-revoke", "revoked.crt",
                cwd=f)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-gencrl",
                "-out", "ca.crl", cwd=f)

    def path(self, name):
        return self.folder / name

    def issue(self, name, extensions, start=None, end=None, issuer="ca"):
        f = self.folder
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Norvela Test {name}", cwd=f)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{issuer}.crt", "-keyfile", f"{issuer}.key",
                "-extensions", extensions, *dates, "-in", f"{name}.csr", "-out", f"{name}.crt", cwd=f)
        chain = f / f"{name}-chain.pem"
        chain.write_text((f / "ca.crt").read_text() + ("" if issuer == "ca" else (f / f"{issuer}.crt").read_text()))
        # The password reaches openssl through a file, as it reaches the release tool.
        (f / "password.txt").write_text(self.password)
        openssl("pkcs12", "-export", "-in", f"{name}.crt", "-inkey", f"{name}.key", "-certfile", chain.name,
                "-out", f"{name}.p12", "-passout", "file:password.txt", cwd=f)

    def revoke(self, name, issuer="ca"):
        """Revokes NAME in issuer's database, and writes issuer's list anew as ISSUER.crl."""
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{issuer}.crt", "-keyfile", f"{issuer}.key", "-revoke",
                f"{name}.crt", cwd=self.folder)
        return self.revocation_list(issuer)

    def revocation_list(self, issuer):
        """issuer's revocation list, as ISSUER.crl."""
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{issuer}.crt", "-keyfile", f"{issuer}.key", "-gencrl",
                "-out", f"{issuer}.crl", cwd=self.folder)
        return self.path(f"{issuer}.crl")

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
        self._token = env, f"pkcs11:token={TOKEN};object={KEY_LABEL};type=private", pin
        return self._token


def scratch_folder(path):
    """path made anew, for a test's throwaway keys and files: only its owner may read it. Under
    the test build, which one run holds at a time, what a run stopped half-way leaves there goes
    with the next run, or with the build folder."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(mode=0o700)
    return path


def closed_port_url():
    """The URL of a loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/"


class TimestampAuthority:
    """openssl ts behind a small HTTP server on the loopback address, from start() to stop();
    requests counts the requests it answered."""

    def __init__(self, pki):
        self.folder = pki.folder
        (self.folder / "tsa.cnf").write_text(TSA_CONFIG)
        (self.folder / "tsa-serial").write_text("01\n")
        self.requests = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.NamedTemporaryFile(dir=authority.folder, suffix=".tsq") as q:
                    q.write(query)
                    q.flush()
                    reply = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", q.name],
                                           cwd=authority.folder, capture_output=True)
                if reply.returncode != 0:
                    self.send_error(500, reply.stderr.decode(errors="replace"))
                    return
                authority.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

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
