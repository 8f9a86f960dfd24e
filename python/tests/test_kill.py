"""A Python process killed in the middle of a batch, at each of its writes
to the medium and the journal in turn (strace injects SIGKILL at the n-th
one, every n, not a sample), leaves a whole volume: the next mount finds
it as before the batch or as after one of its operations, and both
checkers pass. So does one whose n-th write fails (EIO), which raises
quivane.Error and is never told it succeeded, and one that exits without
unmounting."""

import os
import shutil
import signal
import subprocess

import pytest

import quivane
from conftest import PYTHON, check, model, pattern

SCRIPT = r"""
import os, sys
import quivane
image, stop, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
vol = quivane.mount(image)
steps = [
    lambda: vol.mkdir("New"),
    lambda: vol.copy_in(source, "New:", mode="raw"),
    lambda: vol.rename("Old", "New:Old"),
    lambda: vol.remove("Gone"),
    lambda: vol.set_info("New:Old", type=b"TEXT", creator=b"ttxt"),
    lambda: vol.open("New:Written", "wb", fork="rsrc").write(b"r" * 40000),
]
with vol.batch():
    for step in steps[:stop]:
        step()
if len(sys.argv) > 4:
    # Without unmounting, a file left open for writing: its operation
    # never ended, so nothing of it is kept.
    left = vol.open("Open", "wb")
    left.write(b"x" * 1000)
    os._exit(0)
vol.unmount()
"""
STEPS = 6


@pytest.fixture
def sweep(host):
    image = host.path("disk.img")
    quivane.format(image, size="1440K", label="Kill")
    with quivane.mount(image) as vol:
        for name, seed in (("Old", 1), ("Gone", 2)):
            with vol.open(name, "wb") as f:
                f.write(pattern(30000, seed))
    host.write("script.py", SCRIPT.encode())
    host.write("source", pattern(200000, 3))
    shutil.copy(image, host.path("base.img"))
    return host


def run(host, stop, strace=(), *extra):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    args = [*strace, PYTHON, host.path("script.py"), host.path("disk.img"), str(stop),
            host.path("source"), *extra]
    return subprocess.run(args, cwd=host.root, env=env, capture_output=True, text=True)


def restore(host):
    shutil.copy(host.path("base.img"), host.path("disk.img"))
    for leftover in ("disk.img-journal", "disk.img-journal.unused"):
        if os.path.exists(host.path(leftover)):
            os.remove(host.path(leftover))


def whole_after_next_mount(host):
    """The model of the volume after a mount that finishes or drops what
    the killed process left, once both checkers have judged it."""
    with quivane.mount(host.path("disk.img")):
        pass
    assert not os.path.exists(host.path("disk.img-journal.unused"))
    check(host.path("disk.img"))
    return model(host.path("disk.img"))


def allowed_models(sweep):
    """The volume before the batch and after each of its operations."""
    allowed = []
    for stop in range(STEPS + 1):
        restore(sweep)
        done = run(sweep, stop)
        assert done.returncode == 0, done.stderr
        allowed.append(model(sweep.path("disk.img")))
    assert allowed[0] != allowed[-1]
    return allowed


def each_write(sweep, inject):
    """Runs the whole batch with inject (a strace option for the call and
    its number) at each write to the medium and the journal in turn, every
    one: yields (call, n, calls, the run's outcome)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    paths = ["-P", sweep.path("disk.img"), "-P", sweep.path("disk.img-journal")]
    for call in ("pwrite64", "write", "writev"):
        restore(sweep)
        log = sweep.path("calls.log")
        done = run(sweep, STEPS, ["strace", "-qq", "-o", log, *paths, "-e", "trace=" + call])
        assert done.returncode == 0, done.stderr
        with open(log) as f:
            calls = sum(1 for line in f if line.startswith(call + "("))
        for n in range(1, calls + 1):
            restore(sweep)
            done = run(sweep, STEPS, ["strace", "-qq", "-o", "/dev/null", *paths,
                                      "-e", "trace=" + call, "-e", inject(call, n)])
            yield call, n, calls, done


def test_a_kill_at_every_write_of_a_batch_leaves_a_whole_volume(sweep):
    allowed = allowed_models(sweep)
    points = 0
    for call, n, calls, done in each_write(
            sweep, lambda call, n: "inject=%s:signal=KILL:when=%d" % (call, n)):
        assert done.returncode == -signal.SIGKILL, (call, n, done.stderr)
        assert whole_after_next_mount(sweep) in allowed, "killed at %s %d of %d" % (call, n, calls)
        points += 1
    assert points > 5


def test_a_failed_write_raises_and_leaves_a_whole_volume(sweep):
    allowed = allowed_models(sweep)
    points = 0
    for call, n, calls, done in each_write(
            sweep, lambda call, n: "inject=%s:error=EIO:when=%d" % (call, n)):
        where = "%s %d of %d failed" % (call, n, calls)
        after = whole_after_next_mount(sweep)
        if done.returncode == 0:
            # Told it succeeded: it did.
            assert after == allowed[-1], where
        else:
            assert "quivane.Error: [Errno 5]" in done.stderr, (where, done.stderr)
            assert after in allowed, where
        points += 1
    assert points > 5


def test_a_process_that_exits_without_unmounting_leaves_its_calls(sweep):
    done = run(sweep, STEPS, (), "exit")
    assert done.returncode == 0, done.stderr
    after = whole_after_next_mount(sweep)
    with quivane.mount(sweep.path("disk.img")) as vol:
        assert vol.listdir("New") == ["Old", "source", "Written"]
        assert not vol.exists("Gone") and not vol.exists("Open")
        assert vol.stat("New:Old").type == b"TEXT"
    assert after == model(sweep.path("disk.img"))
