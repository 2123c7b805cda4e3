"""tools/release on a copy of the sources: signing with a key in a file and on a token, with a
real timestamp from a local authority; the release checked, rebuilt with its signatures and
refused when it is not what it says; each failure stopped with one line and dist/ left as it
was; and the signed programs doing their job under Wine."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import pki  # noqa: E402
from test_launcher import LAUNCH_FAILED, core_reports, in_directory  # noqa: E402
from test_uninstaller import CONFIRM_BOX, REMOVED_BOX, lay_out, uninstall, wait_gone  # noqa: E402
from wine import FAKE_CORE, ROOT, drive, fresh_directory  # noqa: E402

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
    """osslsigncode's own verdict: (valid, timestamped)."""
    out = subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-TSA-CAfile", str(ca), "-in", str(exe)],
                         capture_output=True, text=True)
    text = out.stdout + out.stderr
    return (out.returncode == 0 and "\nSignature verification: ok" in text,
            "Timestamp Server Signature verification: ok" in text)


def unsigned_bytes(exe, scratch):
    out = pathlib.Path(scratch) / (exe.name + ".unsigned")
    out.unlink(missing_ok=True)  # osslsigncode writes no file that is there
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(exe), "-out", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="norvela-release-"))
        cls.sources = copy_sources(cls.scratch / "sources")
        cls.pki = pki.Pki(cls.scratch / "pki")
        cls.ca = cls.pki.path("ca.crt")
        cls.tsa = pki.TimestampAuthority(cls.pki).start()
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

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def release(cls, *args, env=None, sources=None):
        return subprocess.run([str((sources or cls.sources) / "tools" / "release"), *args], capture_output=True,
                              text=True, env=env or cls.env, stdin=subprocess.DEVNULL)

    def release_watched(self, *args, env, secret):
        """Runs tools/release in a session of its own while watching the command line of every
        process of that session for the secret."""
        seen, done = [], threading.Event()
        run = subprocess.Popen([str(self.sources / "tools" / "release"), *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, stdin=subprocess.DEVNULL,
                               start_new_session=True)

        def watch():
            while not done.is_set():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
                        # The session is the fourth field after the command's closing parenthesis.
                        if int(stat[stat.rindex(")") + 2:].split()[3]) != run.pid:
                            continue
                        cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
                    except (OSError, ValueError):
                        continue  # ended meanwhile
                    if secret.encode() in cmdline:
                        seen.append(cmdline)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            stdout, stderr = run.communicate(timeout=600)
        finally:
            done.set()
            watcher.join()
        self.assertEqual(seen, [], "the secret was on a command line")
        self.assertNotIn(secret, stdout + stderr)
        return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)

    def assert_signed_release(self, dist):
        for name in PROGRAMS:
            self.assertEqual(verify(dist / name, self.ca), (True, True), name)
            # The signature alone is what the program gained.
            self.assertEqual(unsigned_bytes(dist / name, self.scratch), self.unsigned_programs[name])
            extracted = self.scratch / f"{name}.sig"
            extracted.unlink(missing_ok=True)
            subprocess.run(["osslsigncode", "extract-signature", "-in", str(dist / name), "-out", str(extracted)],
                           check=True, capture_output=True)
            self.assertEqual((dist / "signatures" / f"{name}.sig").read_bytes(), extracted.read_bytes())
        self.assertEqual(subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=dist).returncode, 0)
        self.assertEqual(sorted(tree(dist)), sorted(["SHA256SUMS", "toolchain.txt", *PROGRAMS,
                                                     *(f"signatures/{name}.sig" for name in PROGRAMS)]))

    def test_signed_with_a_key_in_a_file_or_on_a_token_verifies_with_its_timestamp(self):
        password_file = self.scratch / "password.txt"
        password_file.write_text(self.pki.password + "\n")
        token_env, key_uri, pin = self.pki.token()
        pin_file = self.scratch / "pin.txt"
        pin_file.write_text(pin)
        token = ["--sign", "--timestamp", self.tsa.url, "--pkcs11-module", pki.SOFTHSM_MODULE, "--key", key_uri,
                 "--certs", str(self.pki.path("signer.crt")), "--ca", str(self.ca)]
        cases = [
            ("file, password from a variable", self.sign_with_file, self.env, self.pki.password),
            ("file, password from a file", [*self.sign_with_file[:-4], "--password-file", str(password_file),
                                            "--ca", str(self.ca)], self.env, self.pki.password),
            ("token, PIN from a variable", [*token, "--pin-env", "NORVELA_RELEASE_PIN"],
             dict(token_env, NORVELA_RELEASE_PIN=pin), pin),
            ("token, PIN from a file", [*token, "--pin-file", str(pin_file)], token_env, pin),
        ]
        for name, args, env, secret in cases:
            with self.subTest(name):
                stamps = self.tsa.requests
                result = self.release_watched(*args, env=env, secret=secret)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.tsa.requests, stamps + 2)  # one timestamp for each program
                self.assert_signed_release(self.sources / "dist")

    def test_a_changed_byte_fails_verification(self):
        for name in PROGRAMS:
            with self.subTest(name):
                changed = bytearray((self.signed / name).read_bytes())
                changed[len(changed) // 3] ^= 1
                copy = self.scratch / f"changed-{name}"
                copy.write_bytes(changed)
                self.assertEqual(verify(copy, self.ca)[0], False)

    def test_verify_and_attach_against_these_sources(self):
        verified = self.release("--verify", str(self.signed), "--ca", str(self.ca))
        self.assertEqual(verified.returncode, 0, verified.stderr)

        attached = self.release("--attach", str(self.signed), "--ca", str(self.ca))
        self.assertEqual(attached.returncode, 0, attached.stderr)
        self.assertEqual(tree(self.sources / "dist"), tree(self.signed))

        def rewrite_sums(release):
            subprocess.run("sha256sum Norvela-SQL.exe Norvela-Kaldir.exe toolchain.txt signatures/*.sig >SHA256SUMS",
                           shell=True, cwd=release, check=True)

        def tampered(release):
            program = release / "Norvela-SQL.exe"
            data = bytearray(program.read_bytes())
            data[len(data) // 3] ^= 1
            program.write_bytes(bytes(data))
            rewrite_sums(release)  # made to match, so that the signature is what catches it

        def other_toolchain(release):
            record = (release / "toolchain.txt").read_text().splitlines()
            record = [line.split("=")[0] + "=0.0-other" if line.startswith("g++") else line for line in record]
            (release / "toolchain.txt").write_text("\n".join(record) + "\n")
            rewrite_sums(release)

        def wrong_sum(release):
            sums = (release / "SHA256SUMS").read_text().splitlines()
            sums[0] = ("0" if sums[0][0] != "0" else "1") + sums[0][1:]
            (release / "SHA256SUMS").write_text("\n".join(sums) + "\n")

        # Other sources: the launcher's notice changed by one letter, built and signed as a release.
        other = copy_sources(self.scratch / "other-sources")
        main = other / "launcher" / "main.cpp"
        text = main.read_text(encoding="utf-8")
        self.assertIn("açılamadı", text)
        main.write_text(text.replace("açılamadı", "açılamadi"), encoding="utf-8")
        signed_other = self.release(*self.sign_with_file, sources=other)
        self.assertEqual(signed_other.returncode, 0, signed_other.stderr)

        for name, make, status, says in [
            ("a changed program", tampered, 1, "does not verify"),
            ("a wrong SHA256SUMS line", wrong_sum, 1, "SHA256SUMS does not match"),
            ("a release of other sources", None, 1, "is not this build of the sources"),
            # Recorded only: the bytes are still this toolchain's, so they match, but it is said.
            ("another toolchain recorded", other_toolchain, 0, "there: g++-mingw-w64-x86-64-posix=0.0-other"),
        ]:
            with self.subTest(name):
                release = self.scratch / name.replace(" ", "-")
                shutil.copytree(other / "dist" if make is None else self.signed, release)
                if make:
                    make(release)
                result = self.release("--verify", str(release), "--ca", str(self.ca))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stdout + result.stderr)

    def test_each_failure_says_what_and_where_and_leaves_dist_as_it_was(self):
        token_env, key_uri, pin = self.pki.token()
        token = ["--pkcs11-module", pki.SOFTHSM_MODULE, "--certs", str(self.pki.path("signer.crt")),
                 "--pin-env", "NORVELA_RELEASE_PIN"]
        token_env = dict(token_env, NORVELA_RELEASE_PIN=pin)
        closed = pki.closed_port_url()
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
        ]
        for name, key, env, url, says in cases:
            with self.subTest(name):
                self.assertEqual(self.release().returncode, 0)
                before = tree(self.sources / "dist")
                self.assertEqual(before, self.unsigned)
                result = self.release("--sign", "--timestamp", url, *key, "--ca", str(self.ca), env=env)
                self.assertEqual(result.returncode, 1, result.stdout)
                [line] = result.stderr.splitlines()
                self.assertTrue(line.startswith("tools/release: "), line)
                self.assertIn(says, line)
                self.assertEqual(tree(self.sources / "dist"), before)
                self.assertEqual(list((self.sources / "build" / "release").glob("release.*")), [])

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
