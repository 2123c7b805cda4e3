"""The signature a program carries: one PKCS#7 SignedData in DER, checked to hold exactly what a
signing writes and no byte more. These are the signer's own bytes, and osslsigncode's check does
not look at what its hash does not cover: an attribute or certificate added passes it."""

from dataclasses import dataclass

from asn1crypto import cms, parser, pem

from .certificates import name_of
from .chain import outside_chain
from .failures import Failed
from .timestamp import carried, read_token, signer_of

# What a signing with osslsigncode writes into the SignerInfo, and nothing more.
SIGNED_ATTRIBUTES = {"1.2.840.113549.1.9.3",  # content type
                     "1.2.840.113549.1.9.4",  # message digest
                     "1.2.840.113549.1.9.5",  # signing time
                     "1.3.6.1.4.1.311.2.1.11",  # SpcStatementType
                     "1.3.6.1.4.1.311.2.1.12"}  # SpcSpOpusInfo
TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 timestamp, as an unsigned attribute
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"


@dataclass(frozen=True)
class Signature:
    leaf: object  # the signer's certificate
    carried: tuple  # the other certificates the signature carries
    stamp: object  # the timestamp (a timestamp.Stamp), or None


def signed_data(der):
    """What the signature vouches for. Failed says what is wrong, in words that follow "its
    signature"."""
    try:
        info = cms.ContentInfo.load(der, strict=True)
    except (ValueError, TypeError):
        raise Failed("is not well formed") from None
    try:
        return _read(info, der)
    except Failed:
        raise
    except (KeyError, IndexError, TypeError, ValueError):
        raise Failed("is not well formed") from None


def _read(info, der):
    if info["content_type"].native != "signed_data":
        raise Failed("is not a PKCS#7 signed-data structure")
    content = info["content"]
    signers = list(content["signer_infos"])
    if len(signers) != 1:
        raise Failed(f"has {len(signers)} signers, not one")
    [signer] = signers
    kinds = [attribute["type"].dotted for attribute in signer["signed_attrs"]]
    for kind in kinds:
        if kind not in SIGNED_ATTRIBUTES:
            raise Failed(f"carries a signed attribute {kind} that a signing does not write")
    if len(set(kinds)) != len(kinds):
        raise Failed("carries a signed attribute twice")
    stamp = None
    for attribute in signer["unsigned_attrs"] or ():
        kind = attribute["type"].dotted
        if kind == NESTED_SIGNATURE:
            raise Failed("carries a second, nested signature")
        if kind != TIMESTAMP or stamp is not None or len(attribute["values"]) != 1:
            raise Failed(f"carries an unsigned attribute {kind} that a signing does not write")
        try:
            stamp = read_token(attribute["values"][0])
        except Failed as why:
            raise Failed(f"carries a timestamp that {why}") from None
    if content["crls"]:
        raise Failed("carries revocation lists, which a signing does not write")
    certificates = carried(content, "carries")
    for at, certificate in enumerate(certificates):
        if any(certificate.dump() == c.dump() for c in certificates[:at]):
            raise Failed(f"carries the certificate {name_of(certificate)} twice")
    leaf = signer_of(signer, certificates)
    if leaf is None:
        raise Failed("does not carry its signer's certificate")
    others = tuple(c for c in certificates if c is not leaf)
    stranger = outside_chain(leaf, others)
    if stranger is not None:
        raise Failed(f"carries a certificate that is not of its signer's chain: {name_of(stranger)}")
    if not der_only(der):
        raise Failed("is not in the one encoding (DER) a signing writes")
    return Signature(leaf, others, stamp)


def der_only(data):
    """Whether every element of data, however deep, is encoded as DER encodes it: its header the
    shortest that says its tag and length, no end-of-contents marker (read by asn1crypto's own
    parser, element by element: encoding the whole anew costs seconds)."""
    pending = [data]
    while pending:
        chunk = pending.pop()
        while chunk:
            try:
                length = parser.peek(chunk)
                kind, method, tag, header, contents, trailer = parser.parse(chunk[:length], strict=True)
            except ValueError:
                return False
            if trailer or parser.emit(kind, method, tag, contents) != chunk[:length]:
                return False
            if method == 1:  # constructed: its elements in turn
                pending.append(contents)
            chunk = chunk[length:]
    return True



def as_kept(der):
    """The signature as a release keeps it beside its program: PEM, in the very bytes osslsigncode's
    extract-signature -pem writes (2.5 and 2.9 alike)."""
    return pem.armor("PKCS7", der)
