"""Signing: the key and the chain the signature will carry checked before anything is built (the
password or PIN opens it, the certificate is current and for code signing as Windows takes its
chain, the chain reaches the CA trusted through what the signature carries, a token's key is
the certificate's), then each program signed by osslsigncode and judged as --verify judges it."""

import datetime
import os

from . import chain as chains, external
from .certificates import (CODE_SIGNING, date, fingerprint, load_all, load_file, name_of, not_after, rfc2253,
                           write_pem)
from .cli import SignerPolicy
from .failures import Failed, visible
from .folder import PROGRAMS
from .signed_data import as_kept
from .verdict import check_program

def signing_key(options, secret, work):
    """The osslsigncode options that name the key, checked; and the signing certificate."""
    key, trust = options.key, options.trust
    if key.pkcs12:
        where = key.pkcs12
        leaf_pem = external.pkcs12_read(where, secret, "-nokeys", "-clcerts")
        # The encryption older Windows exports write (RC2-40, 3DES, a SHA-1 MAC): OpenSSL 3 reads
        # it only with its legacy provider, and osslsigncode signs with it.
        legacy = False
        if leaf_pem is None:
            leaf_pem = external.pkcs12_read(where, secret, "-nokeys", "-clcerts", legacy=True)
            legacy = leaf_pem is not None
        if leaf_pem is None:
            raise Failed(f"the password from {options.secret} does not open {where}")
        all_pem = external.pkcs12_read(where, secret, "-nokeys", legacy=legacy) or b""
        signing = ["-pkcs12", where]
    else:
        where = key.certs
        with open(where, "rb") as file:
            leaf_pem = all_pem = file.read()
        signing = ["-pkcs11module", key.module, "-certs", where, "-key", key.uri]
    try:
        leaf = load_all(leaf_pem)[0]
        carried = [c for c in load_all(all_pem) if c.dump() != leaf.dump()]
    except (ValueError, TypeError):
        raise Failed(f"{where} holds no certificate") from None
    now = datetime.datetime.now(datetime.timezone.utc)
    if not_after(leaf) <= now:
        raise Failed(f"the certificate in {where} expired on {date(not_after(leaf))}")
    chain = chains.build(leaf, carried, load_file(trust.ca_file))
    refused = chains.refused_use(chain, CODE_SIGNING, f"the certificate in {where}")
    if refused:
        raise Failed(refused)
    if not chain.anchored:
        missing = chains.missing_name(chain)
        why = f"it lacks the certificate of its issuer {missing}" if missing else "not trusted"
        raise Failed(f"the certificate in {where} does not chain to {trust.described()} through the certificates it "
                     f"holds: {why}" + ("" if trust.ca else "; --ca FILE names the CA to trust"))
    # Every CA between the leaf and the root must be carried, even one that --ca holds: a
    # stranger with only the root could not check the signature otherwise.
    for intermediate in chain.intermediates:
        if all(intermediate.dump() != c.dump() for c in carried):
            raise Failed(f"{where} lacks the intermediate certificate {name_of(intermediate)}, which the signature "
                         f"must carry; add it to {where}")
    leaf_file = write_pem(os.path.join(work, "certificate.pem"), [leaf])
    untrusted = write_pem(os.path.join(work, "chain.pem"), carried) if carried else None
    errors = external.openssl_verify(leaf_file, trust.ca_file, untrusted=untrusted)
    if errors:
        raise Failed(f"the certificate in {where} does not chain to {trust.described()} (OpenSSL's error "
                     f"{', '.join(map(str, sorted(errors)))})")
    if key.module:
        why = external.token_signs(key.module, key.uri, secret, leaf_file, work)
        if why:
            raise Failed(token_failure(why, options, leaf))
    return signing, leaf


def token_failure(why, options, leaf=None):
    key = options.key
    return {"no token": f"no token on {key.module} holds the key {key.uri}",
            "wrong PIN": f"the PIN from {options.secret} does not open the token of {key.uri}",
            "no key": f"the token on {key.module} holds no key {key.uri}",
            "another key": f"the key {key.uri} is not the key of the certificate in {key.certs}"
                           + (f" ({name_of(leaf)})" if leaf is not None else ""),
            "no timestamp": f"the timestamp server {options.timestamp} did not give a timestamp"}.get(why, why)


def sign_programs(options, secret, signing, unsigned, staged, work):
    """Each program of unsigned signed into staged, its signature also under staged/signatures/;
    returns the signer's certificate."""
    os.mkdir(os.path.join(staged, "signatures"))
    for program in PROGRAMS:
        out = os.path.join(staged, program)
        why = external.osslsigncode_sign(signing, secret, options.timestamp, os.path.join(unsigned, program), out)
        if why:
            raise Failed(token_failure(why, options) if why != "osslsigncode did not sign it"
                         else f"signing {program} failed ({why})")
        try:
            judged = check_program(out, None, options.trust, SignerPolicy(), [], work)
        except Failed as why:
            raise Failed(f"the signature of {program} does not verify: {why}") from None
        with open(os.path.join(staged, "signatures", f"{program}.sig"), "wb") as kept:
            kept.write(as_kept(judged.der))
    return judged.leaf


def signer_lines(leaf):
    return [f"osslsigncode={external.package_version('osslsigncode')}", f"signer-sha256={fingerprint(leaf)}",
            f"signer-subject={visible(rfc2253(leaf.subject))}"]
