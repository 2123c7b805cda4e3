"""Certificates as the tool reads and names them: loaded from PEM or DER, named as RFC 2253 writes
a name (the same on every Debian release), known by their SHA-256 fingerprint."""

import functools
import hashlib
import re

from asn1crypto import pem, x509

from .failures import visible

CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_USE = "2.5.29.37.0"
# Microsoft's lifetime signing: Windows takes a signature by such a certificate as ending with
# the certificate, whatever its timestamp says.
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"


USE_NAMES = {CODE_SIGNING: "Code Signing", TIME_STAMPING: "Time Stamping", "1.3.6.1.5.5.7.3.1": "Server Authentication",
             "1.3.6.1.5.5.7.3.2": "Client Authentication", "1.3.6.1.5.5.7.3.4": "Email Protection",
             LIFETIME_SIGNING: "Lifetime Signing", ANY_USE: "Any Extended Key Usage"}


def use_name(use):
    return USE_NAMES.get(use, use)


def load_all(data):
    """The certificates in data: PEM, as many as it holds, or one in DER. ValueError if none."""
    if pem.detect(data):
        found = [x509.Certificate.load(der) for kind, _, der in pem.unarmor(data, multiple=True)
                 if kind == "CERTIFICATE"]
    else:
        found = [x509.Certificate.load(data, strict=True)]
    for certificate in found:
        certificate.native  # noqa: B018 (parsed whole, or ValueError)
    if not found:
        raise ValueError("no certificate")
    return found


@functools.lru_cache(maxsize=None)
def load_file(path):
    """The certificates of a file, as a tuple; none when it holds none that parse."""
    try:
        with open(path, "rb") as file:
            return tuple(load_all(file.read()))
    except (OSError, ValueError, TypeError):
        return ()


def name_of(certificate):
    """A certificate's subject, fit for a line of output."""
    return visible(rfc2253(certificate.subject))


def rfc2253(name):
    parts = []
    for rdn in reversed(name.chosen):
        pieces = []
        for attribute in rdn:
            key = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
                   "country_name": "C", "locality_name": "L", "state_or_province_name": "ST",
                   "domain_component": "DC"}.get(attribute["type"].native, attribute["type"].dotted)
            value = str(attribute["value"].native)
            value = re.sub(r'([,+"\\<>;=])', r"\\\1", value)
            pieces.append(f"{key}={value}")
        parts.append("+".join(pieces))
    return ",".join(parts)


def fingerprint(certificate):
    return hashlib.sha256(certificate.dump()).hexdigest().upper()


def to_pem(certificates):
    return b"".join(pem.armor("CERTIFICATE", c.dump()) for c in certificates)


def write_pem(path, certificates):
    with open(path, "wb") as out:
        out.write(to_pem(certificates))
    return path


def uses(certificate):
    """The extended key uses a certificate names (dotted), or None when it names none, which
    allows every use."""
    value = certificate.extended_key_usage_value
    return None if value is None else {use.dotted for use in value}


def not_after(certificate):
    return certificate["tbs_certificate"]["validity"]["not_after"].native


def date(moment):
    return moment.strftime("%b %d %H:%M:%S %Y GMT")
