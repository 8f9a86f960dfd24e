"""Threads on one volume: readers going on while another thread writes see
whole data, changes that would share the writer's operation are refused
with Busy, and an unmount under their feet ends their calls cleanly."""

import faulthandler
import subprocess
import threading
import time

import quivane
from conftest import PYTHON, check, pattern

FIXED = pattern(300000, 20)
WRITTEN = pattern(1024 * 1024, 21)


def test_readers_go_on_while_another_thread_writes(floppy):
    with quivane.mount(floppy) as vol:
        with vol.open("Fixed", "wb") as f:
            f.write(FIXED)
        writing = threading.Event()
        done = threading.Event()
        problems = []
        refused = []
        tried = threading.Event()

        def writer():
            try:
                with vol.open("Big", "wb") as f:
                    writing.set()
                    for at in range(0, len(WRITTEN), 4096):
                        f.write(WRITTEN[at:at + 4096])
                        if at == len(WRITTEN) // 2:
                            # Half written: a reader's change must meet it.
                            tried.wait(30)
            except Exception as e:  # noqa: BLE001 - reported below
                problems.append(repr(e))
            finally:
                writing.set()
                done.set()

        def reader(n):
            writing.wait()
            rounds = 0
            while not done.is_set() or rounds < 3:
                try:
                    with vol.open("Fixed") as f:
                        if f.read() != FIXED:
                            problems.append("reader %d read other bytes" % n)
                    if set(vol.listdir()) - {"Fixed", "Big", "T0", "T1", "T2"}:
                        problems.append("reader %d listed %r" % (n, vol.listdir()))
                    vol.stat("Fixed")
                    try:
                        vol.mkdir("T%d" % n)
                        vol.rmdir("T%d" % n)
                    except quivane.Busy:
                        refused.append(n)
                        tried.set()
                except Exception as e:  # noqa: BLE001 - reported below
                    problems.append(repr(e))
                rounds += 1

        threads = [threading.Thread(target=writer)] + [
            threading.Thread(target=reader, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert problems == []
        assert refused, "no change was tried while the file was open for writing"
        with vol.open("Big") as f:
            assert f.read() == WRITTEN
        assert sorted(vol.listdir()) == ["Big", "Fixed"]
    check(floppy)


def test_an_unmount_under_other_threads_ends_their_calls_cleanly(floppy):
    vol = quivane.mount(floppy)
    with vol.open("Fixed", "wb") as f:
        f.write(FIXED)
    started = threading.Barrier(4)
    outcomes = []

    def reader():
        started.wait()
        try:
            while True:
                with vol.open("Fixed") as f:
                    while f.read(1000):
                        pass
        except (quivane.Error, ValueError) as e:
            outcomes.append(type(e).__name__)
        except Exception as e:  # noqa: BLE001 - reported below
            outcomes.append("unexpected " + repr(e))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    started.wait()
    vol.unmount()
    for t in threads:
        t.join()
    assert len(outcomes) == 3 and not [o for o in outcomes if o.startswith("unexpected")], outcomes
    check(floppy)



HOLDER = r"""
import sys
import quivane
vol = quivane.mount(sys.argv[1])
print("held", flush=True)
sys.stdin.read()
vol.unmount()
"""


def test_a_call_that_waits_lets_other_threads_run(floppy):
    # Another process holds the medium: a mount here waits for it inside
    # the library. Only with the interpreter's lock let go during that wait
    # can this thread go on to release the holder; were it held, the
    # watchdog would end the process.
    holder = subprocess.Popen([PYTHON, "-c", HOLDER, floppy], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    mounted = []
    waiting = threading.Thread(target=lambda: mounted.append(quivane.mount(floppy)))
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        waiting.start()
        time.sleep(0.3)
        assert waiting.is_alive() and not mounted
        holder.communicate(b"", timeout=30)
        waiting.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert holder.returncode == 0
    (vol,) = mounted
    vol.mkdir("After")
    vol.unmount()
    check(floppy)
