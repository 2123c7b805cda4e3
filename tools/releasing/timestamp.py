"""The RFC 3161 timestamp: the token a signature carries, and the server that gives it. A token is
its authority's bytes, not the signer's: what a conforming authority puts in it (its chain, a
certificate twice, its root) is taken, and only what none writes is refused. The server is
asked before anything is built, and its reply checked as the signature's timestamp will be."""

import os
import urllib.error
import urllib.request
from dataclasses import dataclass

from asn1crypto import tsp

from . import external
from .chain import outside_chain
from .certificates import name_of
from .failures import Failed


@dataclass(frozen=True)
class Stamp:
    time: object  # the time the token proves (an aware datetime)
    authority: object  # the authority's certificate, or None when the token does not carry it
    certificates: tuple  # what the token carries, each once


def carried(content, what):
    """The certificates a SignedData carries; each must be a plain certificate."""
    found = []
    for choice in content["certificates"] or ():
        if choice.name != "certificate":
            raise Failed(f"{what} a certificate of a kind no signing writes")
        found.append(choice.chosen)
    return found


def signer_of(signer, certificates):
    """The certificate among certificates that a SignerInfo names."""
    sid = signer["sid"]
    for certificate in certificates:
        if sid.name == "issuer_and_serial_number":
            if (certificate.issuer == sid.chosen["issuer"] and
                    certificate.serial_number == sid.chosen["serial_number"].native):
                return certificate
        elif certificate.key_identifier == sid.chosen.native:
            return certificate
    return None


def read_token(token):
    """What a timestamp token (a ContentInfo) proves; Failed says what no authority writes, in
    words that follow "its timestamp"."""
    if token["content_type"].native != "signed_data":
        raise Failed("is not a signed-data structure")
    content = token["content"]
    if len(content["signer_infos"]) != 1:
        raise Failed("has more than its one signer")
    [signer] = content["signer_infos"]
    if signer["unsigned_attrs"]:
        raise Failed("carries unsigned attributes, which no authority writes")
    if content["crls"]:
        raise Failed("carries revocation lists")
    certificates = []
    for certificate in carried(content, "carries"):
        if all(certificate.dump() != c.dump() for c in certificates):
            certificates.append(certificate)
    authority = signer_of(signer, certificates)
    if authority is not None:
        stranger = outside_chain(authority, [c for c in certificates if c is not authority])
        if stranger is not None:
            raise Failed(f"carries a certificate not of its authority's chain: {name_of(stranger)}")
    encapsulated = content["encap_content_info"]
    if encapsulated["content_type"].native != "tst_info":
        raise Failed("holds no time")
    return Stamp(encapsulated["content"].parsed["gen_time"].native, authority, tuple(certificates))


def check_server(url, tsa_file, tsa_named, work):
    """The server answers with a timestamp that verifies by a chain to tsa_file and that the
    signature's check will take, before anything is built."""
    probe, query, reply = (os.path.join(work, name) for name in ("probe", "probe.tsq", "probe.tsr"))
    with open(probe, "wb") as out:
        out.write(b"norvela")
    if not external.timestamp_query(probe, query):
        raise Failed("openssl could not make a timestamp query")
    with open(query, "rb") as file:
        request = urllib.request.Request(url, data=file.read(), headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            answer = response.read(1 << 20)
    except urllib.error.HTTPError:
        raise Failed(f"the timestamp server {url} did not give a timestamp") from None
    except (OSError, ValueError):
        raise Failed(f"the timestamp server {url} does not answer") from None
    with open(reply, "wb") as out:
        out.write(answer)
    try:
        response = tsp.TimeStampResp.load(answer, strict=True)
        granted = response["status"]["status"].native in ("granted", "granted_with_mods")
        token = response["time_stamp_token"]
        if not granted or not token:
            raise ValueError
        read_token(token)
    except Failed as why:
        raise Failed(f"the timestamp server {url} gives a timestamp that {why}") from None
    except (ValueError, TypeError, KeyError):
        raise Failed(f"the timestamp server {url} did not give a timestamp") from None
    if not external.timestamp_verifies(reply, query, tsa_file):
        raise Failed(f"the timestamp server's certificate does not chain to {tsa_named}" +
                     ("" if "--tsa-ca" in tsa_named else "; --tsa-ca FILE names the timestamp server's CA"))
