"""tools/release, behind its front (tools/release, which installs what this needs): makes a
release in dist/, signs one, checks one against these sources, or puts one's signatures on a
rebuild. The first process reads the arguments and the secret, then becomes the run that holds
the release build folder (tools/lib/build-folder), the secret on a pipe; that run does the mode's
work in folders of its own and swaps the result into dist/."""

import os
import shutil
import signal
import sys

if __package__ in (None, ""):  # started by its path, as the front starts it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    __package__ = "releasing"  # noqa: A001

from releasing import build, cli, dist, folder, revocation, signing, timestamp, verdict  # noqa: E402
from releasing import secret as secrets  # noqa: E402
from releasing.certificates import fingerprint, name_of  # noqa: E402
from releasing.failures import Failed, NeedsRoot, Refused, visible  # noqa: E402
from releasing.signed_data import as_kept  # noqa: E402
from releasing.pe_table import attach as put_on  # noqa: E402


def main(arguments, environ):
    try:
        options = cli.parse(arguments, os.getcwd())
    except Refused as why:
        print(f"tools/release: {visible(why)}", file=sys.stderr)
        print(cli.USAGE, file=sys.stderr)
        return 2
    if options.mode == "help":
        print(cli.USAGE)
        return 0
    if environ.get("NORVELA_ARGUMENTS_ONLY"):
        return 0  # the documents' check: the arguments parse
    try:
        if os.path.realpath(environ.get("NORVELA_HOLDS", "")) == os.path.realpath(build.RELEASE_BUILD):
            held_run(options, secrets.taken_over() if options.secret else None)
            return 0
        cli.check_named(options)
        secret = secrets.take_secret(options.secret, environ) if options.secret else None
        if options.debian and os.geteuid() != 0:
            raise Failed(f"making a Debian {options.debian} root needs root (debootstrap, chroot, mounts). Run it as "
                         f"root: {cli.as_root_line(arguments, options.secret and options.secret.variable)}")
        # The held run starts anew in this process, without the secret's variable in its
        # environment, the secret on a pipe of its own (tools/lib/build-folder's hold).
        if secret is not None:
            secrets.hand_on(secret)
            environ["NORVELA_SECRET_FD"] = str(secrets.SECRET_FD)
        sys.stdout.flush()
        os.execve("/bin/bash", ["bash", "-c", 'source "$1/tools/lib/build-folder" && shift && hold_build_folder "$@"',
                                "release", build.ROOT, build.RELEASE_BUILD, "release",
                                os.path.join(build.ROOT, "tools", "release"), *arguments], environ)
    except NeedsRoot as why:
        print(f"tools/release: {visible(options.folder or 'the release')} was built on Debian {why}, and its "
              f"rebuild is made in a fresh root of it, which needs root. Run it as root: "
              f"{cli.as_root_line(arguments, None)}", file=sys.stderr)
        return 1
    except Failed as why:
        print(f"tools/release: {visible(why)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except MemoryError:
        print("tools/release: this machine has not the memory for what it was given", file=sys.stderr)
        return 1
    except OSError as why:
        where = f"{why.filename}: " if why.filename else ""
        print(f"tools/release: {visible(where)}{visible(why.strerror or why)}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, KeyError, IndexError) as why:
        # What the parsers met in a file given that no check above names: still one line.
        print(f"tools/release: a file it was given cannot be read ({visible(type(why).__name__)}: {visible(why)})",
              file=sys.stderr)
        return 1


def held_run(options, secret):
    """The run itself, once the build folder is held: the mode's work in work folders of its own,
    which go however it ends."""
    os.chdir(build.ROOT)
    os.makedirs(build.RELEASE_BUILD, exist_ok=True)
    dist.clear_left_work(build.ROOT)
    with dist.uninterrupted():
        work = dist.work_folder(build.RELEASE_BUILD, dist.WORK_PREFIX)
        staged = dist.work_folder(build.ROOT, dist.STAGED_PREFIX)
    try:
        {"build": make, "sign": sign, "verify": verify, "attach": attach}[options.mode](options, secret, work, staged)
    finally:
        # Ctrl-C in the midst of it would leave the rest.
        with dist.uninterrupted():
            dist.remove(work)
            dist.remove(staged)


def make(options, secret, work, staged):
    commit, clean = build.source_commit()
    build.build_into(staged, options.debian)
    if commit and clean:
        folder.write_toolchain(staged, [*folder.read_lines(staged), f"{folder.SOURCE_KEY}={commit}"])
    folder.write_sums(staged)
    dist.into_dist(staged, build.ROOT)
    print("dist/, unsigned:")
    show_sums()
    if commit and not clean:
        print(f"(this checkout's tracked files differ from its commit {commit}: toolchain.txt names no commit)")


def sign(options, secret, work, staged):
    trust = options.trust
    commit, clean = build.source_commit()
    if commit is None:
        raise Failed("a signed release names the commit of its sources, and git cannot tell this checkout's")
    if not clean:
        raise Failed(f"this checkout's tracked files differ from its commit {commit}, and a signed release must be "
                     "that commit's alone: commit the changes, or set them aside (git stash)")
    timestamp.check_server(options.timestamp, trust.tsa_file,
                           f"--tsa-ca {trust.tsa_ca}" if trust.tsa_ca else trust.described(), work)
    signing_options, _ = signing.signing_key(options, secret, work)
    unsigned = os.path.join(work, "unsigned")
    os.mkdir(unsigned)
    build.build_into(unsigned, options.debian)
    leaf = signing.sign_programs(options, secret, signing_options, unsigned, staged, work)
    folder.write_toolchain(staged, [*folder.read_lines(unsigned), *signing.signer_lines(leaf),
                                    f"{folder.SOURCE_KEY}={commit}"])
    folder.write_sums(staged)
    dist.into_dist(staged, build.ROOT)
    print(f"dist/, signed and timestamped by {name_of(leaf)} (SHA-256 {fingerprint(leaf)}), "
          f"of commit {commit}:")
    show_sums()


def checked_folder(options):
    """The release folder's record, once its files are checked and its commit is this checkout's
    (where git can tell), before any byte of its programs is compared."""
    record = folder.check_folder(options.folder)
    recorded = record.get(folder.SOURCE_KEY)
    commit, _ = build.source_commit()
    if recorded and commit and commit != recorded:
        raise Failed(f"{options.folder} was built from commit {recorded}, and this checkout is at {commit}: check "
                     f"that commit out first (git checkout {recorded}), then run this again")
    return record, revocation.read_lists(options.trust.crls)


def checked_release(options, work):
    """The release in options.folder checked as --verify promises, each program's rebuild with its
    signature put on it left in work; returns the programs judged and the release's record."""
    record, lists = checked_folder(options)
    judged = []
    for program in folder.PROGRAMS:
        path = os.path.join(options.folder, program)
        try:
            judged.append(verdict.check_program(path, record["signer-sha256"], options.trust, options.signer, lists,
                                                work))
        except Failed as why:
            raise Failed(f"the signature of {path} does not verify: {why}") from None
        if not folder.holds(os.path.join(options.folder, "signatures", f"{program}.sig"), as_kept(judged[-1].der)):
            raise Failed(f"{options.folder}/signatures/{program}.sig is not the signature {program} carries")
    unsigned = os.path.join(work, "unsigned")
    os.mkdir(unsigned)
    build.rebuild_for(options.folder, record, unsigned)
    for program, one in zip(folder.PROGRAMS, judged):
        rebuilt = os.path.join(work, program)
        put_on(os.path.join(unsigned, program), one.der, rebuilt)
        if not folder.same_bytes(rebuilt, os.path.join(options.folder, program)):
            raise Failed(f"{options.folder}/{program}, its signature removed, is not this build of the sources")
    return judged, record


def verify(options, secret, work, staged):
    judged, record = checked_release(options, work)
    print(verdict.summary(options.folder, judged, options.trust, options.signer, record.get(folder.SOURCE_KEY)))


def attach(options, secret, work, staged):
    """The rebuild with the release's signatures, which --verify's checks prove byte for byte the
    release, becomes dist/."""
    judged, record = checked_release(options, work)
    os.mkdir(os.path.join(staged, "signatures"))
    for program in folder.PROGRAMS:
        shutil.copyfile(os.path.join(work, program), os.path.join(staged, program))
        signature = os.path.join("signatures", f"{program}.sig")
        shutil.copyfile(os.path.join(options.folder, signature), os.path.join(staged, signature))
    shutil.copyfile(os.path.join(options.folder, "toolchain.txt"), os.path.join(staged, "toolchain.txt"))
    folder.write_sums(staged)
    if not folder.same_bytes(os.path.join(staged, "SHA256SUMS"), os.path.join(options.folder, "SHA256SUMS")):
        raise Failed(f"the rebuild with the signatures of {options.folder} is not byte for byte that release")
    dist.into_dist(staged, build.ROOT)
    leaf = judged[-1].leaf
    commit = record.get(folder.SOURCE_KEY)
    print(f"dist/ is now byte for byte the signed release in {visible(options.folder)}"
          f"{f' of commit {commit}' if commit else ''}, signed by {name_of(leaf)} (SHA-256 {fingerprint(leaf)}).")


def show_sums():
    for line in folder.lines_of(os.path.join(build.ROOT, "dist", "SHA256SUMS")):
        print(visible(line))


if __name__ == "__main__":
    # TERM, as the holder passes it on, ends the run as Ctrl-C does: its work folders go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main(sys.argv[1:], dict(os.environ)))
