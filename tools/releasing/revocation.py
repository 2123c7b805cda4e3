"""Revocation, by the lists given (--crl), over the whole chain as it is built to the trusted root,
at the time the timestamp proves. Giving more can never weaken it: of each CA's lists the newest
decides, a delta list is refused by name, and a certificate any list given revokes is named as
revoked. Nothing is fetched: what Windows checks online stays Windows'."""

import datetime
import os
from dataclasses import dataclass

from asn1crypto import crl, pem

from . import external
from .certificates import date, name_of, rfc2253, write_pem
from .failures import Failed, visible

# The X.509 errors of openssl verify read here.
CRL_NOT_YET_VALID, CRL_HAS_EXPIRED, UNABLE_TO_GET_CRL, CRL_SIGNATURE_FAILURE, CERT_REVOKED = 11, 12, 3, 8, 23


@dataclass(frozen=True)
class RevocationList:
    path: str
    list: object  # an asn1crypto CertificateList

    @property
    def issuer(self):
        return self.list["tbs_cert_list"]["issuer"]

    @property
    def this_update(self):
        return self.list["tbs_cert_list"]["this_update"].native

    @property
    def next_update(self):
        return self.list["tbs_cert_list"]["next_update"].native

    @property
    def number(self):
        return self.list.crl_number_value.native if self.list.crl_number_value is not None else -1

    def revokes(self, certificate):
        """The revocation entry of certificate in this list, or None."""
        for entry in self.list["tbs_cert_list"]["revoked_certificates"] or ():
            if entry["user_certificate"].native == certificate.serial_number:
                return entry
        return None


def read_lists(paths):
    """The revocation lists in the files given, PEM (any number) or DER."""
    lists = []
    for path in paths:
        with open(path, "rb") as file:
            data = file.read()
        try:
            found = ([crl.CertificateList.load(d) for kind, _, d in pem.unarmor(data, multiple=True)
                      if kind == "X509 CRL"] if pem.detect(data) else [crl.CertificateList.load(data, strict=True)])
            for one in found:
                one.native  # noqa: B018 (parsed whole, or ValueError)
        except (ValueError, TypeError, KeyError):
            raise Failed(f"not a certificate revocation list: {path}") from None
        if not found:
            raise Failed(f"not a certificate revocation list: {path}")
        lists += [RevocationList(path, one) for one in found]
    return lists


def deciding(lists, chain):
    """Of each CA's lists the newest (the latest issue, then the highest number), keyed by the CA's
    name; Failed for a delta list or a list of a CA not of the chain."""
    authorities = {rfc2253(c.subject) for c in chain.authorities}
    newest = {}
    for one in lists:
        issuer = rfc2253(one.issuer)
        if one.list.delta_crl_indicator_value is not None:
            raise Failed(f"the --crl list {one.path} is a delta list of {visible(issuer)}, which this tool does not "
                         "apply; give that CA's full list")
        if issuer not in authorities:
            raise Failed(f"the --crl list {one.path} is of {visible(issuer)}, which is no CA of its signer's chain")
        held = newest.get(issuer)
        if held is None or (one.this_update, one.number) > (held.this_update, held.number):
            newest[issuer] = one
    return newest


def check(chain, stamp_time, lists, trust_ca_file, work):
    """No certificate of chain revoked by the newest list of its CA, every CA's list given, each
    list signed by its CA and current at stamp_time. Returns notes for the verdict (lists past
    their next update); Failed says why not."""
    newest = deciding(lists, chain)
    by_name = {rfc2253(c.subject): c for c in chain.authorities}
    for issuer, one in newest.items():
        issuer_file = write_pem(os.path.join(work, "crl-issuer.pem"), [by_name[issuer]])
        list_file = os.path.join(work, "crl.pem")
        with open(list_file, "wb") as out:
            out.write(pem.armor("X509 CRL", one.list.dump()))
        if not external.crl_signed_by(list_file, issuer_file):
            raise Failed(f"the --crl list {one.path} is not signed by {visible(issuer)}")
    checked = chain.certificates[:-1] if chain.anchored else chain.certificates
    for certificate in checked:
        one = newest.get(rfc2253(certificate.issuer))
        entry = one.revokes(certificate) if one else None
        if entry is not None:
            whose = ("its signing certificate" if certificate is chain.leaf
                     else f"the CA certificate {name_of(certificate)} of its chain")
            raise Failed(f"{whose} was revoked on {date(entry['revocation_date'].native)} "
                         f"(the --crl list {one.path} of {date(one.this_update)})")
    for certificate in checked:
        if rfc2253(certificate.issuer) not in newest:
            raise Failed(f"no --crl list is of {visible(rfc2253(certificate.issuer))}, which issued "
                         f"{'its signing certificate' if certificate is chain.leaf else name_of(certificate)}: "
                         "each CA of the chain needs its own list")
    joined = os.path.join(work, "crls.pem")
    with open(joined, "wb") as out:
        out.writelines(pem.armor("X509 CRL", one.list.dump()) for one in newest.values())
    leaf_file = write_pem(os.path.join(work, "leaf.pem"), [chain.leaf])
    untrusted = write_pem(os.path.join(work, "untrusted.pem"), chain.authorities)
    errors = external.openssl_verify(leaf_file, trust_ca_file, untrusted=untrusted, at=int(stamp_time.timestamp()),
                                     crls=joined)
    # A list made after the signing is "not yet valid" then: it still says what it revokes.
    errors -= {CRL_NOT_YET_VALID}
    if CRL_HAS_EXPIRED in errors:
        raise Failed("a --crl list had expired before the signing: it cannot say what was revoked since")
    if errors:
        raise Failed("its chain cannot be checked against the --crl lists at the time of its timestamp")
    now = datetime.datetime.now(datetime.timezone.utc)
    return [f"the --crl list {one.path} of {visible(issuer)} was to be replaced by {date(one.next_update)}, "
            "and a later one may revoke more" for issuer, one in newest.items()
            if one.next_update is not None and one.next_update < now]
