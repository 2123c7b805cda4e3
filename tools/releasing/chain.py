"""A certificate's chain, walked once, as OpenSSL builds it: from the certificate to its issuer,
looked for first among the CAs trusted and then among the certificates carried, up to a root
(self-issued) that the CAs trusted hold. Every check of a chain reads it from here: the signer,
the CAs whose revocation lists count, the uses Windows allows along it."""

from dataclasses import dataclass

from .certificates import ANY_USE, name_of, rfc2253, use_name, uses
from .failures import visible


@dataclass(frozen=True)
class Chain:
    certificates: tuple  # the certificate first, then each issuer, as far as the walk got
    anchored: bool  # it ends with a root the CAs trusted hold
    missing: object = None  # the issuer's name where the walk found no certificate

    @property
    def leaf(self):
        return self.certificates[0]

    @property
    def authorities(self):
        """The CAs of the chain, each issuer in turn up to the root."""
        return self.certificates[1:]

    @property
    def intermediates(self):
        return self.certificates[1:-1] if self.anchored else self.certificates[1:]


def issued_by(certificate, issuer):
    """Whether issuer's name and key are those certificate names as its issuer's."""
    if certificate.issuer != issuer.subject:
        return False
    wanted, has = certificate.authority_key_identifier, issuer.key_identifier
    return wanted is None or has is None or wanted == has


def build(leaf, carried, trusted):
    """leaf's chain through carried certificates and the CAs trusted."""
    path = [leaf]
    while len(path) < 12:
        current = path[-1]
        if current.self_issued:
            anchored = any(t.dump() == current.dump() or (t.subject == current.subject and
                                                          t.public_key.dump() == current.public_key.dump())
                           for t in trusted)
            return Chain(tuple(path), anchored)
        issuers = [c for c in (*trusted, *carried) if issued_by(current, c) and
                   all(c.dump() != p.dump() for p in path)]
        if not issuers:
            return Chain(tuple(path), False, current.issuer)
        path.append(issuers[0])
    return Chain(tuple(path), False)


def missing_name(chain):
    """The name of the certificate the chain lacks, fit for a line, or None."""
    return visible(rfc2253(chain.missing)) if chain.missing is not None else None


def outside_chain(leaf, carried):
    """The first carried certificate that is not on the way from leaf to its root through the
    carried certificates alone (a copy of one that is counts as on it), or None."""
    walked = build(leaf, carried, ())
    on_it = {c.dump() for c in walked.certificates}
    return next((c for c in carried if c.dump() not in on_it), None)


def refused_use(chain, use, what):
    """Why Windows would not take chain for use (an extended key use, dotted): the certificate must
    name it, and a CA above it that names uses must name it too (Windows takes the uses a chain
    allows as those all its certificates allow). None when it would."""
    if use not in (uses(chain.leaf) or ()):
        return f"{what} is not for {use_name(use)} (its extended key usage has no {use_name(use)})"
    for authority in chain.authorities:
        allowed = uses(authority)
        if allowed is not None and use not in allowed and ANY_USE not in allowed:
            return (f"the CA certificate {name_of(authority)} of its chain allows only "
                    f"{', '.join(sorted(map(use_name, allowed)))}, not {use_name(use)}, and Windows takes only the "
                    "uses that every certificate of a chain allows")
    return None
