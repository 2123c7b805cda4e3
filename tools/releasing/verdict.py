"""The judgement of a signed program, and the verdict that says what was checked and against
what: its certificate table and signature hold exactly what a signing writes, it verifies by a
chain to a CA trusted, timestamped, as Windows would take the chain, by the signer named, and
not revoked by a list given."""

import datetime
from dataclasses import dataclass

from . import chain as chains, external, revocation
from .certificates import CODE_SIGNING, LIFETIME_SIGNING, date, fingerprint, load_file, name_of, not_after, uses
from .failures import Failed, visible
from .pe_table import certificate_table
from .signed_data import signed_data

# A timestamp later than this past the checking machine's clock is no time a server gave.
CLOCK_SKEW = datetime.timedelta(days=1)


def now():
    return datetime.datetime.now(datetime.timezone.utc)


@dataclass(frozen=True)
class Judged:
    leaf: object  # the signer's certificate
    der: bytes  # the signature as the program carries it
    notes: tuple  # what the verdict must add (lists past their next update)


def check_program(path, recorded, trust, signer, lists, work):
    """The program at path judged; recorded is the signer's fingerprint the release names (or None),
    signer the SignerPolicy, lists the revocation lists read. Failed says why not, in words that
    follow the program's name."""
    der = certificate_table(path)
    try:
        signature = signed_data(der)
    except Failed as why:
        raise Failed(f"its signature {why}") from None
    leaf = signature.leaf
    trusted = load_file(trust.ca_file)
    chain = chains.build(leaf, signature.carried, trusted)
    result = external.osslsigncode_verify(path, trust.ca_file, trust.tsa_file)
    if not result.verified:
        if result.changed:
            raise Failed("it was changed after it was signed")
        if result.untrusted or not chain.anchored:
            missing = chains.missing_name(chain)
            raise Failed(f"its certificate is not trusted: its chain lacks the certificate of {missing}; "
                         "--ca FILE names the CA to trust" if missing else
                         "its certificate is not trusted (no chain to a trusted CA); --ca FILE names the CA to trust")
        if result.error:
            raise Failed(f"its certificate is not trusted ({visible(result.error)}); --ca FILE names the CA to trust")
        raise Failed("its signature does not verify: it does not match the certificate it names")
    if not chain.anchored:
        raise Failed(f"its chain to {trust.described()} cannot be followed"
                     + (f": it lacks the certificate of {chains.missing_name(chain)}" if chain.missing else ""))
    if not result.timestamped or signature.stamp is None:
        raise Failed("it has no timestamp that verifies" +
                     ("" if trust.tsa_ca else "; --tsa-ca FILE names the timestamp server's CA"))
    if signature.stamp.time > now() + CLOCK_SKEW:
        raise Failed(f"its timestamp is dated {date(signature.stamp.time)}, later than this machine's clock")
    refused = chains.refused_use(chain, CODE_SIGNING, "its signing certificate")
    if refused:
        raise Failed(refused)
    if LIFETIME_SIGNING in (uses(leaf) or ()) and not_after(leaf) < now():
        raise Failed(f"its signing certificate is for lifetime signing and expired on {date(not_after(leaf))}: "
                     "Windows takes its signature as ending with it, whatever the timestamp says")
    sha256, subject = fingerprint(leaf), name_of(leaf)
    if recorded and sha256 != recorded:
        raise Failed(f"it is signed by {subject} (SHA-256 {sha256}), not by the signer toolchain.txt names ({recorded})")
    if signer.fingerprint and sha256 != signer.fingerprint:
        raise Failed(f"it is signed by {subject} (SHA-256 {sha256}), not by --signer {signer.fingerprint}")
    notes = ()
    if lists:
        notes = tuple(revocation.check(chain, signature.stamp.time, lists, trust.ca_file, work))
    return Judged(leaf, der, notes)


def summary(folder, judged, trust, signer, commit):
    """What --verify found, and what it checked it against."""
    leaf = judged[-1].leaf
    insisted = ("insisted on (--signer)" if signer.fingerprint
                else "only shown: compare it with the fingerprint the vendor publishes, or give it with --signer")
    if trust.crls:
        revoked = ("checked at the time each timestamp proves, over the whole chain to the root, against "
                   f"{', '.join('--crl ' + p for p in trust.crls)}, the newest list of each CA deciding")
        notes = sorted({note for one in judged for note in one.notes})
        if notes:
            revoked += "; but " + "; ".join(notes)
    else:
        revoked = "not checked (no --crl given)"
    source = f"commit {commit}" if commit else "these sources (the release names no commit)"
    return (f"{visible(folder)} is a signed release of {source}: SHA256SUMS lists exactly its files and matches "
            f"them; each program carries one valid, timestamped signature by {name_of(leaf)} (SHA-256 "
            f"{fingerprint(leaf)}), and without it each is byte for byte this build.\n"
            f"  Trusted: {visible(trust.described())}. The signer's fingerprint: {insisted}. Revocation: "
            f"{visible(revoked)}.\n"
            "  Left to Windows: whether a user's machine trusts the signer (its own trust store), and revocation "
            "as it checks it online.")
