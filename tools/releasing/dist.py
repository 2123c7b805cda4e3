"""The run's work folders and dist/: each work folder is marked as the tool's own, so that a later
run deletes only folders of its names and mark; the new release, staged beside dist/, becomes
dist/ in one rename that swaps the two, so that dist/ is never missing and, whatever fails, is
left as it was."""

import contextlib
import ctypes
import os
import shutil
import signal
import tempfile

from .failures import Failed
from .folder import WORK_MARK

# The work folders of a run, named so that nothing of a user's is ever taken for one.
WORK_PREFIX = "norvela-release-work."
STAGED_PREFIX = ".dist.norvela-release-work."


def work_folder(parent, prefix):
    """A work folder of this run's, marked as the tool's own, of the mode the umask gives."""
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(path, 0o777 & ~umask)
    open(os.path.join(path, WORK_MARK), "w").close()
    return path


def clear_left_work(root):
    """What a run killed outright left: only folders of the tool's own names and mark."""
    for parent, prefix in ((root, STAGED_PREFIX), (os.path.join(root, "build", "release"), WORK_PREFIX)):
        if not os.path.isdir(parent):
            continue
        for name in os.listdir(parent):
            path = os.path.join(parent, name)
            if (name.startswith(prefix) and not os.path.islink(path) and
                    os.path.isfile(os.path.join(path, WORK_MARK))):
                remove(path)
    # A run killed between the swap and the mark's removal.
    mark = os.path.join(root, "dist", WORK_MARK)
    if os.path.isfile(mark) and not os.path.islink(mark):
        os.unlink(mark)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def uninterrupted():
    """Ctrl-C and TERM wait until what is done here is done."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN), signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous[0])
        signal.signal(signal.SIGTERM, previous[1])


def into_dist(staged, root):
    """staged, beside dist/, becomes dist/; the old one then goes, whatever stops the run."""
    with uninterrupted():
        _swap(staged, os.path.join(root, "dist"))


def _swap(staged, dist):
    # The mark stays until the rename is made: a swap that fails leaves a work folder that this
    # run's end, or the next run, deletes.
    if not os.path.lexists(dist):
        try:
            os.rename(staged, dist)
        except OSError as why:
            raise Failed(f"dist/ could not be made: {why.strerror}") from None
        os.unlink(os.path.join(dist, WORK_MARK))
        return
    libc = ctypes.CDLL(None, use_errno=True)
    rename_exchange, at_fdcwd = 2, -100
    if libc.renameat2(at_fdcwd, os.fsencode(staged), at_fdcwd, os.fsencode(dist), rename_exchange):
        raise Failed(f"dist/ could not be replaced: {os.strerror(ctypes.get_errno())}")
    os.unlink(os.path.join(dist, WORK_MARK))
    # What was dist/ is in staged's place now, under the run's name: it goes as its work does.
    remove(staged)
