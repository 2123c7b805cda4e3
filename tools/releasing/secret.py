"""The password or PIN: read once, by the tool's first process, and from then on only on pipes:
to the build folder's hold on descriptor SECRET_FD, which hands it to the held run alone
(tools/lib/build-folder), and to each program that signs on a pipe of its own."""

import os

from .failures import Failed

# The descriptor that carries the secret from the tool's first process to its held run.
SECRET_FD = 3


def take_secret(source, environ):
    """The password or PIN, read once: from its variable, which leaves environ, or from its file,
    whose last line ends are not part of it (as osslsigncode reads such a file)."""
    if source.source == "env":
        secret = environ.pop(source.name, "")
        if not secret:
            raise Failed(f"the environment variable {source.name}, named for the password or PIN, is not set")
        secret = os.fsencode(secret)
    else:
        with open(source.name, "rb") as file:
            secret = file.read(4098).rstrip(b"\r\n")
    if b"\n" in secret or b"\r" in secret:
        raise Failed(f"the password or PIN in {source} has more than one line")
    if b"\0" in secret:
        raise Failed(f"the password or PIN in {source} holds a NUL byte, which no signing program can take")
    if len(secret) > 4096:
        raise Failed(f"the password or PIN in {source} is longer than 4096 bytes")
    return secret


def secret_pipe(secret, end_with_newline=False):
    """A pipe's reading end, inheritable, that gives the secret and then ends."""
    reading, writing = os.pipe()
    os.write(writing, secret + (b"\n" if end_with_newline else b""))
    os.close(writing)
    os.set_inheritable(reading, True)
    return reading


def hand_on(secret):
    """The secret on SECRET_FD, for the held run that this process becomes."""
    os.dup2(secret_pipe(secret), SECRET_FD)
    os.set_inheritable(SECRET_FD, True)


def taken_over():
    """The secret as the held run gets it from the first process."""
    with os.fdopen(SECRET_FD, "rb") as pipe:
        return pipe.read()
