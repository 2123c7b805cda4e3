"""tools/release on a copy of the sources: signing with a key in a file and on a token, with a
real timestamp from a local authority, the secret seen by no other program; the release checked,
rebuilt with its signatures and refused when it is not exactly what it says; each failure
stopped with one line and dist/ left as it was; and the signed programs doing their job under
Wine."""

import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pefile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import pki  # noqa: E402
from test_launcher import LAUNCH_FAILED, core_reports, in_directory  # noqa: E402
from test_uninstaller import CONFIRM_BOX, REMOVED_BOX, lay_out, uninstall, wait_gone  # noqa: E402
from wine import BUILD, FAKE_CORE, ROOT, drive, fresh_directory  # noqa: E402

PROGRAMS = ["Norvela-SQL.exe", "Norvela-Kaldir.exe"]


def copy_sources(to):
    shutil.copytree(ROOT, to, ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__", ".explore"))
    return pathlib.Path(to)


def tree(folder):
    """Every file under folder with its bytes' hash, or None when there is no folder."""
    folder = pathlib.Path(folder)
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def verify(exe, ca):
    """osslsigncode's own verdict: (valid, timestamped, digest algorithm)."""
    out = subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-TSA-CAfile", str(ca), "-in", str(exe)],
                         capture_output=True, text=True)
    text = out.stdout + out.stderr
    digest = re.search(r"^Message digest algorithm *: *(\S+)", text, re.M)
    return (out.returncode == 0 and "\nSignature verification: ok" in text,
            "Timestamp Server Signature verification: ok" in text, digest and digest.group(1))


def osslsigncode(*args):
    subprocess.run(["osslsigncode", *map(str, args)], check=True, capture_output=True)


def pem_signature(exe, out):
    """The signature of exe as a release keeps it: PEM, as every osslsigncode writes it alike."""
    out.unlink(missing_ok=True)  # osslsigncode writes no file that is there
    osslsigncode("extract-signature", "-pem", "-in", exe, "-out", out)


def rewrite_sums(release):
    names = sorted(str(p.relative_to(release)) for p in release.rglob("*") if p.is_file() and p.name != "SHA256SUMS")
    (release / "SHA256SUMS").write_text("".join(f"{hashlib.sha256((release / n).read_bytes()).hexdigest()}  {n}\n"
                                                for n in names))


# A program that records, for the watch below, every program it stands in for whose command line
# or environment holds the secret, then runs that program. The secret itself reaches it only
# through a file, never through the environment.
WATCH = r"""#!/bin/bash
# Bash alone: any program started here would stand behind this again.
name=${0##*/}
secret=$(<"$NORVELA_WATCH/secret")
given=false
[[ "$*" != *"$secret"* ]] || given=true
while IFS= read -r -d '' variable; do
  [[ "$variable" != *"$secret"* ]] || given=true
done </proc/$$/environ
! $given || printf '%s %s\n' "$name" "${1:-}" >>"$NORVELA_WATCH/seen"
IFS=: read -ra folders <<<"$NORVELA_WATCH_PATH"
for folder in "${folders[@]}"; do
  [ -x "$folder/$name" ] && [ ! -d "$folder/$name" ] && exec "$folder/$name" "$@"
done
echo "watch: $name not found" >&2
exit 127
"""


def unsigned_bytes(exe, scratch):
    out = pathlib.Path(scratch) / (exe.name + ".unsigned")
    out.unlink(missing_ok=True)  # osslsigncode writes no file that is there
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(exe), "-out", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


def _session(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        return int(stat[stat.rindex(")") + 2:].split()[3])
    except (OSError, ValueError, IndexError):
        return None


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pki.scratch_folder(BUILD / "release-test")
        cls.sources = copy_sources(cls.scratch / "sources")
        cls.pki = pki.Pki(cls.scratch / "pki")
        cls.ca = cls.pki.path("ca.crt")
        cls.tsa = pki.TimestampAuthority(cls.pki).start()
        # A timestamp authority under another root.
        cls.other_tsa = pki.TimestampAuthority(pki.Pki(cls.scratch / "other-pki")).start()
        cls.env = dict(os.environ, NORVELA_RELEASE_PASSWORD=cls.pki.password)
        cls.release()
        cls.unsigned = tree(cls.sources / "dist")
        cls.unsigned_programs = {name: (cls.sources / "dist" / name).read_bytes() for name in PROGRAMS}
        cls.sign_with_file = ["--sign", "--timestamp", cls.tsa.url, "--pkcs12", str(cls.pki.path("signer.p12")),
                              "--password-env", "NORVELA_RELEASE_PASSWORD", "--ca", str(cls.ca)]
        result = cls.release(*cls.sign_with_file)
        assert result.returncode == 0, result.stderr
        cls.signed = cls.scratch / "signed"
        shutil.copytree(cls.sources / "dist", cls.signed)
        # Releases by other signers of the same CA.
        cls.signed_by = {}
        for name in ("second", "revoked"):
            result = cls.release(*cls.sign_with_file[:4], str(cls.pki.path(f"{name}.p12")), *cls.sign_with_file[5:])
            assert result.returncode == 0, result.stderr
            cls.signed_by[name] = cls.scratch / f"signed-by-{name}"
            shutil.copytree(cls.sources / "dist", cls.signed_by[name])
        # Other sources: the launcher's notice and the uninstaller's question changed by one letter,
        # built and signed as a release.
        cls.other = copy_sources(cls.scratch / "other-sources")
        for path, old, new in [("launcher/main.cpp", "açılamadı", "açılamadi"),
                               ("uninstaller/main.cpp", "kaldırılsın", "kaldirilsin")]:
            text = (cls.other / path).read_text(encoding="utf-8")
            assert old in text, (path, old)
            (cls.other / path).write_text(text.replace(old, new), encoding="utf-8")
        result = cls.release(*cls.sign_with_file, sources=cls.other)
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        cls.other_tsa.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def release(cls, *args, env=None, sources=None, cwd=None):
        return subprocess.run([str((sources or cls.sources) / "tools" / "release"), *args], capture_output=True,
                              text=True, env=env or cls.env, stdin=subprocess.DEVNULL, cwd=cwd)

    def release_watched(self, *args, env, secret):
        """Runs tools/release with every program it starts by name standing behind the watch, which
        notes each whose command line or environment holds the secret; afterwards no output and
        no file of the run holds it either."""
        watch = pathlib.Path(tempfile.mkdtemp(dir=self.scratch, prefix="watch-"))
        (watch / "secret").write_text(secret)
        (watch / "watch").write_text(WATCH)
        (watch / "watch").chmod(0o755)
        shims, temporary = watch / "bin", watch / "tmp"
        shims.mkdir()
        temporary.mkdir()
        path = env.get("PATH", os.defpath)
        for folder in path.split(":"):
            for program in pathlib.Path(folder).glob("*") if os.path.isdir(folder) else ():
                if not (shims / program.name).exists():
                    (shims / program.name).symlink_to(watch / "watch")
        watched = dict(env, PATH=f"{shims}:{path}", NORVELA_WATCH=str(watch), NORVELA_WATCH_PATH=path,
                       TMPDIR=str(temporary))
        # Bash by its path: the tool's own start is not one of the programs it starts.
        result = subprocess.run(["/bin/bash", str(self.sources / "tools" / "release"), *args], capture_output=True,
                                text=True, env=watched, stdin=subprocess.DEVNULL)
        seen = (watch / "seen").read_text() if (watch / "seen").exists() else ""
        self.assertEqual(seen, "", "programs that were given the secret")
        self.assertNotIn(secret, result.stdout + result.stderr)
        # What the run writes: its build folder, dist/ and the temporary files.
        written = [self.sources / "build", self.sources / "dist", *self.sources.glob(".dist.*"), temporary]
        holding = [str(p) for folder in written for p in folder.rglob("*")
                   if p.is_file() and secret.encode() in p.read_bytes()]
        self.assertEqual(holding, [], "files that hold the secret")
        return result

    def assert_signed_release(self, dist, signer="signer"):
        for name in PROGRAMS:
            self.assertEqual(verify(dist / name, self.ca), (True, True, "SHA256"), name)
            # The signature alone is what the program gained.
            self.assertEqual(unsigned_bytes(dist / name, self.scratch), self.unsigned_programs[name])
            extracted = self.scratch / f"{name}.sig"
            pem_signature(dist / name, extracted)
            self.assertEqual((dist / "signatures" / f"{name}.sig").read_bytes(), extracted.read_bytes())
        files = ["SHA256SUMS", "toolchain.txt", *PROGRAMS, *(f"signatures/{name}.sig" for name in PROGRAMS)]
        self.assertEqual(sorted(tree(dist)), sorted(files))
        sums = [line.split("  ", 1) for line in (dist / "SHA256SUMS").read_text().splitlines()]
        self.assertEqual(sorted(name for _, name in sums), sorted(files[1:]))
        self.assertEqual(subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"], cwd=dist).returncode, 0)
        record = dict(line.split("=", 1) for line in (dist / "toolchain.txt").read_text().splitlines())
        self.assertEqual(record["signer-sha256"], self.fingerprint(signer))
        self.assertEqual(record["signer-subject"], f"CN=Norvela Test {signer}")

    def fingerprint(self, name):
        out = subprocess.run(["openssl", "x509", "-in", str(self.pki.path(f"{name}.crt")), "-noout", "-fingerprint",
                              "-sha256"], capture_output=True, text=True, check=True).stdout
        return out.split("=", 1)[1].strip().replace(":", "")

    def test_signed_with_a_key_in_a_file_or_on_a_token_verifies_with_its_timestamp(self):
        password_file = self.scratch / "password.txt"
        # A Windows line end, as osslsigncode reads it: not part of the password.
        password_file.write_bytes(self.pki.password.encode() + b"\r\n")
        token_env, key_uri, pin = self.pki.token()
        pin_file = self.scratch / "pin.txt"
        pin_file.write_text(pin)
        token = ["--sign", "--timestamp", self.tsa.url, "--pkcs11-module", pki.SOFTHSM_MODULE, "--key", key_uri,
                 "--certs", str(self.pki.path("signer.crt")), "--ca", str(self.ca)]
        cases = [
            ("file, password from a variable", self.sign_with_file, self.env, self.pki.password),
            ("file, password from a file with a Windows line end",
             [*self.sign_with_file[:-4], "--password-file", str(password_file), "--ca", str(self.ca)],
             {k: v for k, v in self.env.items() if k != "NORVELA_RELEASE_PASSWORD"}, self.pki.password),
            ("token, PIN from a variable", [*token, "--pin-env", "NORVELA_RELEASE_PIN"],
             dict(token_env, NORVELA_RELEASE_PIN=pin), pin),
            ("token, PIN from a file", [*token, "--pin-file", str(pin_file)], token_env, pin),
            # The intermediate carried by the file, only the root trusted.
            ("file with an intermediate CA", [*self.sign_with_file[:4], str(self.pki.path("chained.p12")),
                                              *self.sign_with_file[5:]], self.env, self.pki.password),
        ]
        for name, args, env, secret in cases:
            with self.subTest(name):
                stamps = self.tsa.requests
                result = self.release_watched(*args, env=env, secret=secret)
                self.assertEqual(result.returncode, 0, result.stderr)
                # One timestamp for each program, and the check of the server before the build.
                self.assertEqual(self.tsa.requests, stamps + 3)
                self.assert_signed_release(self.sources / "dist", "chained" if "intermediate" in name else "signer")

    def test_a_changed_byte_fails_verification(self):
        for name in PROGRAMS:
            with self.subTest(name):
                changed = bytearray((self.signed / name).read_bytes())
                changed[len(changed) // 3] ^= 1
                copy = self.scratch / f"changed-{name}"
                copy.write_bytes(changed)
                self.assertEqual(verify(copy, self.ca)[0], False)

    def test_verify_and_attach_against_these_sources(self):
        signer = self.fingerprint("signer")
        verified = self.release("--verify", str(self.signed), "--ca", str(self.ca), "--signer", signer,
                                "--crl", str(self.pki.path("ca.crl")))
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(f"by CN=Norvela Test signer (SHA-256 {signer})", verified.stdout)

        attached = self.release("--attach", str(self.signed), "--ca", str(self.ca))
        self.assertEqual(attached.returncode, 0, attached.stderr)
        self.assertEqual(tree(self.sources / "dist"), tree(self.signed))

    def test_a_release_that_is_not_exactly_what_it_says_is_refused_with_its_line(self):
        """Each hostile release folder, checked with --verify and put back with --attach: refused
        with one line that names what is wrong, printed without control characters, dist/ as it
        was and nothing of the run left."""
        signer = self.fingerprint("signer")
        ca = ["--ca", str(self.ca)]

        def sign(release, *how):
            """Signs release's programs again by hand (osslsigncode), its .sig files and
            SHA256SUMS made to match, so that the signature itself is what is wrong."""
            for name in PROGRAMS:
                signed = release / name
                base = release / f"{name}.base"
                if "-nest" in how:
                    signed.rename(base)
                else:
                    base.write_bytes(self.unsigned_programs[name])
                    signed.unlink()
                osslsigncode("sign", "-pkcs12", self.pki.path("signer.p12"), "-pass", self.pki.password, "-h", "sha256",
                             *how, "-in", base, "-out", signed)
                base.unlink()
                pem_signature(signed, release / "signatures" / f"{name}.sig")
            rewrite_sums(release)

        def pad(release):
            """32 zero bytes after the launcher's signature, inside its certificate table."""
            program = release / "Norvela-SQL.exe"
            pe = pefile.PE(data=program.read_bytes())
            table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
            data = bytearray(pe.__data__) + bytes(32)
            length = int.from_bytes(data[table.VirtualAddress:table.VirtualAddress + 4], "little")
            data[table.VirtualAddress:table.VirtualAddress + 4] = (length + 32).to_bytes(4, "little")
            pe = pefile.PE(data=bytes(data))
            pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size += 32
            pe.OPTIONAL_HEADER.CheckSum = 0
            pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
            program.write_bytes(pe.write())
            rewrite_sums(release)

        def edit(name, change):
            def make(release):
                path = release / name
                path.write_text(change(path.read_text()))
                if name != "SHA256SUMS":
                    rewrite_sums(release)
            return make

        def add(name, data=b"x"):
            def make(release):
                (release / name).write_bytes(data)
            return make

        def listed_as(wrong):
            return edit("SHA256SUMS", lambda text: "".join(
                line.replace("  Norvela-SQL.exe", f"  {wrong}") + "\n" for line in text.splitlines()))

        def symlink(release):
            (release / "toolchain.txt").rename(release / "toolchain.real")
            (release / "toolchain.txt").symlink_to("toolchain.real")

        def other_sources(name):
            def make(release):
                shutil.copy(self.other / "dist" / name, release / name)
                shutil.copy(self.other / "dist" / "signatures" / f"{name}.sig", release / "signatures")
                rewrite_sums(release)
            return make

        def signed_by(name):
            def make(release):
                shutil.rmtree(release)
                shutil.copytree(self.signed_by[name], release)
            return make

        def change_uninstaller(release):
            program = release / "Norvela-Kaldir.exe"
            data = bytearray(program.read_bytes())
            data[len(data) // 3] ^= 1
            pe = pefile.PE(data=bytes(data))
            pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
            program.write_bytes(pe.write())
            rewrite_sums(release)

        def untimestamped(release):
            sign(release)

        cases = [
            # (what, how the release is made from the good one, options, the line says)
            ("a manifest and a DLL beside the programs", lambda r: (add("Norvela-SQL.exe.manifest")(r),
                                                                   add("uxtheme.dll")(r)), ca, "is not part of a release"),
            ("a folder of its own", lambda r: (r / "extra").mkdir(), ca, "extra is not part of a release"),
            ("no signature file", lambda r: (r / "signatures" / "Norvela-Kaldir.exe.sig").unlink(), ca,
             "has no signatures/Norvela-Kaldir.exe.sig"),
            ("a symbolic link", symlink, ca, "toolchain.txt is a symbolic link"),
            ("a SHA256SUMS line that names more than the launcher", listed_as("x  Norvela-SQL.exe"), ca,
             "names x  Norvela-SQL.exe, which is not a file of a release"),
            ("a SHA256SUMS line that names more than the uninstaller",
             edit("SHA256SUMS", lambda t: t.replace("  Norvela-Kaldir.exe", "  Norvela-Kaldir.exe x")), ca,
             "names Norvela-Kaldir.exe x, which is not a file of a release"),
            ("a SHA256SUMS line with ../", listed_as("../Norvela-SQL.exe"), ca, "names ../Norvela-SQL.exe"),
            ("a SHA256SUMS line with an absolute name", listed_as("/tmp/Norvela-SQL.exe"), ca, "names /tmp/Norvela-SQL.exe"),
            ("a SHA256SUMS without the launcher", edit("SHA256SUMS", lambda t: "".join(
                l + "\n" for l in t.splitlines() if not l.endswith("  Norvela-SQL.exe"))), ca,
             "SHA256SUMS does not list Norvela-SQL.exe"),
            ("a SHA256SUMS without the uninstaller's signature", edit("SHA256SUMS", lambda t: "".join(
                l + "\n" for l in t.splitlines() if "Kaldir.exe.sig" not in l)), ca,
             "does not list signatures/Norvela-Kaldir.exe.sig"),
            ("a wrong SHA256SUMS line", edit("SHA256SUMS", lambda t: ("1" if t[0] == "0" else "0") + t[1:]), ca,
             "does not match its line in SHA256SUMS"),
            ("an escape sequence in toolchain.txt", edit("toolchain.txt", lambda t: t + "\x1b[2K\x1b[1Gall=well\n"),
             ca, "is not one this tool writes: ?[2K?[1Gall=well"),
            ("a changed uninstaller, its checksum made to match", change_uninstaller, ca, ("Norvela-Kaldir.exe does not verify: it was changed after it was signed",
                                       "does not fit this build of Norvela-Kaldir.exe")),
            ("the uninstaller's signature as the launcher's .sig", lambda r: (shutil.copy(
                r / "signatures" / "Norvela-Kaldir.exe.sig", r / "signatures" / "Norvela-SQL.exe.sig"),
                rewrite_sums(r)), ca, ("signatures/Norvela-SQL.exe.sig is not the signature Norvela-SQL.exe carries",
                                       "does not fit this build of Norvela-SQL.exe")),
            ("a nested signature", lambda r: sign(r, "-nest", "-ts", self.tsa.url), ca, "nested signature"),
            ("padding in the certificate table", pad, ca, ("bytes after the signature",
                                                           "does not fit this build of Norvela-SQL.exe")),
            ("signatures without a timestamp", untimestamped, ca, "no timestamp that verifies"),
            ("a launcher of other sources", other_sources("Norvela-SQL.exe"), ca,
             ("Norvela-SQL.exe, its signature removed, is not this build of the sources",
              "does not fit this build of Norvela-SQL.exe")),
            ("an uninstaller of other sources", other_sources("Norvela-Kaldir.exe"), ca,
             ("Norvela-Kaldir.exe, its signature removed, is not this build of the sources",
              "does not fit this build of Norvela-Kaldir.exe")),
            ("another signer of the same CA, with --signer", signed_by("second"), [*ca, "--signer", signer],
             "not by --signer"),
            ("a revoked signer, with --crl", signed_by("revoked"), [*ca, "--crl", str(self.pki.path("ca.crl"))],
             "its signing certificate was revoked on"),
            ("a CA the system does not trust", None, [], "not trusted"),
        ]
        download = self.scratch / "download"
        # dist/ of the sources is a good release, which no refused run may change: the folder
        # meant is the one typed.
        self.assertEqual(self.release("--attach", str(self.signed), *ca).returncode, 0)
        before = tree(self.sources / "dist")
        for what, make, options, says in cases:
            for mode in ("--verify", "--attach"):
                with self.subTest(what, mode=mode):
                    shutil.rmtree(download, ignore_errors=True)
                    download.mkdir()
                    release = download / "dist"
                    shutil.copytree(self.signed, release, symlinks=True)
                    if make:
                        make(release)
                    result = self.release(mode, "dist", *options, cwd=download)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    [line] = result.stderr.splitlines()
                    self.assertIn(says if isinstance(says, str) else says[mode == "--attach"], line)
                    self.assertIn(str(release), line)
                    self.assertIsNone(re.search(r"[\x00-\x1f\x7f]", result.stdout + line), line)
                    self.assertEqual(tree(self.sources / "dist"), before)
                    self.assertEqual([p.name for p in self.sources.glob(".dist.*")], [])

    def test_each_failure_says_what_and_where_and_leaves_dist_as_it_was(self):
        token_env, key_uri, pin = self.pki.token()
        token = ["--pkcs11-module", pki.SOFTHSM_MODULE, "--certs", str(self.pki.path("signer.crt")),
                 "--pin-env", "NORVELA_RELEASE_PIN"]
        token_env = dict(token_env, NORVELA_RELEASE_PIN=pin)
        closed = pki.closed_port_url()
        # The root and the intermediate both trusted: the signature must still carry the intermediate.
        bundle = self.scratch / "root-and-intermediate.pem"
        bundle.write_text(self.ca.read_text() + self.pki.path("intermediate.crt").read_text())
        p12 = lambda name: ["--pkcs12", str(self.pki.path(f"{name}.p12")), "--password-env", "NORVELA_RELEASE_PASSWORD"]
        cases = [
            ("wrong password", p12("signer"), dict(self.env, NORVELA_RELEASE_PASSWORD="yanlış"), self.tsa.url,
             "the password from password-env NORVELA_RELEASE_PASSWORD does not open"),
            ("password variable not set", p12("signer"), {k: v for k, v in self.env.items()
                                                          if k != "NORVELA_RELEASE_PASSWORD"}, self.tsa.url,
             "the environment variable NORVELA_RELEASE_PASSWORD"),
            ("no such PKCS#12 file", ["--pkcs12", str(self.scratch / "yok.p12"), "--password-env",
                                      "NORVELA_RELEASE_PASSWORD"], self.env, self.tsa.url, "no such PKCS#12 file"),
            ("no such token", [*token, "--key", key_uri.replace(pki.TOKEN, "no-such-token")], token_env,
             self.tsa.url, "no token on"),
            ("wrong PIN", [*token, "--key", key_uri], dict(token_env, NORVELA_RELEASE_PIN="0000"), self.tsa.url,
             "the PIN from pin-env NORVELA_RELEASE_PIN does not open the token"),
            ("expired certificate", p12("expired"), self.env, self.tsa.url, "expired on"),
            ("certificate not for code signing", p12("server"), self.env, self.tsa.url, "is not for code signing"),
            ("timestamp server that does not answer", p12("signer"), self.env, closed, "does not answer"),
            ("timestamp server under another root", p12("signer"), self.env, self.other_tsa.url,
             f"the timestamp server's certificate does not chain to --ca {self.ca}"),
            ("a chain without its intermediate, which --ca holds", [*p12("chained-alone"), "--ca", str(bundle)],
             self.env, self.tsa.url, "lacks the intermediate certificate CN=Norvela Test intermediate"),
            ("a chain without its intermediate, --ca the root alone", p12("chained-alone"), self.env, self.tsa.url,
             "through the certificates it holds: it lacks the certificate of its issuer CN=Norvela Test intermediate"),
            # Refused as arguments: nothing reaches a shell or a command line.
            ("a command in the timestamp URL", p12("signer"), self.env, "http://127.0.0.1$(touch${IFS}made)/",
             "--timestamp takes http:// or https://"),
            ("a second command after the timestamp URL", p12("signer"), self.env, f"{self.tsa.url};touch made",
             "--timestamp takes http:// or https://"),
            ("a PIN in the key URI", [*token, "--key", f"{key_uri};pin-value={pin}"], token_env, self.tsa.url,
             "the --key URI holds a PIN"),
        ]
        for name, key, env, url, says in cases:
            with self.subTest(name):
                self.assertEqual(self.release().returncode, 0)
                before = tree(self.sources / "dist")
                self.assertEqual(before, self.unsigned)
                result = self.release("--sign", "--timestamp", url, "--ca", str(self.ca), *key, env=env,
                                      cwd=self.scratch)
                line = result.stderr.splitlines()[0]
                self.assertTrue(line.startswith("tools/release: "), line)
                self.assertIn(says, line)
                # A refused argument is followed by the usage; any other failure is the one line.
                self.assertEqual(result.returncode, 2 if "takes" in says or "URI" in says else 1, result.stdout)
                if result.returncode == 1:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertNotIn(pin, result.stdout + result.stderr)
                self.assertFalse((self.scratch / "made").exists())
                self.assertEqual(tree(self.sources / "dist"), before)
                self.assertEqual(list((self.sources / "build" / "release").glob("release.*")), [])
                self.assertEqual(list(self.sources.glob(".dist.*")), [])

    def test_stopped_at_any_moment_it_leaves_a_whole_dist_and_no_work_folder(self):
        """Ctrl-C at moments through a signing (its checks, the build, each signature, the
        replacement of dist/) leaves the old dist/ or the new one, whole; and when the shell
        that holds the build folder is killed outright, its run ends with it, so that the next
        run that takes the folder is alone in it."""
        def run():
            return subprocess.Popen([str(self.sources / "tools" / "release"), *self.sign_with_file], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)

        def whole():
            """dist/ is the unsigned release it was, or a whole signed one."""
            now = tree(self.sources / "dist")
            if now == self.unsigned:
                return True
            return (sorted(now or ()) == sorted(signed) and
                    subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"], cwd=self.sources / "dist",
                                   capture_output=True).returncode == 0 and
                    all(verify(self.sources / "dist" / name, self.ca)[:2] == (True, True) for name in PROGRAMS))

        def left():
            return (list(self.sources.glob(".dist.*")) + list((self.sources / "build" / "release").glob("release.*")))

        # How long a whole signing takes here, the moments to stop it spread across that.
        self.assertEqual(self.release().returncode, 0)
        started = time.monotonic()
        run().wait(timeout=600)
        takes = time.monotonic() - started
        signed = tree(self.sources / "dist")
        for fraction in (0.05, 0.3, 0.6, 0.85, 0.95, 0.99):
            with self.subTest(stopped_at=f"{fraction:.0%}"):
                self.assertEqual(self.release().returncode, 0)
                process = run()
                time.sleep(takes * fraction)
                os.killpg(process.pid, signal.SIGINT)
                process.wait(timeout=60)
                self.assertTrue(whole(), tree(self.sources / "dist"))
                self.assertEqual(left(), [])
        with self.subTest("the holder of the build folder killed outright"):
            process = run()
            deadline = time.monotonic() + 60
            lock = self.sources / "build" / "release" / ".run.pid"
            while time.monotonic() < deadline and not (lock.exists() and lock.read_text().strip() == str(process.pid)):
                time.sleep(0.05)
            time.sleep(takes * 0.3)
            os.kill(process.pid, signal.SIGKILL)  # the shell that holds the lock, not its run
            process.wait()
            deadline = time.monotonic() + 30
            alive = lambda: [p for p in os.listdir("/proc") if p.isdigit() and
                             os.path.exists(f"/proc/{p}/stat") and
                             _session(p) == process.pid]
            while alive() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(alive(), [], "the run went on without its lock")
            self.assertTrue(whole(), tree(self.sources / "dist"))

    def test_signed_programs_do_their_job_under_wine(self):
        with self.subTest("launcher, good start"):
            directory = fresh_directory("C:\\e2e\\release\\Launcher")
            shutil.copy(self.signed / "Norvela-SQL.exe", directory)
            shutil.copy(FAKE_CORE, directory / "Norvela-SQL-Core.exe")
            run = drive("C:\\e2e\\release\\Launcher\\Norvela-SQL.exe")
            self.assertEqual((run.exit_code, run.boxes), (0, []))
            [core] = core_reports(directory, 1)
            core_path = in_directory("C:\\e2e\\release\\Launcher", "Norvela-SQL-Core.exe")
            self.assertEqual(core["command_line"], f'"{core_path}"')
        with self.subTest("launcher, failure notice"):
            directory = fresh_directory("C:\\e2e\\release\\NoCore")
            shutil.copy(self.signed / "Norvela-SQL.exe", directory)
            run = drive("C:\\e2e\\release\\NoCore\\Norvela-SQL.exe", answers=["1"])
            self.assertEqual(run.exit_code, 1)
            self.assertEqual([box["text"] for box in run.boxes], [LAUNCH_FAILED])
        with self.subTest("uninstaller, Yes"):
            install_dir = "C:\\e2e\\release\\Norvela SQL Demo"
            directory = lay_out(install_dir, user_files=[])
            shutil.copy(self.signed / "Norvela-Kaldir.exe", directory / "Norvela-Kaldir.exe")
            run = uninstall(install_dir, answers=["6", "1"])
            self.assertEqual(run.exit_code, 0)
            self.assertEqual(run.boxes, [CONFIRM_BOX, REMOVED_BOX])
            self.assertTrue(wait_gone(directory / "Norvela-Kaldir.exe"), "the signed uninstaller's file stayed")
            self.assertTrue(wait_gone(directory))


if __name__ == "__main__":
    unittest.main()
