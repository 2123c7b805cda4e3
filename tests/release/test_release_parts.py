"""The release tool's parts one by one (tools/releasing): the arguments, the secret, the release
folder, the certificate table and the signed data of a program signed here, each a few bytes
changed from the real one (spoil.py), the timestamp token, the chain as Windows takes it,
revocation, the verdict, the work folders and dist/, and the rebuild in a root of the release
named."""

import contextlib
import datetime
import io
import os
import pathlib
import shutil
import subprocess
import sys
import time
import unittest
from unittest import mock

import pefile
from asn1crypto import cms, core, crl as crls, pem, x509

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parents[1] / "tools"))

import pki  # noqa: E402
import spoil  # noqa: E402
from releasing import build, cli, dist, folder, pe_table, revocation, secret, signed_data, verdict  # noqa: E402
from releasing.certificates import fingerprint, name_of  # noqa: E402
from releasing.failures import Failed, Refused, visible  # noqa: E402
from releasing.timestamp import read_token  # noqa: E402
from wine import BUILD  # noqa: E402


def sign(unsigned, out, authority, tsa, name="signer"):
    out.unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", str(authority.path(f"{name}.p12")), "-pass", authority.password,
                    "-h", "sha256", "-ts", tsa.url, "-in", str(unsigned), "-out", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


def certificate(path):
    data = pathlib.Path(path).read_bytes()
    return x509.Certificate.load(pem.unarmor(data)[2] if pem.detect(data) else data)


def der_of(path):
    """A certificate or list file's DER, PEM or not."""
    data = pathlib.Path(path).read_bytes()
    return pem.unarmor(data)[2] if pem.detect(data) else data


# osslsigncode 2.9 fetches the lists its certificates' distribution points name unless told not
# to; 2.5 does not, nor has the option.
OFFLINE = ["-ignore-crl"] if "-ignore-crl" in subprocess.run(["osslsigncode", "-h"], capture_output=True,
                                                             text=True).stdout else []


def stamp(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


class Parts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pki.scratch_folder(BUILD / "release-parts")
        cls.pki = pki.Pki(cls.scratch / "pki")
        cls.tsa = pki.TimestampAuthority(cls.pki).start()
        cls.unsigned = BUILD / "launcher" / "Norvela-SQL.exe"
        cls.signed = sign(cls.unsigned, cls.scratch / "signed.exe", cls.pki, cls.tsa)
        cls.der = cls.table(cls.signed)
        cls.work = cls.scratch / "work"
        cls.work.mkdir()
        cls.trust = cli.Trust(str(cls.pki.path("root.crt")), str(cls.pki.path("tsa-root.crt")))

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def table(cls, data):
        program = cls.scratch / "table.exe"
        program.write_bytes(data)
        return pe_table.certificate_table(str(program))

    def refusal(self, call, *args):
        """What call(*args) fails with, or None."""
        try:
            call(*args)
        except (Failed, Refused) as why:
            return str(why)
        return None

    def judge(self, program, trust=None, lists=(), recorded=None, signer=None):
        """What check_program refuses the program at path with, or None."""
        return self.refusal(verdict.check_program, str(program), recorded, trust or self.trust,
                            cli.SignerPolicy(signer), list(lists), str(self.work))

    def test_certificate_table_holds_exactly_what_a_signing_writes(self):
        data, der = self.signed, self.der
        start, size = spoil.table_of(data)
        unsigned = pefile.PE(data=data[:start], fast_load=True)
        unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[spoil.SECURITY].VirtualAddress = 0
        unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[spoil.SECURITY].Size = 0
        past_the_end = pefile.PE(data=data, fast_load=True)
        past_the_end.OPTIONAL_HEADER.DATA_DIRECTORY[spoil.SECURITY].Size = size + 64
        wrong_sum = bytearray(data)
        checksum_field = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.get_file_offset() + 64
        wrong_sum[checksum_field] ^= 1
        cases = [
            ("as signed", data, None),
            ("not signed", unsigned.write(), "it is not signed"),
            ("a directory past the file's end", past_the_end.write(), "does not end the file"),
            ("bytes after the table", data + b"\0" * 8, "does not end the file"),
            ("the table four bytes off an eight-byte boundary", spoil.with_table(data, spoil.entry(der), start + 4),
             "not where Windows looks for it"),
            ("a second WIN_CERTIFICATE", spoil.with_table(data, spoil.entry(der) + spoil.entry(der)),
             "holds more than one entry"),
            ("revision 1.0", spoil.with_table(data, spoil.entry(der, revision=0x0100)), "does not begin with a PKCS#7"),
            ("type X.509", spoil.with_table(data, spoil.entry(der, kind=1)), "does not begin with a PKCS#7"),
            ("a length short of the table", spoil.with_table(data, spoil.entry(der, length=len(der))),
             "holds more than one entry"),
            ("eight zero bytes of padding more",
             spoil.with_table(data, spoil.entry(der, padding=b"\0" * (-len(der) % 8 + 8))), "bytes after the signature"),
            ("a signature whose length runs past the table",
             spoil.with_table(data, spoil.entry(der[:1] + b"\x83\x7f\xff\xff" + der[4:])), "not well formed"),
            ("alignment bytes that are not zero",
             spoil.with_table(data, spoil.entry(der, padding=b"\1" * (-len(der) % 8 or 8))), "bytes after the signature"),
            ("the checksum field one off", bytes(wrong_sum), "checksum field is not the file's checksum"),
            ("a table of 2 MB", spoil.with_table(data, spoil.entry(der, padding=bytes(2 << 20))), "is no signature"),
            ("not a Windows program", b"\x7fELF" + data[4:], "not a Windows program"),
        ]
        for what, program, says in cases:
            with self.subTest(what):
                if says is None:
                    self.assertEqual(self.table(program), der)
                else:
                    self.assertIn(says, self.refusal(self.table, program) or "(accepted)")

    def test_checksum_is_the_one_windows_computes_for_any_length(self):
        # pefile's own reckoning, over whole files, against the tool's, a piece at a time.
        for what, data in [("signed", self.signed), ("one byte more", self.signed + b"\x01"),
                           ("three bytes more", self.signed + b"\xff\xfe\xfd"),
                           ("pieces of every size", self.signed * 9 + b"\x07")]:
            with self.subTest(what):
                path = self.scratch / "sum.exe"
                path.write_bytes(data)
                pe = pefile.PE(data=data, fast_load=True)
                with open(path, "rb") as file:
                    self.assertEqual(pe_table.checksum(file, pe.OPTIONAL_HEADER.get_file_offset() + 64),
                                     pe.generate_checksum())

    def test_a_program_of_3_gb_is_read_in_bounded_memory(self):
        """The signed program with 3 GB of zeros before its certificate table (a sparse file, its
        checksum made to match): the table is found, under a limit of 400 MB."""
        big = self.scratch / "big.exe"
        start, _ = spoil.table_of(self.signed)
        head, table = self.signed[:start], self.signed[start:]
        moved = 3 << 30
        pe = pefile.PE(data=head + table, fast_load=True)
        pe.OPTIONAL_HEADER.DATA_DIRECTORY[spoil.SECURITY].VirtualAddress = moved
        small = pe.write()
        # Zeros add nothing to the sum of words: the checksum of the small file, for the length of the big one.
        pe = pefile.PE(data=small, fast_load=True)
        pe.OPTIONAL_HEADER.CheckSum = (pe.generate_checksum() - len(small) + moved + len(table)) & 0xFFFFFFFF
        small = pe.write()
        with open(big, "wb") as out:
            out.write(small[:start])
            out.seek(moved)
            out.write(table)
        self.addCleanup(big.unlink)
        limited = subprocess.run(
            [sys.executable, "-c", "import resource, sys; resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20));"
             f"sys.path.insert(0, {str(HERE.parents[1] / 'tools')!r}); from releasing import pe_table, folder;"
             f"print(len(pe_table.certificate_table({str(big)!r})), folder.sha256_of({str(big)!r})[:8])"],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(limited.returncode, 0, limited.stderr[-2000:])
        self.assertEqual(int(limited.stdout.split()[0]), len(self.der))

    def test_signed_data_holds_nothing_a_signing_does_not_write(self):
        der = self.der
        tsa_certificate = certificate(self.pki.path("tsa.crt"))
        token = cms.ContentInfo.load(der)["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
        nested = cms.ContentInfo.load(der)
        second = certificate(self.pki.path("second.crt"))

        def second_signer(content, signer):
            content["signer_infos"] = cms.SignerInfos([signer, signer.copy()])

        def names_the_ca(content, signer):
            authority = [c.chosen for c in content["certificates"] if c.chosen.ca][0]
            signer["sid"] = cms.SignerIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber(
                {"issuer": authority.issuer, "serial_number": authority.serial_number})})

        def with_crl(content, signer):
            content["crls"] = cms.RevocationInfoChoices([crls.CertificateList.load(der_of(self.pki.path("ca.crl")))])

        def long_form_length(encoded):
            # The outer length written in five bytes where DER takes three: the same value.
            assert encoded[1] == 0x82
            return encoded[:1] + b"\x84\0\0" + encoded[2:]

        cases = [
            ("as signed", der, None),
            ("a signed attribute a signing does not write",
             spoil.changed(der, spoil.add_signed("1.2.3.4", core.OctetString(b"x"))),
             "carries a signed attribute 1.2.3.4 that a signing does not write"),
            ("an unsigned attribute of 2 KB",
             spoil.changed(der, spoil.add_unsigned("1.2.3.4", core.OctetString(b"\xab" * 2048))),
             "carries an unsigned attribute 1.2.3.4 that a signing does not write"),
            ("a second timestamp", spoil.changed(der, spoil.add_unsigned(signed_data.TIMESTAMP, token)),
             f"carries an unsigned attribute {signed_data.TIMESTAMP} that a signing does not write"),
            ("a nested signature", spoil.changed(der, spoil.add_unsigned(signed_data.NESTED_SIGNATURE, nested)),
             "nested signature"),
            ("another certificate", spoil.changed(der, spoil.certificates(lambda c, *_: c + [second])),
             "not of its signer's chain: CN=Norvela Test second"),
            ("the timestamp authority's certificate",
             spoil.changed(der, spoil.certificates(lambda c, *_: c + [tsa_certificate])),
             "not of its signer's chain: CN=Norvela Test tsa"),
            ("a certificate twice", spoil.changed(der, spoil.certificates(lambda c, *_: c + [c[0]])), "twice"),
            ("the signer's certificate not carried", spoil.changed(der, spoil.certificates(
                lambda c, *_: [x for x in c if x.chosen.ca])), "does not carry its signer's certificate"),
            ("two signers", spoil.changed(der, second_signer), "has 2 signers, not one"),
            ("the SignerInfo naming the CA carried", spoil.changed(der, names_the_ca),
             "not of its signer's chain: CN=Norvela Test signer"),
            ("a revocation list", spoil.changed(der, with_crl), "carries revocation lists"),
            ("a length not in DER's form", long_form_length(der), "not in the one encoding"),
        ]
        for what, signature, says in cases:
            with self.subTest(what):
                if says is None:
                    found = signed_data.signed_data(signature)
                    self.assertEqual(name_of(found.leaf), "CN=Norvela Test signer")
                    self.assertEqual([name_of(c) for c in found.carried], ["CN=Norvela Test Code Signing CA"])
                    self.assertLess(abs(found.stamp.time - datetime.datetime.now(datetime.timezone.utc)),
                                    datetime.timedelta(hours=1))
                else:
                    self.assertIn(says, self.refusal(signed_data.signed_data, signature) or "(accepted)")

    def test_a_timestamp_is_taken_as_conforming_authorities_write_it(self):
        """The token is the authority's: its chain, a certificate twice and its root are taken,
        what no authority writes is refused."""
        token = lambda der: cms.ContentInfo.load(der)["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
        own = token(self.der)
        extra = lambda *names: spoil.in_token(lambda content: content.__setitem__("certificates", cms.CertificateSet(
            list(content["certificates"]) + [certificate(self.pki.path(f"{n}.crt")) for n in names])))
        cases = [
            ("as the authority gave it", None),
            ("its own certificate twice", extra("tsa")),
            ("its CA twice and its root", extra("tsa-ca", "tsa-root")),
            ("a certificate not of its chain", extra("second"), "not of its authority's chain: CN=Norvela Test second"),
            ("a revocation list", spoil.in_token(lambda content: content.__setitem__("crls", cms.RevocationInfoChoices(
                [crls.CertificateList.load(der_of(self.pki.path("tsa-ca.crl")))]))), "revocation lists"),
        ]
        for what, change, *says in cases:
            with self.subTest(what):
                der = spoil.changed(self.der, change) if change else self.der
                if says:
                    self.assertIn(says[0], self.refusal(signed_data.signed_data, der) or "(accepted)")
                else:
                    self.assertEqual(read_token(token(der)).time, read_token(own).time)
                    self.assertIsNone(self.refusal(signed_data.signed_data, der))

    def test_every_byte_added_to_a_signed_program_is_refused_before_osslsigncode_judges_it(self):
        # osslsigncode itself takes a signature with an unsigned attribute or a certificate more.
        for what, der in [
            ("an unsigned attribute",
             spoil.changed(self.der, spoil.add_unsigned("1.2.3.4", core.OctetString(b"x" * 2048)))),
            ("another certificate", spoil.changed(self.der, spoil.certificates(
                lambda c, *_: c + [certificate(self.pki.path("second.crt"))]))),
        ]:
            with self.subTest(what):
                program = self.scratch / "added.exe"
                program.write_bytes(spoil.with_table(self.signed, spoil.entry(der)))
                accepted = subprocess.run(["osslsigncode", "verify", *OFFLINE, "-CAfile", str(self.pki.path("trust.pem")),
                                           "-TSA-CAfile", str(self.pki.path("trust.pem")), "-in", str(program)],
                                          capture_output=True)
                self.assertEqual(accepted.returncode, 0, "osslsigncode no longer takes it: this test shows nothing")
                self.assertRegex(self.judge(program) or "", r"^its signature carries ")

    def test_a_signature_is_put_on_as_a_signing_puts_it(self):
        out = self.scratch / "attached.exe"
        pe_table.attach(str(self.unsigned), self.der, str(out))
        self.assertEqual(out.read_bytes(), self.signed)
        self.assertIn("is signed already", self.refusal(pe_table.attach, str(out), self.der, str(out) + ".2") or "")

    def test_arguments(self):
        fingerprint_ = "ab" * 32
        trust = lambda options: options.trust  # noqa: E731
        cases = [
            (["--verify", "r", "--signer", fingerprint_], lambda o: (o.mode, o.folder, o.signer.fingerprint),
             ("verify", "/here/r", "AB" * 32)),
            (["--verify", "r", "--signer", ":".join(["5d"] * 32)], lambda o: o.signer.fingerprint, "5D" * 32),
            (["--verify", "r", "--crl", "a", "--crl", "/b"], lambda o: trust(o).crls, ("/here/a", "/b")),
            (["--debian", "13"], lambda o: (o.mode, o.debian), ("build", "13")),
            (["--verify", "r", "--ca", "a", "--ca", "b"], lambda o: trust(o).ca, "/here/b"),
            (["--verify", "r", "--tsa-ca", "t"], lambda o: (trust(o).ca_file, trust(o).tsa_file),
             (cli.SYSTEM_CAS, "/here/t")),
            (["--sign", "--timestamp", "https://h:8443/ts", "--pkcs12", "k", "--password-env", "X"],
             lambda o: (o.mode, o.key.pkcs12, str(o.secret)), ("sign", "/here/k", "password-env X")),
            (["--verify", "r", "--signer", "ab"], "--signer takes a SHA-256 fingerprint"),
            (["--debian", "12", "--debian", "13"], "--debian given twice"),
            (["--verify", "r", "--verify", "r"], "--verify given twice"),
            (["--verify", "r", "--attach", "s"], "one of --sign, --attach and --verify"),
            (["--verify"], "--verify needs a value"),
            (["--bogus"], "unknown argument --bogus"),
            (["--debian", "11"], "--debian takes 12 or 13"),
            (["--verify", "r", "--debian", "12"], "--debian goes with a release that is made"),
            (["--ca", "x"], "--ca and --tsa-ca go with"),
            (["--sign", "--timestamp", "http://h/", "--pkcs12", "k", "--password-env", "1X"], "not a variable name"),
            (["--sign", "--timestamp", "http://h:0/", "--pkcs12", "k", "--password-env", "X"], "--timestamp takes"),
            (["--sign", "--timestamp", "http://h/$(x)", "--pkcs12", "k", "--password-env", "X"], "--timestamp takes"),
            (["--sign", "--timestamp", "http://h/", "--pkcs12", "k", "--password-env", "X", "--pin-file", "p"],
             "one password or PIN"),
            (["--sign", "--timestamp", "http://h/", "--pkcs11-module", "m", "--key", "pkcs11:a;pin-value=1", "--certs",
              "c", "--pin-env", "P"], "the --key URI holds a PIN"),
        ]
        for arguments, *expected in cases:
            with self.subTest(" ".join(arguments)):
                if len(expected) == 1:
                    self.assertIn(expected[0], self.refusal(cli.parse, arguments, "/here") or "(accepted)")
                else:
                    read, value = expected
                    self.assertEqual(read(cli.parse(arguments, "/here")), value)

    def test_the_front_refuses_a_slip_before_the_tool_is_there(self):
        """The front's own check of the arguments, for a machine without Debian's Python: it
        knows the usage's options and which take a value, as the tool does."""
        front = HERE.parents[1] / "tools" / "release"
        script = front.read_text()
        start = script.index("if [ ! -x /usr/bin/python3 ]")
        check = script[:start] + "if true" + script[script.index("; then\n", start):]
        stub = self.scratch / "front"
        (stub / "releasing").mkdir(parents=True, exist_ok=True)
        shutil.copy(front.parent / "releasing" / "usage.txt", stub / "releasing")
        (stub / "release").write_text(check)
        (stub / "deps").write_text("#!/bin/sh\necho installs >&2\n")
        (stub / "deps").chmod(0o755)
        # What the tool, once installed, is started with.
        (stub / "releasing" / "__main__.py").write_text("import sys\nprint(repr(sys.argv[1:]))\n")
        handed = ["--verify", "r", "--crl", "c", "--signer", "x y", "--ca", "--tsa-ca"]
        for arguments, status, says in [(["--verify", "r", "--bogus"], 2, "unknown argument --bogus"),
                                        (["--sign", "--timestamp"], 2, "--timestamp needs a value"),
                                        (["--help"], 0, "usage: tools/release"),
                                        (handed, 0, f"installs\n{handed!r}\n")]:
            with self.subTest(" ".join(arguments)):
                ran = subprocess.run(["bash", str(stub / "release"), *arguments], capture_output=True, text=True)
                self.assertEqual(ran.returncode, status, ran.stderr)
                self.assertIn(says, ran.stderr + ran.stdout)
        self.assertIn(cli.USAGE, subprocess.run(["bash", str(stub / "release"), "-h"], capture_output=True,
                                               text=True).stdout)

    def test_secret_is_read_once_and_leaves_the_environment(self):
        environ = {"NORVELA_SECRET": "gizli", "OTHER": "1"}
        self.assertEqual(secret.take_secret(cli.SecretSource("pin", "env", "NORVELA_SECRET"), environ), b"gizli")
        self.assertEqual(environ, {"OTHER": "1"})
        for content, expected in [(b"gizli\r\n", b"gizli"), (b"gizli\n\n", b"gizli"), (b"gizli", b"gizli"),
                                  (b"iki\nsatir\n", "more than one line"), (b"iki\rsatir", "more than one line"),
                                  (b"gi\0zli", "holds a NUL byte"), (b"x" * 4097, "longer than 4096 bytes")]:
            with self.subTest(content=content[:20]):
                path = self.scratch / "secret.txt"
                path.write_bytes(content)
                source = cli.SecretSource("password", "file", str(path))
                if isinstance(expected, str):
                    self.assertIn(expected, self.refusal(secret.take_secret, source, {}) or "")
                else:
                    self.assertEqual(secret.take_secret(source, {}), expected)
        self.assertIn("is not set", self.refusal(secret.take_secret, cli.SecretSource("pin", "env", "NONE"), {}) or "")
        reading = secret.secret_pipe(b"gizli", end_with_newline=True)
        with os.fdopen(reading, "rb") as pipe:
            self.assertEqual(pipe.read(), b"gizli\n")

    def test_the_line_to_run_as_root_keeps_the_secrets_variable(self):
        line = cli.as_root_line(["--debian", "13", "--sign", "--password-env", "NORVELA_PW"], "NORVELA_PW")
        self.assertIn("sudo --preserve-env=NORVELA_PW tools/release --debian 13 --sign --password-env NORVELA_PW", line)
        self.assertIn("su -c 'tools/release --debian 13", line)

    def test_control_characters_are_shown_escaped(self):
        for text, shown in [("a\x1b[2Kb", "a?[2Kb"), ("a\x7fb", "a?b"), ("a\u009bb", "a?b"), ("a\x85b", "a?b"),
                            ("çalışma\tx", "çalışma?x"), (os.fsdecode(b"a\xffb"), "a?b")]:
            with self.subTest(text=text):
                self.assertEqual(visible(text), shown)

    def fake_release(self):
        """A folder of a release's files (the programs' bytes are not looked at here)."""
        fake = pathlib.Path(self.scratch / "fake")
        shutil.rmtree(fake, ignore_errors=True)
        (fake / "signatures").mkdir(parents=True)
        for name in folder.PROGRAMS:
            (fake / name).write_bytes(name.encode())
            (fake / "signatures" / f"{name}.sig").write_bytes(b"sig " + name.encode())
        (fake / "toolchain.txt").write_text("".join(f"{key}=1\n" for key in folder.BUILD_KEYS) +
                                            "osslsigncode=2.9\nsigner-sha256=" + "A" * 64 + "\nsigner-subject=CN=x\n")
        spoil.rewrite_sums(fake)
        return fake

    def test_release_folder_is_exactly_a_release(self):
        def edit(name, change):
            def make(release):
                path = release / name
                path.write_text(change(path.read_text()))
                if name != "SHA256SUMS":
                    spoil.rewrite_sums(release)
            return make

        def first_line(change):
            return edit("SHA256SUMS", lambda text: change(text.splitlines()[0]) + "\n" + "".join(
                line + "\n" for line in text.splitlines()[1:]))

        cases = [
            ("as written", lambda release: None, None),
            ("with the commit of its sources", edit("toolchain.txt", lambda text: text + "source-commit=" + "a" * 40 +
                                                    "\n"), None),
            ("text before a hash", first_line(lambda line: "x" + line), "line 1 is not \"HASH  NAME\""),
            ("a line that does not parse", edit("SHA256SUMS", lambda text: text + "not a line\n"),
             "is not \"HASH  NAME\""),
            ("a blank line", edit("SHA256SUMS", lambda text: text + "\n"), "is not \"HASH  NAME\""),
            ("a name listed twice", edit("SHA256SUMS", lambda text: text + text.splitlines()[0] + "\n"), "twice"),
            ("blanks between hash and name", first_line(lambda line: line.replace("  ", "   ", 1)),
             "which is not a file of a release"),
            ("a Windows line end", first_line(lambda line: line + "\r"), "which is not a file of a release"),
            ("an upper-case hash", first_line(lambda line: line[:64].upper() + line[64:]), "is not \"HASH  NAME\""),
            ("a file more under signatures/", lambda release: (release / "signatures" / "more.sig").write_text("x"),
             "signatures/more.sig is not part of a release"),
            ("a toolchain.txt key the tool never writes", edit("toolchain.txt", lambda text: text + "compiler=x\n"),
             "line 8 is not one this tool writes: compiler=x"),
            ("a toolchain.txt key twice", edit("toolchain.txt", lambda text: text + "debian=12\n"),
             "names debian twice"),
            ("a toolchain.txt without the signer", edit("toolchain.txt", lambda text: text.replace(
                "signer-subject=CN=x\n", "")), "does not name signer-subject"),
            ("a lower-case fingerprint in toolchain.txt", edit("toolchain.txt", lambda text: text.replace(
                "A" * 64, "a" * 64)), "names no SHA-256 fingerprint"),
            ("a source commit that is no commit", edit("toolchain.txt", lambda text: text + "source-commit=HEAD\n"),
             "names no commit"),
            ("a C1 control in toolchain.txt", edit("toolchain.txt", lambda text: text + "debian=\u009b2K\n"),
             "is not one this tool writes"),
        ]
        for what, make, says in cases:
            with self.subTest(what):
                release = self.fake_release()
                make(release)
                if says is None:
                    self.assertEqual(folder.check_folder(str(release))["signer-sha256"], "A" * 64)
                else:
                    self.assertIn(says, self.refusal(folder.check_folder, str(release)) or "(accepted)")

    def test_the_verdict_says_what_was_checked_and_against_what(self):
        judged = verdict.check_program(str(self.scratch / "signed.exe"), None, self.trust, cli.SignerPolicy(), [],
                                       str(self.work))
        leaf = judged.leaf
        late = verdict.Judged(leaf, b"", ("the --crl list /l.crl of CN=x was to be replaced by then",))
        plain = verdict.summary("r", [judged], cli.Trust(), cli.SignerPolicy(), None)
        insisted = verdict.summary("r", [judged, late], cli.Trust("/ca.crt", None, ("/l.crl",)),
                                   cli.SignerPolicy("A" * 64), "c" * 40)
        self.assertIn("Trusted: the system's CAs", plain)
        self.assertIn("only shown", plain)
        self.assertIn("Revocation: not checked", plain)
        self.assertIn("the release names no commit", plain)
        self.assertIn("Trusted: --ca /ca.crt", insisted)
        self.assertIn("insisted on (--signer)", insisted)
        self.assertIn("against --crl /l.crl", insisted)
        self.assertIn("but the --crl list /l.crl of CN=x was to be replaced", insisted)
        self.assertIn(f"release of commit {'c' * 40}", insisted)
        for text in (plain, insisted):
            self.assertIn("revocation as it checks it online", text)
            self.assertIn(f"by CN=Norvela Test signer (SHA-256 {fingerprint(leaf)})", text)

    def test_signer_recorded_is_insisted_on_without_signer(self):
        program = self.scratch / "signed.exe"
        self.assertIn("not by the signer toolchain.txt names", self.judge(program, recorded="B" * 64) or "(accepted)")
        self.assertIn("not by --signer", self.judge(program, signer="B" * 64) or "(accepted)")
        self.assertIsNone(self.judge(program, recorded=fingerprint(certificate(self.pki.path("signer.crt")))))

    def own_pki(self, name, brief, extensions, signers):
        """A PKI of the test's own, with a certificate BRIEF that expires seconds after it signs;
        returns (the PKI, the program each of BRIEF and signers signed, the trust in its roots,
        when BRIEF expires)."""
        own = pki.Pki(self.scratch / name)
        tsa = pki.TimestampAuthority(own).start()
        self.addCleanup(tsa.stop)
        now = datetime.datetime.now(datetime.timezone.utc)
        expires = now + datetime.timedelta(seconds=6)
        own.issue(brief, extensions, start=stamp(now - datetime.timedelta(hours=1)), end=stamp(expires))
        programs = {signer: self.scratch / f"{name}-{signer}.exe" for signer in (brief, *signers)}
        for signer, program in programs.items():
            sign(self.unsigned, program, own, tsa, signer)
        return own, programs, cli.Trust(str(own.path("root.crt")), str(own.path("tsa-root.crt"))), expires

    @staticmethod
    def after(moment):
        while datetime.datetime.now(datetime.timezone.utc) < moment + datetime.timedelta(seconds=1):
            time.sleep(0.5)

    def test_the_chain_as_windows_takes_it(self):
        """Each program signed by osslsigncode as a careless signer might, judged by the chain to
        the trusted root: the uses every certificate of it allows, lifetime signing, the trust
        for the signer and for the timestamp told apart."""
        own, programs, both, expires = self.own_pki("uses", "lifetime", "lifetime_signing", ("under-tls-ca", "ecdsa"))
        self.after(expires)
        now = datetime.datetime.now(datetime.timezone.utc)
        cases = [
            ("an ECDSA signer under the code-signing CA", programs["ecdsa"], both, None),
            ("a code-signing leaf under a CA for TLS only", programs["under-tls-ca"], both,
             "the CA certificate CN=Norvela Test TLS CA of its chain allows only Client Authentication, Server "
             "Authentication, not Code Signing"),
            ("lifetime signing, expired since its timestamp", programs["lifetime"], both,
             "its signing certificate is for lifetime signing and expired on"),
            ("--ca and --tsa-ca swapped", programs["ecdsa"],
             cli.Trust(str(own.path("tsa-root.crt")), str(own.path("root.crt"))), "its certificate is not trusted"),
            ("--tsa-ca not given", programs["ecdsa"], cli.Trust(str(own.path("root.crt"))),
             "no timestamp that verifies; --tsa-ca FILE"),
        ]
        for what, program, trust, says in cases:
            with self.subTest(what):
                if says is None:
                    self.assertIsNone(self.judge(program, trust))
                else:
                    self.assertIn(says, self.judge(program, trust) or "(accepted)")
        with self.subTest("a timestamp dated 20 days after this machine's clock"):
            with mock.patch.object(verdict, "now", return_value=now - datetime.timedelta(days=20)):
                self.assertIn("its timestamp is dated", self.judge(programs["ecdsa"], both) or "(accepted)")

    def test_revocation_over_the_whole_chain_that_more_lists_cannot_weaken(self):
        own, programs, trust, expires = self.own_pki("revoking", "brief", "code_signing", ("signer", "second"))
        now = signed_at = datetime.datetime.now(datetime.timezone.utc)
        # Lists of the CA: one made before anything is revoked, valid then; a later one revoking
        # the signer; one made after the signing and already past its next update; a delta.
        clean = own.revocation_list("ca", "clean.crl", made=stamp(now - datetime.timedelta(minutes=5)))
        time.sleep(1.1)
        stale = own.revocation_list("ca", "stale.crl", made=stamp(signed_at + datetime.timedelta(seconds=1)),
                                    next_update=stamp(signed_at + datetime.timedelta(seconds=2)))
        revoking = own.revoke("signer")
        delta = own.revocation_list("ca", "delta.crl", delta=True)
        root_list = own.path("root.crl")
        # A root that has revoked the CA, in a PKI of its own.
        other = pki.Pki(self.scratch / "revoked-ca")
        other_tsa = pki.TimestampAuthority(other).start()
        self.addCleanup(other_tsa.stop)
        under_revoked_ca = sign(self.unsigned, self.scratch / "under-revoked-ca.exe", other, other_tsa) and \
            self.scratch / "under-revoked-ca.exe"
        other_root_list = other.revoke("ca", issuer="root")
        # A list in the CA's name, signed by another key.
        forged = self.scratch / "forged.crl"
        shutil.copy(other.path("ca.crl"), forged)
        self.after(expires)
        other_trust = cli.Trust(str(other.path("root.crt")), str(other.path("tsa-root.crt")))

        def check(program, lists, trust=trust):
            return self.judge(program, trust, revocation.read_lists([str(p) for p in lists]))

        cases = [
            ("the root's list and the CA's", programs["second"], [root_list, clean], None),
            ("a signer expired since its timestamp", programs["brief"], [root_list, clean], None),
            ("the revoking list", programs["signer"], [root_list, revoking], "its signing certificate was revoked on"),
            ("the revoking list beside an older one that does not revoke", programs["signer"],
             [root_list, clean, revoking], "its signing certificate was revoked on"),
            ("the same, the older list last", programs["signer"], [revoking, root_list, clean],
             "its signing certificate was revoked on"),
            ("a revoked signer, the root's list missing", programs["signer"], [revoking],
             "its signing certificate was revoked on"),
            ("the root's list missing", programs["second"], [clean], "no --crl list is of CN=Norvela Test Root CA"),
            ("the CA's list missing", programs["second"], [root_list], "no --crl list is of CN=Norvela Test Code Signing"),
            ("a delta list", programs["second"], [root_list, clean, delta], "is a delta list"),
            ("a list made after the signing, past its next update", programs["second"], [root_list, stale],
             None, "was to be replaced by"),
            ("a list of a CA not of its chain", programs["second"], [root_list, clean, own.path("tls-ca.crl")],
             "is of CN=Norvela Test TLS CA, which is no CA of its signer's chain"),
            ("a list in its CA's name by another key", programs["second"], [root_list, forged],
             "is not signed by CN=Norvela Test Code Signing CA"),
            ("a revoked CA", under_revoked_ca, [other_root_list, other.path("ca.crl")],
             "the CA certificate CN=Norvela Test Code Signing CA of its chain was revoked on", other_trust),
        ]
        for what, program, lists, says, *more in cases:
            with self.subTest(what):
                note = more[0] if more and isinstance(more[0], str) else None
                chosen_trust = next((m for m in more if isinstance(m, cli.Trust)), trust)
                if says is None:
                    judged = verdict.check_program(str(program), None, chosen_trust, cli.SignerPolicy(),
                                                   revocation.read_lists([str(p) for p in lists]), str(self.work))
                    notes = " ".join(judged.notes)
                    self.assertIn(note, notes) if note else self.assertEqual(notes, "")
                else:
                    self.assertIn(says, check(program, lists, chosen_trust) or "(accepted)")
        # The date named is the revoking list's own entry's.
        serial = certificate(own.path("signer.crt")).serial_number
        [entry] = [e for e in crls.CertificateList.load(der_of(revoking))["tbs_cert_list"]["revoked_certificates"]
                   if e["user_certificate"].native == serial]
        date = entry["revocation_date"].native.strftime("%b %d %H:%M:%S %Y GMT")
        self.assertIn(f"revoked on {date}", check(programs["signer"], [clean, revoking, root_list]) or "")

    def test_work_folders_of_the_tool_alone_go_and_dist_takes_the_umask(self):
        root = self.scratch / "checkout"
        shutil.rmtree(root, ignore_errors=True)
        (root / "build" / "release").mkdir(parents=True)
        mine = root / ".dist.mine"
        mine.mkdir()
        named_alike = root / (dist.STAGED_PREFIX + "user")
        named_alike.mkdir()
        left = dist.work_folder(str(root), dist.STAGED_PREFIX)
        left_work = dist.work_folder(str(root / "build" / "release"), dist.WORK_PREFIX)
        dist.clear_left_work(str(root))
        self.assertEqual(sorted(p.name for p in root.iterdir()), sorted([".dist.mine", named_alike.name, "build"]))
        self.assertFalse(os.path.exists(left_work))
        self.assertFalse(os.path.exists(left))
        for umask in (0o022, 0o027):
            with self.subTest(umask=oct(umask)):
                previous = os.umask(umask)
                try:
                    staged = dist.work_folder(str(root), dist.STAGED_PREFIX)
                finally:
                    os.umask(previous)
                pathlib.Path(staged, "x").write_text("x")
                dist.into_dist(staged, str(root))
                self.assertEqual((root / "dist").stat().st_mode & 0o777, 0o777 & ~umask)
                self.assertEqual(os.listdir(root / "dist"), ["x"])
        with self.subTest("a swap that fails"):
            staged = dist.work_folder(str(root), dist.STAGED_PREFIX)
            libc = mock.Mock()
            libc.renameat2.return_value = -1
            with mock.patch("ctypes.CDLL", return_value=libc), mock.patch("ctypes.get_errno", return_value=16):
                self.assertIn("could not be replaced: Device or resource busy",
                              self.refusal(dist.into_dist, staged, str(root)) or "(swapped)")
            self.assertEqual(os.listdir(root / "dist"), ["x"])
            # Still the tool's own: the run's end, or the next run, deletes it.
            dist.clear_left_work(str(root))
            self.assertFalse(os.path.exists(staged))

    def test_a_release_named_is_built_in_a_root_of_that_release(self):
        """The one seam, the run in a root: what it brings back becomes dist/ (unsigned, as
        --debian makes it) or the rebuild that --verify compares."""
        made = []

        def in_root(version, target):
            made.append(version)
            pathlib.Path(target).mkdir()
            for name in folder.PROGRAMS:
                pathlib.Path(target, name).write_bytes(b"built in " + version.encode())
            folder.write_toolchain(target, [f"debian={version}", *build.toolchain()[1:]])

        checkout = self.scratch / "checkout-built"
        shutil.rmtree(checkout, ignore_errors=True)
        (checkout / "build" / "release").mkdir(parents=True)
        self.addCleanup(os.chdir, os.getcwd())
        with mock.patch.object(build, "run_in_root", in_root), mock.patch("os.geteuid", return_value=0), \
                mock.patch.object(build, "ROOT", str(checkout)), \
                mock.patch.object(build, "RELEASE_BUILD", str(checkout / "build" / "release")):
            from releasing import __main__ as tool
            with contextlib.redirect_stdout(io.StringIO()):
                tool.held_run(cli.parse(["--debian", "13"], "/"), None)
            self.assertEqual(sorted(os.listdir(checkout / "dist")), sorted([*folder.PROGRAMS, "SHA256SUMS",
                                                                            "toolchain.txt"]))
            self.assertEqual((checkout / "dist" / "Norvela-SQL.exe").read_bytes(), b"built in 13")
            self.assertEqual(subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"],
                                            cwd=checkout / "dist").returncode, 0)
            record = dict(zip(folder.BUILD_KEYS, ["12" if build.toolchain()[0] == "debian=13" else "13", "1", "2",
                                                  "3"]))
            rebuilt = self.scratch / "rebuilt"
            shutil.rmtree(rebuilt, ignore_errors=True)
            rebuilt.mkdir()
            with contextlib.redirect_stdout(io.StringIO()):
                build.rebuild_for("r", record, str(rebuilt))
            self.assertEqual((rebuilt / "Norvela-SQL.exe").read_bytes(), b"built in " + record["debian"].encode())
        self.assertEqual(made, ["13", record["debian"]])
        self.assertEqual([p.name for p in checkout.glob(".dist.*")], [])


if __name__ == "__main__":
    unittest.main()
