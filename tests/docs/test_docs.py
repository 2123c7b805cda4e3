"""The README and docs/ as a reader meets them: every relative link and anchor leads somewhere,
and every command shown in a code block is one that its tool accepts as written."""

import json
import os
import pathlib
import re
import shlex
import subprocess
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} (.+)$", re.M)
FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.M | re.S)


def anchors(document):
    """The anchors of a document's headings, as the usual Markdown renderers make them: lower
    case, spaces as hyphens, punctuation dropped, a repeated one numbered."""
    seen = {}
    found = set()
    for heading in HEADING.findall(document.read_text(encoding="utf-8")):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def code_blocks(text):
    """The code of a document: its fenced blocks and its blocks indented by four spaces."""
    blocks = [block.splitlines() for block in FENCE.findall(text)]
    text = FENCE.sub("", text)
    current, previous_blank = [], True
    for line in text.splitlines():
        if line.startswith("    ") and (current or previous_blank):
            current.append(line[4:])
        elif current:
            blocks.append(current)
            current = []
        previous_blank = not line.strip()
    if current:
        blocks.append(current)
    return blocks


def commands(text):
    """Each command of the code blocks as its words, the way a shell splits it: continued lines
    joined, comments dropped, commands joined by && apart."""
    found = []
    for block in code_blocks(text):
        joined = "\n".join(block).replace("\\\n", " ")
        for line in joined.splitlines():
            words, command = shlex.split(line, comments=True), []
            for word in words + ["&&"]:
                if word != "&&":
                    command.append(word)
                elif command:
                    found.append(command)
                    command = []
    return found


def presets(kind):
    return {preset["name"] for preset in json.loads((ROOT / "CMakePresets.json").read_text())[kind]}


# What a reader fills in, written as a shell variable ("$RELEASE"): checked with a value of its
# kind in its place.
PLACEHOLDERS = {"$RELEASE": "../release", "$CA": "../root-ca.crt", "$CRL": "../root-ca.crl",
                "$FINGERPRINT": "0" * 64}


def in_this_build(word):
    """A path into the test build, as the documents name it (build/test/...), in the build folder
    this test runs in, which may have another name."""
    build = os.environ.get("NORVELA_BUILD_DIR")
    if build and word.startswith("build/test/"):
        return str(pathlib.Path(build) / word[len("build/test/"):])
    return word


def refusal(command):
    """Why this project's tools would not take command as written, or None."""
    # What stands before the program: settings of the environment, and the pinning to cores.
    while command and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", command[0]):
        command = command[1:]
    if command[:2] == ["taskset", "-c"]:
        command = command[3:]
    unknown = [word for word in command if word.startswith("$") and word not in PLACEHOLDERS]
    if unknown:
        return f"{unknown[0]}: not a value the reader is told to fill in"
    program, arguments = command[0], [in_this_build(os.path.expanduser(PLACEHOLDERS.get(word, word)))
                                      for word in command[1:]]
    if program.startswith("tools/") or program == ".ci/run":
        tool = ROOT / program
        if not tool.is_file():
            return f"{program}: no such tool"
        # Only a tool that stops once its arguments parse may be run here.
        if "NORVELA_ARGUMENTS_ONLY" not in tool.read_text():
            return f"{program}: cannot be asked whether its arguments parse"
        result = subprocess.run([str(tool), *arguments], cwd=ROOT, env=dict(os.environ, NORVELA_ARGUMENTS_ONLY="1"),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return None if result.returncode == 0 else f"refused ({result.returncode}): {result.stderr.strip()!r}"
    if program in ("cmake", "ctest"):
        if arguments[:1] == ["--install"]:
            return None if arguments[1:2] == ["build/release"] else "not the release build's folder"
        kind = {"cmake": "buildPresets" if arguments[:1] == ["--build"] else "configurePresets",
                "ctest": "testPresets"}[program]
        if "--preset" not in arguments:
            return "without a preset"
        name = arguments[arguments.index("--preset") + 1]
        return None if name in presets(kind) else f"no {kind[:-7]} preset {name}"
    return f"{program}: not one of this project's tools"


def link_faults(document):
    """Each relative link or anchor of document that leads nowhere, said in a line."""
    for target in LINK.findall(document.read_text(encoding="utf-8")):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (document.parent / path).resolve() if path else document
        if not linked.exists():
            yield f"{target}: {linked} does not exist"
        elif anchor and anchor not in anchors(linked):
            yield f"{target}: no heading of {linked.name} has the anchor {anchor}"


def command_faults(document):
    """Each command of document's code blocks that its tool would not take, said in a line."""
    for command in commands(document.read_text(encoding="utf-8")):
        why = refusal(command)
        if why:
            yield f"{shlex.join(command)}: {why}"


# Documents that a reader would stumble over, each for one reason of its own, which the checks
# above must name.
BROKEN = pathlib.Path(__file__).resolve().parent / "broken"
BROKEN_CASES = [
    ("anchor.md", link_faults, r"^\.\./\.\./\.\./README\.md#no-such-heading: no heading of README\.md has the anchor no-such-heading$"),
    ("link.md", link_faults, r"^no-such-page\.md: .* does not exist$"),
    ("refused.md", command_faults, r"^tools/test --bogus: refused \(2\): 'tools/test: unknown argument --bogus"),
    ("foreign.md", command_faults, r"^make all: make: not one of this project's tools$"),
    ("no-tool.md", command_faults, r"^tools/nonesuch: tools/nonesuch: no such tool$"),
    ("preset.md", command_faults, r"^ctest --preset nonesuch: no test preset nonesuch$"),
]


class Documents(unittest.TestCase):
    def test_every_relative_link_and_anchor_leads_somewhere(self):
        for document in DOCUMENTS:
            with self.subTest(document=document.name):
                self.assertEqual(list(link_faults(document)), [])

    def test_every_command_shown_is_one_its_tool_accepts(self):
        self.assertTrue([command for document in DOCUMENTS for command in commands(document.read_text("utf-8"))])
        for document in DOCUMENTS:
            with self.subTest(document=document.name):
                self.assertEqual(list(command_faults(document)), [])

    def test_a_broken_document_is_refused_for_its_own_fault(self):
        for name, check, fault in BROKEN_CASES:
            with self.subTest(name):
                faults = [*link_faults(BROKEN / name), *command_faults(BROKEN / name)]
                self.assertEqual(len(faults), 1, faults)
                self.assertRegex(faults[0], fault)
                self.assertEqual(list(check(BROKEN / name)), faults)


if __name__ == "__main__":
    unittest.main()
