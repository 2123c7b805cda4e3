"""How a run stops: in one line of the tool's own words, every control character shown as "?"."""

import re


class Refused(Exception):
    """Arguments that do not parse: said with the usage, exit 2."""


class Failed(Exception):
    """Anything else that stops the run: said in one line, exit 1."""


class NeedsRoot(Exception):
    """A rebuild in a root of this Debian release, which needs root."""


def visible(text):
    """text fit for a line of output: every control character (C0, DEL, C1) and every byte that
    is no character shown as "?"."""
    return re.sub(r"[\x00-\x1f\x7f-\x9f\udc80-\udcff]", "?", str(text))
