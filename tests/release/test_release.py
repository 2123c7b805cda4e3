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

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import pki  # noqa: E402
import spoil  # noqa: E402
from test_launcher import LAUNCH_FAILED, core_reports, in_directory  # noqa: E402
from test_uninstaller import CONFIRM_BOX, REMOVED_BOX, lay_out, uninstall, wait_gone  # noqa: E402
from wine import BUILD, FAKE_CORE, ROOT, drive, fresh_directory  # noqa: E402

PROGRAMS = ["Norvela-SQL.exe", "Norvela-Kaldir.exe"]
# osslsigncode 2.9 fetches the lists its certificates' distribution points name unless told not
# to (nothing answers the test PKI's); 2.5 does not, nor has the option.
OFFLINE = ["-ignore-crl"] if "-ignore-crl" in subprocess.run(["osslsigncode", "-h"], capture_output=True,
                                                             text=True).stdout else []


def copy_sources(to):
    """A checkout of these sources as they are, committed: a signed release names its commit."""
    shutil.copytree(ROOT, to, ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__", ".explore"))
    git(to, "init", "-q")
    commit(to)
    return pathlib.Path(to)


def git(where, *args):
    return subprocess.run(["git", "-C", str(where), "-c", "user.name=Norvela Test", "-c", "user.email=test@invalid",
                           *args], check=True, capture_output=True, text=True).stdout.strip()


def commit(where):
    git(where, "add", "-A")
    git(where, "commit", "-q", "--allow-empty", "-m", "the sources")
    return git(where, "rev-parse", "HEAD")


def tree(folder):
    """Every file under folder with its bytes' hash, or None when there is no folder."""
    folder = pathlib.Path(folder)
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def verify(exe, ca, tsa_ca):
    """osslsigncode's own verdict: (valid, timestamped, digest algorithm)."""
    out = subprocess.run(["osslsigncode", "verify", *OFFLINE, "-CAfile", str(ca), "-TSA-CAfile", str(tsa_ca),
                          "-in", str(exe)], capture_output=True, text=True)
    text = out.stdout + out.stderr
    digest = re.search(r"^Message digest algorithm *: *(\S+)", text, re.M)
    return (out.returncode == 0 and "\nSignature verification: ok" in text,
            "Timestamp Server Signature verification: ok" in text, digest and digest.group(1))


# A program that records, for the watch below, every program it stands in for whose command line,
# environment or inherited pipes hold the secret, then runs that program. The secret itself reaches it only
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
# Outside the held run (what the hold itself starts: tools/deps and the watcher, and all they
# start), every pipe it inherits, but one its arguments name as its own (/dev/fd/N, fd:N): what a
# descriptor left open would hand it. Inside the run, pipes are its own (make's jobserver).
if [ "${NORVELA_HOLDS:-}" != "$NORVELA_WATCH_HELD" ]; then
  own=" "
  for argument in "$@"; do
    [[ ! "$argument" =~ ^(/dev/fd/|fd:)([0-9]+)$ ]] || own+="${BASH_REMATCH[2]} "
  done
  for descriptor in /proc/$$/fd/*; do
    number=${descriptor##*/}
    [[ "$number" != [012] && "$own" != *" $number "* && -p "$descriptor" ]] || continue
    data=
    IFS= read -r -t 0.2 -d '' -u "$number" data 2>/dev/null || true
    [[ -z "$data" || "$data" != *"$secret"* ]] || given=true
  done
fi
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
        cls.commit = git(cls.sources, "rev-parse", "HEAD")
        cls.pki = pki.Pki(cls.scratch / "pki")
        cls.root, cls.tsa_root = cls.pki.path("root.crt"), cls.pki.path("tsa-root.crt")
        # Both roots, each for its own: the signer's and the timestamp authority's.
        cls.trust = ["--ca", str(cls.root), "--tsa-ca", str(cls.tsa_root)]
        cls.tsa = pki.TimestampAuthority(cls.pki).start()
        # Authorities whose replies carry their own certificate twice, or their root too; and one
        # under another root.
        cls.tsa_twice = pki.TimestampAuthority(cls.pki, carries=("tsa", "tsa-ca")).start()
        cls.tsa_with_root = pki.TimestampAuthority(cls.pki, carries=("tsa-ca", "tsa-root")).start()
        cls.other_tsa = pki.TimestampAuthority(pki.Pki(cls.scratch / "other-pki")).start()
        cls.env = dict(os.environ, NORVELA_RELEASE_PASSWORD=cls.pki.password)
        cls.release()
        cls.unsigned = tree(cls.sources / "dist")
        cls.unsigned_programs = {name: (cls.sources / "dist" / name).read_bytes() for name in PROGRAMS}
        cls.sign_with_file = ["--sign", "--timestamp", cls.tsa.url, "--pkcs12", str(cls.pki.path("signer.p12")),
                              "--password-env", "NORVELA_RELEASE_PASSWORD", *cls.trust]
        cls.signed = cls.signed_release("signed", cls.sign_with_file)
        # Releases by other signers of the same CA.
        cls.signed_by = {name: cls.signed_release(f"signed-by-{name}", cls.sign_with(name))
                         for name in ("second", "revoked")}
        # Other sources: the launcher's notice and the uninstaller's question changed by one letter,
        # built and signed as a release.
        cls.other = copy_sources(cls.scratch / "other-sources")
        for path, old, new in [("launcher/main.cpp", "açılamadı", "açılamadi"),
                               ("uninstaller/main.cpp", "kaldırılsın", "kaldirilsin")]:
            text = (cls.other / path).read_text(encoding="utf-8")
            assert old in text, (path, old)
            (cls.other / path).write_text(text.replace(old, new), encoding="utf-8")
        cls.other_commit = commit(cls.other)
        result = cls.release(*cls.sign_with_file, sources=cls.other)
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        for authority in (cls.tsa, cls.tsa_twice, cls.tsa_with_root, cls.other_tsa):
            authority.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def sign_with(cls, name):
        return [*cls.sign_with_file[:4], str(cls.pki.path(f"{name}.p12")), *cls.sign_with_file[5:]]

    @classmethod
    def signed_release(cls, name, arguments):
        result = cls.release(*arguments)
        assert result.returncode == 0, result.stderr
        kept = cls.scratch / name
        shutil.copytree(cls.sources / "dist", kept)
        return kept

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
                       NORVELA_WATCH_HELD=str(self.sources / "build" / "release"), TMPDIR=str(temporary))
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
            self.assertEqual(verify(dist / name, self.root, self.tsa_root), (True, True, "SHA256"), name)
            # The signature alone is what the program gained.
            self.assertEqual(unsigned_bytes(dist / name, self.scratch), self.unsigned_programs[name])
            extracted = self.scratch / f"{name}.sig"
            spoil.pem_signature(dist / name, extracted)
            self.assertEqual((dist / "signatures" / f"{name}.sig").read_bytes(), extracted.read_bytes())
        files = ["SHA256SUMS", "toolchain.txt", *PROGRAMS, *(f"signatures/{name}.sig" for name in PROGRAMS)]
        self.assertEqual(sorted(tree(dist)), sorted(files))
        sums = [line.split("  ", 1) for line in (dist / "SHA256SUMS").read_text().splitlines()]
        self.assertEqual(sorted(name for _, name in sums), sorted(files[1:]))
        self.assertEqual(subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"], cwd=dist).returncode, 0)
        record = dict(line.split("=", 1) for line in (dist / "toolchain.txt").read_text().splitlines())
        self.assertEqual(record["signer-sha256"], self.fingerprint(signer))
        self.assertEqual(record["signer-subject"], f"CN=Norvela Test {signer}")
        self.assertEqual(record["source-commit"], self.commit)

    def fingerprint(self, name):
        out = subprocess.run(["openssl", "x509", "-in", str(self.pki.path(f"{name}.crt")), "-noout", "-fingerprint",
                              "-sha256"], capture_output=True, text=True, check=True).stdout
        return out.split("=", 1)[1].strip().replace(":", "")

    def test_each_road_of_signing_gives_a_release_that_verifies_with_its_timestamp(self):
        """A key in a file or on a token, of each kind a CA issues, timestamped by authorities
        that answer as real ones do; the chain to the root that no signature carries."""
        password_file = self.scratch / "password.txt"
        # A Windows line end, as osslsigncode reads it: not part of the password.
        password_file.write_bytes(self.pki.password.encode() + b"\r\n")
        token_env, key_uri, pin = self.pki.token()
        pin_file = self.scratch / "pin.txt"
        pin_file.write_text(pin)
        token = ["--sign", "--timestamp", self.tsa.url, "--pkcs11-module", pki.SOFTHSM_MODULE, "--key", key_uri,
                 "--certs", str(self.pki.path("signer-chain.pem")), *self.trust]
        without_password = {k: v for k, v in self.env.items() if k != "NORVELA_RELEASE_PASSWORD"}
        with_timestamps = lambda url: [*self.sign_with_file[:2], url, *self.sign_with_file[3:]]  # noqa: E731
        cases = [
            # (what, arguments, environment, the secret, the signer, the authority asked)
            ("file, password from a variable", self.sign_with_file, self.env, self.pki.password, "signer", self.tsa),
            ("file, password from a file with a Windows line end",
             [*self.sign_with_file[:5], "--password-file", str(password_file), *self.trust], without_password,
             self.pki.password, "signer", self.tsa),
            ("token, PIN from a variable", [*token, "--pin-env", "NORVELA_RELEASE_PIN"],
             dict(token_env, NORVELA_RELEASE_PIN=pin), pin, "signer", self.tsa),
            ("token, PIN from a file", [*token, "--pin-file", str(pin_file)], token_env, pin, "signer", self.tsa),
            ("an ECDSA key", self.sign_with("ecdsa"), self.env, self.pki.password, "ecdsa", self.tsa),
            ("a PKCS#12 file in the legacy encryption", self.sign_with("signer-legacy"), self.env, self.pki.password,
             "signer", self.tsa),
            ("an authority whose replies carry its certificate twice", with_timestamps(self.tsa_twice.url), self.env,
             self.pki.password, "signer", self.tsa_twice),
            ("an authority whose replies carry its root", with_timestamps(self.tsa_with_root.url), self.env,
             self.pki.password, "signer", self.tsa_with_root),
        ]
        for name, args, env, secret, signer, authority in cases:
            with self.subTest(name):
                stamps = authority.requests
                result = self.release_watched(*args, env=env, secret=secret)
                self.assertEqual(result.returncode, 0, result.stderr)
                # One timestamp for each program, and the check of the server before the build.
                self.assertEqual(authority.requests, stamps + 3)
                self.assert_signed_release(self.sources / "dist", signer)

    def test_a_changed_byte_fails_verification(self):
        for name in PROGRAMS:
            with self.subTest(name):
                copy = self.scratch / f"changed-{name}"
                shutil.copy(self.signed / name, copy)
                spoil.flip_byte(copy)
                self.assertEqual(verify(copy, self.root, self.tsa_root)[0], False)

    def test_verify_and_attach_against_these_sources(self):
        signer = self.fingerprint("signer")
        lists = [argument for path in self.pki.lists() for argument in ("--crl", str(path))]
        verified = self.release("--verify", str(self.signed), *self.trust, "--signer", signer, *lists)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(f"a signed release of commit {self.commit}", verified.stdout)
        self.assertIn(f"by CN=Norvela Test signer (SHA-256 {signer})", verified.stdout)
        self.assertIn("the newest list of each CA deciding", verified.stdout)

        attached = self.release("--attach", str(self.signed), *self.trust)
        self.assertEqual(attached.returncode, 0, attached.stderr)
        self.assertIn(f"of commit {self.commit}, signed by CN=Norvela Test signer", attached.stdout)
        self.assertEqual(tree(self.sources / "dist"), tree(self.signed))

    def test_a_release_that_is_not_exactly_what_it_says_is_refused_with_its_line(self):
        """Each hostile release folder, checked with --verify and put back with --attach (which
        checks as --verify does): refused with one line that names what is wrong, printed without control characters, dist/ as it
        was and nothing of the run left."""
        signer = self.fingerprint("signer")
        trust = self.trust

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
                spoil.osslsigncode("sign", "-pkcs12", self.pki.path("signer.p12"), "-pass", self.pki.password,
                                   "-h", "sha256", *how, "-in", base, "-out", signed)
                base.unlink()
                spoil.pem_signature(signed, release / "signatures" / f"{name}.sig")
            spoil.rewrite_sums(release)

        def edit(name, change):
            def make(release):
                path = release / name
                path.write_text(change(path.read_text()))
                if name != "SHA256SUMS":
                    spoil.rewrite_sums(release)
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
                spoil.rewrite_sums(release)
            return make

        def signed_by(name):
            def make(release):
                shutil.rmtree(release)
                shutil.copytree(self.signed_by[name], release)
            return make

        def changed_uninstaller(release):
            spoil.flip_byte(release / "Norvela-Kaldir.exe")
            spoil.rewrite_sums(release)

        def padded(release):
            spoil.pad(release / "Norvela-SQL.exe")
            spoil.rewrite_sums(release)

        lists = [argument for path in self.pki.lists() for argument in ("--crl", str(path))]
        cases = [
            # (what, how the release is made from the good one, options, the line says)
            ("a manifest and a DLL beside the programs", lambda r: (add("Norvela-SQL.exe.manifest")(r),
                                                                   add("uxtheme.dll")(r)), trust, "is not part of a release"),
            ("a folder of its own", lambda r: (r / "extra").mkdir(), trust, "extra is not part of a release"),
            ("no signature file", lambda r: (r / "signatures" / "Norvela-Kaldir.exe.sig").unlink(), trust,
             "has no signatures/Norvela-Kaldir.exe.sig"),
            ("a symbolic link", symlink, trust, "toolchain.txt is a symbolic link"),
            ("a SHA256SUMS line that names more than the launcher", listed_as("x  Norvela-SQL.exe"), trust,
             "names x  Norvela-SQL.exe, which is not a file of a release"),
            ("a SHA256SUMS line that names more than the uninstaller",
             edit("SHA256SUMS", lambda t: t.replace("  Norvela-Kaldir.exe", "  Norvela-Kaldir.exe x")), trust,
             "names Norvela-Kaldir.exe x, which is not a file of a release"),
            ("a SHA256SUMS line with ../", listed_as("../Norvela-SQL.exe"), trust, "names ../Norvela-SQL.exe"),
            ("a SHA256SUMS line with an absolute name", listed_as("/tmp/Norvela-SQL.exe"), trust,
             "names /tmp/Norvela-SQL.exe"),
            ("a SHA256SUMS without the launcher", edit("SHA256SUMS", lambda t: "".join(
                l + "\n" for l in t.splitlines() if not l.endswith("  Norvela-SQL.exe"))), trust,
             "SHA256SUMS does not list Norvela-SQL.exe"),
            ("a SHA256SUMS without the uninstaller's signature", edit("SHA256SUMS", lambda t: "".join(
                l + "\n" for l in t.splitlines() if "Kaldir.exe.sig" not in l)), trust,
             "does not list signatures/Norvela-Kaldir.exe.sig"),
            ("a wrong SHA256SUMS line", edit("SHA256SUMS", lambda t: ("1" if t[0] == "0" else "0") + t[1:]), trust,
             "does not match its line in SHA256SUMS"),
            ("an escape sequence in toolchain.txt", edit("toolchain.txt", lambda t: t + "\x1b[2K\x1b[1Gall=well\n"),
             trust, "is not one this tool writes: ?[2K?[1Gall=well"),
            ("a release of another commit", edit("toolchain.txt", lambda t: t.replace(self.commit, "0" * 40)), trust,
             f"was built from commit {'0' * 40}, and this checkout is at {self.commit}: check that commit out first"),
            ("a changed uninstaller, its checksum made to match", changed_uninstaller, trust,
             "Norvela-Kaldir.exe does not verify: it was changed after it was signed"),
            ("the uninstaller's signature as the launcher's .sig", lambda r: (shutil.copy(
                r / "signatures" / "Norvela-Kaldir.exe.sig", r / "signatures" / "Norvela-SQL.exe.sig"),
                spoil.rewrite_sums(r)), trust, "signatures/Norvela-SQL.exe.sig is not the signature Norvela-SQL.exe "
                                               "carries"),
            ("a nested signature", lambda r: sign(r, "-nest", "-ts", self.tsa.url), trust, "nested signature"),
            ("padding in the certificate table", padded, trust, "bytes after the signature"),
            ("signatures without a timestamp", sign, trust, "no timestamp that verifies"),
            ("a launcher of other sources", other_sources("Norvela-SQL.exe"), trust,
             "Norvela-SQL.exe, its signature removed, is not this build of the sources"),
            ("an uninstaller of other sources", other_sources("Norvela-Kaldir.exe"), trust,
             "Norvela-Kaldir.exe, its signature removed, is not this build of the sources"),
            ("another signer of the same CA, with --signer", signed_by("second"), [*trust, "--signer", signer],
             "not by --signer"),
            ("a revoked signer, with the lists of the root and the CA", signed_by("revoked"), [*trust, *lists],
             "its signing certificate was revoked on"),
            ("a revoked signer, with the CA's list alone", signed_by("revoked"),
             [*trust, "--crl", str(self.pki.path("ca.crl"))], "its signing certificate was revoked on"),
            ("the lists without the root's", None, [*trust, "--crl", str(self.pki.path("ca.crl"))],
             "no --crl list is of CN=Norvela Test Root CA"),
            ("a CA the system does not trust", None, [], "not trusted"),
            ("--ca and --tsa-ca swapped", None, ["--ca", str(self.tsa_root), "--tsa-ca", str(self.root)],
             "its certificate is not trusted"),
            ("the timestamp authority's root not given", None, ["--ca", str(self.root)],
             "no timestamp that verifies; --tsa-ca FILE names"),
        ]
        download = self.scratch / "download"
        # dist/ of the sources is a good release, which no refused run may change: the folder
        # meant is the one typed.
        self.assertEqual(self.release("--attach", str(self.signed), *trust).returncode, 0)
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
                    self.assertIn(says, line)
                    self.assertIn(str(release), line)
                    self.assertIsNone(re.search(r"[\x00-\x1f\x7f]", result.stdout + line), line)
                    self.assertEqual(tree(self.sources / "dist"), before)
                    self.assertEqual([p.name for p in self.sources.glob(".dist.*")], [])

    def test_each_failure_says_what_and_where_before_the_build_and_leaves_dist_as_it_was(self):
        token_env, key_uri, pin = self.pki.token()
        token = ["--pkcs11-module", pki.SOFTHSM_MODULE, "--certs", str(self.pki.path("signer-chain.pem")),
                 "--pin-env", "NORVELA_RELEASE_PIN"]
        token_env = dict(token_env, NORVELA_RELEASE_PIN=pin)
        closed = pki.closed_port_url()
        # The root and the CA both trusted: the signature must still carry the CA.
        bundle = self.scratch / "root-and-ca.pem"
        bundle.write_text(self.root.read_text() + self.pki.path("ca.crt").read_text())
        p12 = lambda name: ["--pkcs12", str(self.pki.path(f"{name}.p12")), "--password-env", "NORVELA_RELEASE_PASSWORD"]
        changed = self.sources / "README.md"
        second_chain = self.scratch / "second-chain.pem"
        second_chain.write_text(self.pki.path("second.crt").read_text() + self.pki.path("ca.crt").read_text())
        cases = [
            # (what, the key's options, environment, timestamp URL, the line says, more options)
            ("wrong password", p12("signer"), dict(self.env, NORVELA_RELEASE_PASSWORD="yanlış"), self.tsa.url,
             "the password from password-env NORVELA_RELEASE_PASSWORD does not open"),
            ("password variable not set", p12("signer"), {k: v for k, v in self.env.items()
                                                          if k != "NORVELA_RELEASE_PASSWORD"}, self.tsa.url,
             "the environment variable NORVELA_RELEASE_PASSWORD"),
            ("no such PKCS#12 file", ["--pkcs12", str(self.scratch / "yok.p12"), "--password-env",
                                      "NORVELA_RELEASE_PASSWORD"], self.env, self.tsa.url, "no such PKCS#12 file"),
            ("no such token", [*token, "--key", key_uri.replace(pki.TOKEN, "no-such-token")], token_env,
             self.tsa.url, "no token on"),
            ("no such key on the token", [*token, "--key", key_uri.replace(pki.KEY_LABEL, "no-such-key")], token_env,
             self.tsa.url, "holds no key"),
            ("wrong PIN", [*token, "--key", key_uri], dict(token_env, NORVELA_RELEASE_PIN="0000"), self.tsa.url,
             "the PIN from pin-env NORVELA_RELEASE_PIN does not open the token"),
            ("a token key that is not the certificate's",
             [*token[:2], "--certs", str(second_chain), *token[4:], "--key", key_uri], token_env,
             self.tsa.url, f"is not the key of the certificate in {second_chain} (CN=Norvela Test second)"),
            ("expired certificate", p12("expired"), self.env, self.tsa.url, "expired on"),
            ("certificate not for code signing", p12("server"), self.env, self.tsa.url,
             "is not for Code Signing"),
            ("a certificate under a CA for TLS only", p12("under-tls-ca"), self.env, self.tsa.url,
             "of its chain allows only Client Authentication, Server Authentication, not Code Signing"),
            ("timestamp server that does not answer", p12("signer"), self.env, closed, "does not answer"),
            ("timestamp server under another root", p12("signer"), self.env, self.other_tsa.url,
             f"the timestamp server's certificate does not chain to --tsa-ca {self.tsa_root}"),
            ("a chain without its CA, which --ca holds", p12("signer-alone"), self.env, self.tsa.url,
             "lacks the intermediate certificate CN=Norvela Test Code Signing CA", ["--ca", str(bundle)]),
            ("a chain without its CA, --ca the root alone", p12("signer-alone"), self.env, self.tsa.url,
             "through the certificates it holds: it lacks the certificate of its issuer CN=Norvela Test Code "
             "Signing CA"),
            ("a tracked file changed since the commit", p12("signer"), self.env, self.tsa.url,
             "this checkout's tracked files differ from its commit", [], changed),
            # Refused as arguments: nothing reaches a shell or a command line.
            ("a command in the timestamp URL", p12("signer"), self.env, "http://127.0.0.1$(touch${IFS}made)/",
             "--timestamp takes http:// or https://"),
            ("a second command after the timestamp URL", p12("signer"), self.env, f"{self.tsa.url};touch made",
             "--timestamp takes http:// or https://"),
            ("a PIN in the key URI", [*token, "--key", f"{key_uri};pin-value={pin}"], token_env, self.tsa.url,
             "the --key URI holds a PIN"),
        ]
        for name, key, env, url, says, *more in cases:
            with self.subTest(name):
                options = more[0] if more else []
                before = tree(self.sources / "dist")
                if len(more) > 1:
                    was = more[1].read_bytes()
                    more[1].write_bytes(was + b"\n")
                    self.addCleanup(more[1].write_bytes, was)
                # Each failure comes before the build: the launcher's source changed, its program in
                # the build folder is not built anew.
                built = self.sources / "build" / "release" / "launcher" / "Norvela-SQL.exe"
                was_built = built.stat().st_mtime_ns
                os.utime(self.sources / "launcher" / "main.cpp")
                result = self.release("--sign", "--timestamp", url, *self.trust, *key, *options, env=env,
                                      cwd=self.scratch)
                if len(more) > 1:
                    more[1].write_bytes(was)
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
                self.assertEqual(built.stat().st_mtime_ns, was_built, "built")
                self.assertEqual(list((self.sources / "build" / "release").glob("norvela-release-work.*")), [])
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
                    all(verify(self.sources / "dist" / name, self.root, self.tsa_root)[:2] == (True, True)
                        for name in PROGRAMS))

        def left():
            return (list(self.sources.glob(".dist.*")) +
                    list((self.sources / "build" / "release").glob("norvela-release-work.*")))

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
