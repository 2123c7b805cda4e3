"""tools/release's parts one by one (tools/release.py): the arguments, the secret, the release
folder, the certificate table and the signed data of a program signed here, each a few bytes
changed from the real one, the chain, timestamp and revocation, the verdict, the work folders
and dist/, and the rebuild in a root of the release named."""

import datetime
import os
import pathlib
import shutil
import struct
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
import release  # noqa: E402
from wine import BUILD  # noqa: E402

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def sign(unsigned, out, authority, tsa, name="signer"):
    out.unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", str(authority.path(f"{name}.p12")), "-pass", authority.password,
                    "-h", "sha256", "-ts", tsa.url, "-in", str(unsigned), "-out", str(out)], check=True,
                   capture_output=True)
    return out.read_bytes()


def table_of(data):
    """(offset, size) of a program's certificate table."""
    directory = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return directory.VirtualAddress, directory.Size


def with_table(data, table, checksum=True):
    """The program in data with its certificate table replaced by table, the directory and the
    checksum made to match (unless checksum is False)."""
    start, _ = table_of(data)
    pe = pefile.PE(data=data[:start] + table, fast_load=True)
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
    """der, its SignedData changed by change(content, signer) and encoded anew."""
    info = cms.ContentInfo.load(der)
    change(info["content"], info["content"]["signer_infos"][0])
    # What was changed is encoded anew, the rest as it was (asn1crypto re-encodes a nested
    # signature without end when asked to encode everything anew).
    return info.dump()


def add_unsigned(kind, value):
    def change(content, signer):
        attributes = list(signer["unsigned_attrs"] or [])
        attributes.append(cms.CMSAttribute({"type": kind, "values": [value]}))
        signer["unsigned_attrs"] = cms.CMSAttributes(attributes)
    return change


def certificates(change_list):
    def change(content, signer):
        content["certificates"] = cms.CertificateSet(change_list(list(content["certificates"]), content, signer))
    return change


class Parts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pki.scratch_folder(BUILD / "release-parts")
        cls.pki = pki.Pki(cls.scratch / "pki")
        cls.tsa = pki.TimestampAuthority(cls.pki).start()
        cls.unsigned = BUILD / "launcher" / "Norvela-SQL.exe"
        cls.signed = sign(cls.unsigned, cls.scratch / "signed.exe", cls.pki, cls.tsa)
        cls.chained = sign(cls.unsigned, cls.scratch / "chained.exe", cls.pki, cls.tsa, "chained")
        cls.der = release.certificate_table(cls.signed)
        cls.chained_der = release.certificate_table(cls.chained)
        cls.work = cls.scratch / "work"
        cls.work.mkdir()

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def options(self, **more):
        return {"mode": "verify", "crl": [], "ca": str(self.pki.path("ca.crt")), **more}

    def refusal(self, call, *args):
        """What call(*args) fails with, or None."""
        try:
            call(*args)
        except (release.Failed, release.Refused) as why:
            return str(why)
        return None

    def test_certificate_table_holds_exactly_what_a_signing_writes(self):
        data, der = self.signed, self.der
        start, size = table_of(data)
        unsigned = pefile.PE(data=data[:start], fast_load=True)
        unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].VirtualAddress = 0
        unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size = 0
        past_the_end = pefile.PE(data=data, fast_load=True)
        past_the_end.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size = size + 64
        wrong_sum = bytearray(data)
        checksum_field = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.get_file_offset() + 64
        wrong_sum[checksum_field] ^= 1
        two_entries = entry(der) + entry(der)
        cases = [
            ("as signed", data, None),
            ("not signed", unsigned.write(), "it is not signed"),
            ("a directory past the file's end", past_the_end.write(), "does not end the file"),
            ("bytes after the table", data + b"\0" * 8, "does not end the file"),
            ("a second WIN_CERTIFICATE", with_table(data, two_entries), "holds more than one entry"),
            ("revision 1.0", with_table(data, entry(der, revision=0x0100)), "does not begin with a PKCS#7"),
            ("type X.509", with_table(data, entry(der, kind=1)), "does not begin with a PKCS#7"),
            ("a length short of the table", with_table(data, entry(der, length=len(der))),
             "holds more than one entry"),
            ("eight zero bytes of padding more", with_table(data, entry(der, padding=b"\0" * (-len(der) % 8 + 8))),
             "bytes after the signature"),
            ("alignment bytes that are not zero", with_table(data, entry(der, padding=b"\1" * (-len(der) % 8 or 8))),
             "bytes after the signature"),
            ("the checksum field one off", bytes(wrong_sum), "checksum field is not the file's checksum"),
            ("not a Windows program", b"\x7fELF" + data[4:], "not a Windows program"),
        ]
        for what, program, says in cases:
            with self.subTest(what):
                if says is None:
                    self.assertEqual(release.certificate_table(program), der)
                else:
                    self.assertIn(says, self.refusal(release.certificate_table, program) or "(accepted)")

    def test_signed_data_holds_nothing_a_signing_does_not_write(self):
        der = self.der
        leaf_of = lambda content, signer: release.signer_of(signer, release.carried_certificates(content))
        tsa_certificate = x509.Certificate.load(_der_of(self.pki.path("tsa.crt")))
        token = cms.ContentInfo.load(der)["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
        nested = cms.ContentInfo.load(der)

        def second_signer(content, signer):
            content["signer_infos"] = cms.SignerInfos([signer, signer.copy()])

        def names_the_root(content, signer):
            root = [c.chosen for c in content["certificates"] if c.chosen.self_issued][0]
            signer["sid"] = cms.SignerIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber(
                {"issuer": root.issuer, "serial_number": root.serial_number})})

        def with_crl(content, signer):
            content["crls"] = cms.RevocationInfoChoices([crls.CertificateList.load(_der_of(self.pki.path("ca.crl")))])

        def token_with(change):
            def make(content, signer):
                stamp = cms.ContentInfo.load(signer["unsigned_attrs"][0]["values"][0].dump())
                change(stamp["content"])
                signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute(
                    {"type": release.TIMESTAMP, "values": [cms.ContentInfo.load(stamp.dump())]})])
            return make

        def long_form_length(encoded):
            # The outer length written in five bytes where DER takes three: the same value.
            assert encoded[1] == 0x82
            return encoded[:1] + b"\x84\0\0" + encoded[2:]

        cases = [
            ("as signed", der, None),
            ("an unsigned attribute of 2 KB", changed(der, add_unsigned("1.2.3.4", core.OctetString(b"\xab" * 2048))),
             "carries an unsigned attribute 1.2.3.4 that a signing does not write"),
            ("a second timestamp", changed(der, add_unsigned(release.TIMESTAMP, token)),
             f"carries an unsigned attribute {release.TIMESTAMP} that a signing does not write"),
            ("a nested signature", changed(der, add_unsigned(release.NESTED_SIGNATURE, nested)), "nested signature"),
            ("another certificate", changed(der, certificates(lambda c, *_: c + [x509.Certificate.load(
                _der_of(self.pki.path("second.crt")))])), "not of its signer's chain: CN=Norvela Test second"),
            ("the timestamp authority's certificate", changed(der, certificates(
                lambda c, *_: c + [tsa_certificate])), "not of its signer's chain: CN=Norvela Test tsa"),
            ("a certificate twice", changed(der, certificates(lambda c, *_: c + [c[0]])), "twice"),
            ("the signer's certificate not carried", changed(der, certificates(
                lambda c, content, signer: [x for x in c if x.chosen.dump() != leaf_of(content, signer).dump()])),
             "does not carry its signer's certificate"),
            ("two signers", changed(der, second_signer), "has 2 signers, not one"),
            ("the SignerInfo naming another carried certificate", changed(der, names_the_root),
             "not of its signer's chain: CN=Norvela Test signer"),
            ("a revocation list", changed(der, with_crl), "carries revocation lists"),
            ("a timestamp with another certificate", changed(der, token_with(lambda content: content.__setitem__(
                "certificates", cms.CertificateSet(list(content["certificates"]) + [x509.Certificate.load(
                    _der_of(self.pki.path("second.crt")))])))), "timestamp with a certificate not of its authority"),
            ("a length not in DER's form", long_form_length(der), "not in the one encoding"),
            ("an intermediate carried", self.chained_der, None),
        ]
        for what, signature, says in cases:
            with self.subTest(what):
                if says is None:
                    leaf, chain, stamp = release.signed_data(signature)
                    self.assertFalse(leaf.ca)
                    self.assertLess(abs(stamp - datetime.datetime.now(datetime.timezone.utc)),
                                    datetime.timedelta(hours=1))
                else:
                    self.assertIn(says, self.refusal(release.signed_data, signature) or "(accepted)")

    def test_every_byte_added_to_a_signed_program_is_refused_before_osslsigncode_judges_it(self):
        # osslsigncode itself takes a signature with an unsigned attribute or a certificate more.
        for what, der in [
            ("an unsigned attribute", changed(self.der, add_unsigned("1.2.3.4", core.OctetString(b"x" * 2048)))),
            ("another certificate", changed(self.der, certificates(lambda c, *_: c + [x509.Certificate.load(
                _der_of(self.pki.path("second.crt")))]))),
        ]:
            with self.subTest(what):
                program = self.scratch / "added.exe"
                program.write_bytes(with_table(self.signed, entry(der)))
                accepted = subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.pki.path("ca.crt")),
                                           "-in", str(program)], capture_output=True)
                self.assertEqual(accepted.returncode, 0, "osslsigncode no longer takes it: this test shows nothing")
                self.assertRegex(self.refusal(release.check_program, str(program), None, self.options(), [], None,
                                              str(self.work)) or "", r"^its signature carries ")

    def test_arguments(self):
        fingerprint = "ab" * 32
        cases = [
            (["--verify", "r", "--signer", fingerprint], {"mode": "verify", "dir": "/here/r", "signer": "AB" * 32}),
            (["--verify", "r", "--signer", ":".join(["5d"] * 32)], {"signer": "5D" * 32}),
            (["--verify", "r", "--crl", "a", "--crl", "/b"], {"crl": ["/here/a", "/b"]}),
            (["--debian", "13"], {"mode": "build", "debian": "13"}),
            (["--verify", "r", "--signer", "ab"], "--signer takes a SHA-256 fingerprint"),
            (["--verify", "r", "--ca", "a", "--ca", "b"], {"ca": "/here/b"}),
            (["--debian", "12", "--debian", "13"], "--debian given twice"),
            (["--verify", "r", "--attach", "s"], "one of --sign, --attach and --verify"),
            (["--verify"], "--verify needs a value"),
            (["--bogus"], "unknown argument --bogus"),
            (["--debian", "11"], "--debian takes 12 or 13"),
            (["--verify", "r", "--debian", "12"], "--debian goes with a release that is made"),
            (["--ca", "x"], "--ca and --tsa-ca go with"),
            (["--sign", "--timestamp", "http://h/", "--pkcs12", "k", "--password-env", "1X"], "not a variable name"),
            (["--sign", "--timestamp", "http://h:0/", "--pkcs12", "k", "--password-env", "X"], "--timestamp takes"),
            (["--sign", "--timestamp", "http://h/$(x)", "--pkcs12", "k", "--password-env", "X"], "--timestamp takes"),
            (["--sign", "--timestamp", "https://h:8443/ts", "--pkcs12", "k", "--password-env", "X"],
             {"mode": "sign", "pkcs12": "/here/k", "secret": ("password-env", "X")}),
            (["--sign", "--timestamp", "http://h/", "--pkcs11-module", "m", "--key", "pkcs11:a;pin-value=1", "--certs",
              "c", "--pin-env", "P"], "the --key URI holds a PIN"),
        ]
        for arguments, expected in cases:
            with self.subTest(" ".join(arguments)):
                if isinstance(expected, str):
                    self.assertIn(expected, self.refusal(release.parse, arguments, "/here") or "(accepted)")
                else:
                    options = release.parse(arguments, "/here")
                    self.assertEqual({key: options.get(key) for key in expected}, expected)

    def test_secret_is_read_once_and_leaves_the_environment(self):
        environ = {"NORVELA_SECRET": "gizli", "OTHER": "1"}
        self.assertEqual(release.take_secret({"secret": ("pin-env", "NORVELA_SECRET")}, environ), b"gizli")
        self.assertEqual(environ, {"OTHER": "1"})
        for content, expected in [(b"gizli\r\n", b"gizli"), (b"gizli\n\n", b"gizli"), (b"gizli", b"gizli"),
                                  (b"iki\nsatir\n", None), (b"iki\rsatir", None)]:
            with self.subTest(content=content):
                path = self.scratch / "secret.txt"
                path.write_bytes(content)
                options = {"secret": ("password-file", str(path))}
                if expected is None:
                    self.assertIn("more than one line", self.refusal(release.take_secret, options, {}) or "")
                else:
                    self.assertEqual(release.take_secret(options, {}), expected)
        self.assertIn("is not set", self.refusal(release.take_secret, {"secret": ("pin-env", "NONE")}, {}) or "")
        reading = release.secret_pipe(b"gizli", end_with_newline=True)
        with os.fdopen(reading, "rb") as pipe:
            self.assertEqual(pipe.read(), b"gizli\n")

    def test_the_line_to_run_as_root_keeps_the_secrets_variable(self):
        line = release.as_root_line(["--debian", "13", "--sign", "--password-env", "NORVELA_PW"], "NORVELA_PW")
        self.assertIn("sudo --preserve-env=NORVELA_PW tools/release --debian 13 --sign --password-env NORVELA_PW", line)
        self.assertIn("su -c 'tools/release --debian 13", line)

    def test_control_characters_are_shown_escaped(self):
        for text, shown in [("a\x1b[2Kb", "a?[2Kb"), ("a\x7fb", "a?b"), ("a\u009bb", "a?b"), ("a\x85b", "a?b"),
                            ("çalışma\tx", "çalışma?x"), (os.fsdecode(b"a\xffb"), "a?b")]:
            with self.subTest(text=text):
                self.assertEqual(release.visible(text), shown)

    def fake_release(self):
        """A folder of a release's files (the programs' bytes are not looked at here)."""
        folder = pathlib.Path(self.scratch / "fake")
        shutil.rmtree(folder, ignore_errors=True)
        (folder / "signatures").mkdir(parents=True)
        for name in release.PROGRAMS:
            (folder / name).write_bytes(name.encode())
            (folder / "signatures" / f"{name}.sig").write_bytes(b"sig " + name.encode())
        (folder / "toolchain.txt").write_text("".join(f"{key}=1\n" for key in release.BUILD_KEYS) +
                                             "osslsigncode=2.9\nsigner-sha256=" + "A" * 64 + "\nsigner-subject=CN=x\n")
        release.write_sums(str(folder))
        return folder

    def test_release_folder_is_exactly_a_release(self):
        def edit(name, change):
            def make(folder):
                path = folder / name
                path.write_text(change(path.read_text()))
                if name != "SHA256SUMS":
                    release.write_sums(str(folder))
            return make

        def first_line(change):
            return edit("SHA256SUMS", lambda text: change(text.splitlines()[0]) + "\n" + "".join(
                line + "\n" for line in text.splitlines()[1:]))

        cases = [
            ("as written", lambda folder: None, None),
            ("text before a hash", first_line(lambda line: "x" + line), "line 1 is not \"HASH  NAME\""),
            ("a line that does not parse", edit("SHA256SUMS", lambda text: text + "not a line\n"),
             "is not \"HASH  NAME\""),
            ("a blank line", edit("SHA256SUMS", lambda text: text + "\n"), "is not \"HASH  NAME\""),
            ("a name listed twice", edit("SHA256SUMS", lambda text: text + text.splitlines()[0] + "\n"), "twice"),
            ("blanks between hash and name", first_line(lambda line: line.replace("  ", "   ", 1)),
             "which is not a file of a release"),
            ("a Windows line end", first_line(lambda line: line + "\r"), "which is not a file of a release"),
            ("an upper-case hash", first_line(lambda line: line[:64].upper() + line[64:]), "is not \"HASH  NAME\""),
            ("a file more under signatures/", lambda folder: (folder / "signatures" / "more.sig").write_text("x"),
             "signatures/more.sig is not part of a release"),
            ("a toolchain.txt key the tool never writes", edit("toolchain.txt", lambda text: text + "compiler=x\n"),
             "line 8 is not one this tool writes: compiler=x"),
            ("a toolchain.txt key twice", edit("toolchain.txt", lambda text: text + "debian=12\n"),
             "names debian twice"),
            ("a toolchain.txt without the signer", edit("toolchain.txt", lambda text: text.replace(
                "signer-subject=CN=x\n", "")), "does not name signer-subject"),
            ("a lower-case fingerprint in toolchain.txt", edit("toolchain.txt", lambda text: text.replace(
                "A" * 64, "a" * 64)), "names no SHA-256 fingerprint"),
            ("a C1 control in toolchain.txt", edit("toolchain.txt", lambda text: text + "debian=\u009b2K\n"),
             "is not one this tool writes"),
        ]
        for what, make, says in cases:
            with self.subTest(what):
                folder = self.fake_release()
                make(folder)
                if says is None:
                    self.assertEqual(release.check_folder(str(folder))["signer-sha256"], "A" * 64)
                else:
                    self.assertIn(says, self.refusal(release.check_folder, str(folder)) or "(accepted)")

    def test_the_verdict_says_what_was_checked_and_against_what(self):
        leaf = release.signed_data(self.der)[0]
        plain = release.verdict("r", leaf, {"crl": []}, [])
        insisted = release.verdict("r", leaf, {"crl": ["/l.crl"], "ca": "/ca.crt", "signer": "A" * 64}, [("/l.crl", None)])
        self.assertIn("Trusted: the system's CAs", plain)
        self.assertIn("only shown", plain)
        self.assertIn("not checked", plain)
        self.assertIn("Trusted: --ca /ca.crt", insisted)
        self.assertIn("insisted on (--signer)", insisted)
        self.assertIn("against --crl /l.crl", insisted)
        for verdict in (plain, insisted):
            self.assertIn("Left to Windows", verdict)
            self.assertIn(f"by CN=Norvela Test signer (SHA-256 {release.fingerprint(leaf)})", verdict)

    def test_signer_recorded_is_insisted_on_without_signer(self):
        program = self.scratch / "signed.exe"
        says = self.refusal(release.check_program, str(program), "B" * 64, self.options(), [], None, str(self.work))
        self.assertIn("not by the signer toolchain.txt names", says or "(accepted)")
        leaf = release.check_program(str(program), None, self.options(), [], None, str(self.work))
        self.assertEqual(release.name_of(leaf), "CN=Norvela Test signer")

    def test_revocation_over_the_whole_chain_at_the_time_of_the_timestamp(self):
        own = pki.Pki(self.scratch / "revoking")
        tsa = pki.TimestampAuthority(own).start()
        self.addCleanup(tsa.stop)
        # A certificate that expires a few seconds after it signs.
        now = datetime.datetime.now(datetime.timezone.utc)
        own.issue("brief", "code_signing", start=(now - datetime.timedelta(hours=1)).strftime("%Y%m%d%H%M%SZ"),
                  end=(now + datetime.timedelta(seconds=8)).strftime("%Y%m%d%H%M%SZ"))
        brief = self.scratch / "brief.exe"
        sign(self.unsigned, brief, own, tsa, "brief")
        chained = self.scratch / "revoked-intermediate.exe"
        sign(self.unsigned, chained, own, tsa, "chained")
        intermediate_list = own.revocation_list("intermediate")
        root_list = own.revoke("intermediate")
        options = {"mode": "verify", "ca": str(own.path("ca.crt"))}

        def check(program, *lists):
            found, joined = release.read_crls([str(p) for p in lists], str(self.work))
            return self.refusal(release.check_program, str(program), None, dict(options, crl=list(map(str, lists))),
                                found, joined, str(self.work))

        while datetime.datetime.now(datetime.timezone.utc) < now + datetime.timedelta(seconds=9):
            time.sleep(0.5)
        cases = [
            ("a revoked intermediate, both lists given", chained, [root_list, intermediate_list],
             "the CA certificate CN=Norvela Test intermediate of its chain was revoked on"),
            ("a revoked intermediate, the lists the other way round", chained, [intermediate_list, root_list],
             "the CA certificate CN=Norvela Test intermediate of its chain was revoked on"),
            ("the intermediate's own list missing", chained, [root_list], "do not cover every CA of its chain"),
            ("a signer expired since its timestamp", brief, [root_list], None),
            ("a list of a CA that is not of its chain", brief, [root_list, intermediate_list],
             "is of CN=Norvela Test intermediate, which is no CA of its signer's chain"),
        ]
        for what, program, lists, says in cases:
            with self.subTest(what):
                if says is None:
                    self.assertIsNone(check(program, *lists))
                else:
                    self.assertIn(says, check(program, *lists) or "(accepted)")
        # The date is the revoking list's own, not the first list's.
        revoked = [e for e in crls.CertificateList.load(_der_of(root_list))["tbs_cert_list"]["revoked_certificates"]]
        date = revoked[-1]["revocation_date"].native.strftime("%b %d %H:%M:%S %Y GMT")
        self.assertIn(date, check(chained, intermediate_list, root_list) or "")

    def test_work_folders_of_the_tool_alone_go_and_dist_takes_the_umask(self):
        root = self.scratch / "checkout"
        shutil.rmtree(root, ignore_errors=True)
        (root / "build" / "release").mkdir(parents=True)
        mine = root / ".dist.mine"
        mine.mkdir()
        named_alike = root / (release.STAGED_PREFIX + "user")
        named_alike.mkdir()
        left = release.work_folder(str(root), release.STAGED_PREFIX)
        left_work = release.work_folder(str(root / "build" / "release"), release.WORK_PREFIX)
        release.clear_left_work(str(root))
        self.assertEqual(sorted(p.name for p in root.iterdir()), sorted([".dist.mine", named_alike.name, "build"]))
        self.assertFalse(os.path.exists(left_work))
        self.assertFalse(os.path.exists(left))
        for umask in (0o022, 0o027):
            with self.subTest(umask=oct(umask)):
                previous = os.umask(umask)
                try:
                    staged = release.work_folder(str(root), release.STAGED_PREFIX)
                finally:
                    os.umask(previous)
                pathlib.Path(staged, "x").write_text("x")
                release.into_dist(staged, str(root))
                self.assertEqual((root / "dist").stat().st_mode & 0o777, 0o777 & ~umask)
                self.assertEqual(os.listdir(root / "dist"), ["x"])

    def test_a_release_named_is_built_in_a_root_of_that_release(self):
        made = []

        def in_root(version, target, work):
            made.append(version)
            pathlib.Path(target).mkdir(parents=True, exist_ok=True)
            pathlib.Path(target, "toolchain.txt").write_text("".join(
                f"{line}\n" for line in release.toolchain()))

        record = dict(zip(release.BUILD_KEYS, ["13", "14", "2.44", "12"]))
        with mock.patch.object(release, "in_debian_root", in_root), mock.patch("os.geteuid", return_value=0):
            release.build_into(str(self.scratch / "built"), "13", str(self.work))
            release.rebuild_for("r", record, str(self.scratch / "rebuilt"), str(self.work))
        self.assertEqual(made, ["13", "13"])
        options = release.parse(["--debian", "13"], "/")
        (self.scratch / "checkout-built").mkdir()
        self.addCleanup(os.chdir, os.getcwd())
        with mock.patch.object(release, "build_into") as build, mock.patch.object(release, "into_dist"), \
                mock.patch.object(release, "write_sums"), mock.patch.object(release, "show_sums"), \
                mock.patch.object(release, "ROOT", str(self.scratch / "checkout-built")), \
                mock.patch.object(release, "RELEASE_BUILD", str(self.scratch / "checkout-built" / "build" / "release")):
            release.held_run(options, None)
        self.assertEqual(build.call_args.args[1], "13")


def _der_of(path):
    """A certificate or list file's DER, PEM or not."""
    data = pathlib.Path(path).read_bytes()
    return pem.unarmor(data)[2] if pem.detect(data) else data


if __name__ == "__main__":
    unittest.main()
