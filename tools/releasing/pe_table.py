"""A Windows program's certificate table, read as Windows finds it: from the file's headers and
its end, never the file whole, so that memory and time stay bounded whatever its size. Also the
table made anew: a signature put on an unsigned program as a signing puts it."""

import os
import struct

import pefile
from asn1crypto import parser

from .failures import Failed

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# Far above any signature with its chain and timestamp (a few kilobytes): a table larger than
# this is no signature, and is not read.
LARGEST_TABLE = 1 << 20
CHUNK = 1 << 20


def headers(file):
    """(the checksum field's offset, the checksum, the security directory entry's offset, the
    table's offset, its size) of the 64-bit program open in file."""
    file.seek(0)
    try:
        pe = pefile.PE(data=file.read(1 << 16), fast_load=True)
    except pefile.PEFormatError:
        raise Failed("it is not a Windows program") from None
    optional = pe.OPTIONAL_HEADER
    if optional.Magic != 0x20B or len(optional.DATA_DIRECTORY) <= SECURITY:
        raise Failed("it is not a 64-bit Windows program")
    directory = optional.DATA_DIRECTORY[SECURITY]
    return (optional.get_file_offset() + 64, optional.CheckSum, directory.get_file_offset(),
            directory.VirtualAddress, directory.Size)


def checksum(file, field):
    """The PE checksum of the file open in file, its checksum field (at offset field) left out: the
    ones' complement sum of its 16-bit words, folded to 16 bits, plus its length. Read in chunks:
    a run of bytes read as one little-endian number is, modulo 0xFFFF, the sum of its words."""
    file.seek(0)
    total, anything, length = 0, False, 0
    while True:
        chunk = file.read(CHUNK)
        if not chunk:
            break
        if length <= field < length + len(chunk):
            at = field - length
            chunk = chunk[:at] + b"\0\0\0\0" + chunk[at + 4:]
        total = (total + int.from_bytes(chunk, "little")) % 0xFFFF
        anything = anything or chunk.count(0) != len(chunk)
        length += len(chunk)
    # A ones' complement sum of anything but zeros is never 0: 0xFFFF stands for it.
    if total == 0 and anything:
        total = 0xFFFF
    return (total + length) & 0xFFFFFFFF


def certificate_table(path):
    """The PKCS#7 SignedData (DER) of the signed program at path, as Windows finds it: the table
    ends the file, starts on an eight-byte boundary and holds one WIN_CERTIFICATE of revision 2.0
    and type PKCS_SIGNED_DATA, whose length is the table's, with nothing after the signature but
    fewer than eight zero bytes; the checksum field is the file's checksum. Failed says what is
    wrong, in words that follow the program's name."""
    with open(path, "rb") as file:
        field, recorded, _, table, size = headers(file)
        end = file.seek(0, os.SEEK_END)
        if not table or not size:
            raise Failed("it is not signed")
        if table + size != end:
            raise Failed("its certificate table does not end the file")
        if table % 8 or size < 8:
            raise Failed("its certificate table is not where Windows looks for it")
        if size > LARGEST_TABLE:
            raise Failed(f"its certificate table of {size} bytes is no signature a signing writes")
        file.seek(table)
        data = file.read(size)
        length, revision, kind = struct.unpack("<IHH", data[:8])
        if revision != 0x0200 or kind != 2:
            raise Failed("its certificate table does not begin with a PKCS#7 signature")
        if (length + 7) // 8 * 8 != size:
            raise Failed("its certificate table holds more than one entry")
        body = data[8:length]
        # The signature's length, from its outer header alone: encoding it anew to learn it would
        # never end on some nested signatures.
        try:
            signature_end = parser.peek(body)
        except ValueError:
            signature_end = None
        if signature_end is None or signature_end > len(body):
            raise Failed("its signature is not well formed")
        padding = data[8 + signature_end:]
        if len(padding) >= 8 or padding.strip(b"\0"):
            raise Failed(f"its certificate table holds {len(padding)} bytes after the signature")
        if recorded != checksum(file, field):
            raise Failed("its checksum field is not the file's checksum")
    return body[:signature_end]


def attach(unsigned, der, out):
    """The program at unsigned with the signature der put on it, as a signing puts it, into out: the
    program padded with zeros to eight bytes, one WIN_CERTIFICATE holding der padded likewise,
    the security directory naming it and the checksum made anew."""
    with open(unsigned, "rb") as file:
        field, _, entry, table, size = headers(file)
        if table or size:
            raise Failed(f"{unsigned} is signed already")
        file.seek(0)
        with open(out, "wb") as target:
            length = 0
            while chunk := file.read(CHUNK):
                target.write(chunk)
                length += len(chunk)
            target.write(b"\0" * (-length % 8))
            table = length + (-length % 8)
            body = der + b"\0" * (-len(der) % 8)
            target.write(struct.pack("<IHH", 8 + len(body), 0x0200, 2) + body)
            target.seek(entry)
            target.write(struct.pack("<II", table, 8 + len(body)))
    with open(out, "r+b") as target:
        total = checksum(target, field)
        target.seek(field)
        target.write(struct.pack("<I", total))
