"""The package's main paths and its errors: formatting each kind of image,
mounting, listing, files and their forks, the changes, and the exception
each failure raises. Every volume a test changes is judged by both
checkers."""

import datetime
import errno
import io
import os
import struct

import pytest

import quivane
from conftest import check, pattern


@pytest.mark.parametrize("kind, size, partition, total", [
    ("raw", "1440K", None, 1440 * 1024),
    ("raw", 1600 * 1024, None, 1600 * 1024),
    ("diskcopy", "800K", None, 800 * 1024),
    # Each of two partitions: half of what the map and the driver area
    # (blocks 0-1823) leave.
    ("partitioned", "4M", 2, (4 * 1024 * 1024 - 1824 * 512) // 2),
    ("partitioned", "4M", None, (4 * 1024 * 1024 - 1824 * 512) // 2),  # the first
])
def test_format_makes_each_kind_of_image(host, kind, size, partition, total):
    image = host.path("disk.img")
    quivane.format(image, size=size, label="Made", kind=kind, partitions=2)
    with quivane.mount(image, partition=partition) as vol:
        assert vol.name == "Made"
        assert vol.listdir() == []
        assert not vol.readonly
        # The volume fills its medium but for the map (and the MDBs).
        assert total * 0.9 < vol.size <= total
        vol.mkdir("Folder")
    check(image, partition or (1 if kind == "partitioned" else 0))
    if kind == "diskcopy":
        # The header names the image and counts its data.
        with open(image, "rb") as f:
            header = f.read(84)
        assert header[1:5] == b"Made" and struct.unpack(">I", header[64:68])[0] == total


@pytest.mark.parametrize("size, message", [("12Q", "bad size"), (-5, "bad size"), (700, "bad size")])
def test_format_refuses_a_bad_size(host, size, message):
    with pytest.raises(ValueError, match=message):
        quivane.format(host.path("disk.img"), size=size)
    assert not os.path.exists(host.path("disk.img"))


def test_entries_and_their_attributes(floppy):
    with quivane.mount(floppy) as vol:
        vol.makedirs("A:B:C")
        vol.makedirs("A:B", exist_ok=True)
        with vol.open("A:B:Note", "wb", type=b"TEXT", creator=b"ttxt") as f:
            assert f.write(b"hello\r") == 6
        with vol.open("A:B:Note", "wb", fork="rsrc") as f:
            f.write(pattern(3000, 1))
        st = vol.stat("A:B:Note")
        assert (st.type, st.creator, st.data_size, st.rsrc_size) == (b"TEXT", b"ttxt", 6, 3000)
        assert not st.is_dir and not st.locked and not st.invisible
        now = datetime.datetime.now(datetime.timezone.utc)
        assert abs((st.modified - now).total_seconds()) < 120
        assert vol.stat("A").is_dir and vol.stat("A").valence == 1
        assert vol.exists(":A:B:Note") and not vol.exists("A:Nope") and not vol.exists("A:B:Note:X")
        assert list(vol.walk()) == [("", ["A"], []), ("A", ["B"], []), ("A:B", ["C"], ["Note"]),
                                    ("A:B:C", [], [])]
        assert [d for d, _, _ in vol.walk("A", topdown=False)] == ["A:B:C", "A:B", "A"]

        when = datetime.datetime(1995, 5, 17, 12, 0, tzinfo=datetime.timezone.utc)
        vol.set_info("A:B:Note", type=b"APPL", creator="EDIT", locked=True, invisible=True,
                      created=when)
        st = vol.stat("A:B:Note")
        assert (st.type, st.creator, st.locked, st.invisible, st.created) == (
            b"APPL", b"EDIT", True, True, when)
        vol.set_info("A:B:Note", locked=False, invisible=False)
        vol.rename("A:B:Note", "A:B:Letter")
        vol.rename("A:B:Letter", "A")  # into the folder
        assert vol.listdir("A") == ["B", "Letter"]
        vol.remove("A:Letter")
        vol.rmdir("A:B:C")
        assert vol.free > 1300 * 1024
    check(floppy)


def test_a_fork_as_a_binary_file(floppy):
    data = pattern(100000, 2)
    with quivane.mount(floppy) as vol:
        with vol.open("F", "wb") as f:
            assert isinstance(f, io.RawIOBase) and f.writable() and not f.readable()
            for at in range(0, len(data), 7000):
                f.write(memoryview(data)[at:at + 7000])
            assert f.tell() == len(data)
            f.truncate(90000)
            f.seek(0, os.SEEK_END)
            assert f.tell() == 90000
        with vol.open("F", "ab") as f:
            f.write(b"tail")
        with vol.open("F") as f:
            assert f.readable() and not f.writable()
            assert f.read(10) == data[:10]
            buf = bytearray(5000)
            assert f.readinto(buf) == 5000 and bytes(buf) == data[10:5010]
            assert f.seek(-4, os.SEEK_END) == 90000
            assert f.read() == b"tail" and f.read() == b""
            f.seek(1000)
            assert f.read(20) == data[1000:1020]
            assert len(f.read(1 << 50)) == 90004 - 1020  # what the fork holds
            assert f.seek(1 << 40) == 90004  # kept within the fork
            with pytest.raises(io.UnsupportedOperation):
                f.write(b"x")
        with io.BufferedReader(vol.open("F")) as f:
            assert f.read() == data[:90000] + b"tail"
        with vol.open("F", "wb") as f:
            f.write(b"abc")
            f.truncate(10)  # longer: zeros, the position kept
            assert f.tell() == 3
        with vol.open("F") as f:
            assert f.read() == b"abc" + bytes(7)
        f = vol.open("F")
        f.close()
        with pytest.raises(ValueError):
            f.read()
    check(floppy)


def _damage_catalog(image):
    """Overwrites the catalog tree's nodes after its header node."""
    with open(image, "r+b") as f:
        f.seek(1024)
        mdb = f.read(162)
        block_size = struct.unpack(">I", mdb[20:24])[0]
        first_block = struct.unpack(">H", mdb[28:30])[0]
        start = struct.unpack(">H", mdb[150:152])[0]
        f.seek(first_block * 512 + start * block_size + 512)
        f.write(b"\xff" * 2048)


def test_each_failure_raises_its_exception(floppy, host):
    with quivane.mount(floppy) as vol:
        vol.mkdir("Dir")
        with vol.open("Dir:File", "wb") as f:
            f.write(b"x")
        cases = [
            (lambda: vol.stat("Nope"), quivane.NotFound, FileNotFoundError, errno.ENOENT),
            (lambda: vol.open("Nope"), quivane.NotFound, FileNotFoundError, errno.ENOENT),
            (lambda: vol.mkdir("Dir"), quivane.Exists, FileExistsError, errno.EEXIST),
            (lambda: vol.rmdir("Dir"), quivane.NotEmpty, OSError, errno.ENOTEMPTY),
            (lambda: vol.remove("Dir"), quivane.IsADirectory, IsADirectoryError, errno.EISDIR),
            (lambda: vol.open("Dir", "wb"), quivane.IsADirectory, IsADirectoryError, errno.EISDIR),
            (lambda: vol.listdir("Dir:File"), quivane.NotADirectory, NotADirectoryError,
             errno.ENOTDIR),
            (lambda: vol.makedirs("Dir:File:Sub"), quivane.NotADirectory, NotADirectoryError,
             errno.ENOTDIR),
            (lambda: vol.set_info("Dir", type=b"TEXT"), quivane.IsADirectory, IsADirectoryError,
             errno.EISDIR),
            (lambda: quivane.mount(floppy), quivane.Busy, OSError, errno.EBUSY),
            (lambda: quivane.format(floppy), quivane.Busy, OSError, errno.EBUSY),
        ]
        for call, error, builtin, number in cases:
            with pytest.raises(error) as raised:
                call()
            assert isinstance(raised.value, builtin) and isinstance(raised.value, quivane.Error)
            assert raised.value.errno == number, raised.value
        for bad in (lambda: vol.open("F", "r+b"), lambda: vol.open("F", fork="both"),
                    lambda: vol.copy_in(floppy, "Dir:", mode="zip"),
                    lambda: vol.set_info("Dir:File", type=b"TOOLONG")):
            with pytest.raises(ValueError):
                bad()
        with pytest.raises(TypeError):
            vol.stat(3)

        # A locked file refuses changes; a failed change leaves nothing.
        vol.set_info("Dir:File", locked=True)
        with pytest.raises(quivane.Locked):
            vol.remove("Dir:File")
        vol.set_info("Dir:File", locked=False)

        # A change while a file is open to write would share its operation.
        with vol.open("Dir:Open", "wb") as f:
            with pytest.raises(quivane.Busy):
                vol.mkdir("Other")
            with pytest.raises(quivane.Busy):
                vol.open("Dir:Second", "wb")
            assert vol.listdir("Dir") == ["File", "Open"]  # reading goes on
        vol.mkdir("Other")

        # Full: the copy is refused whole, and what was there stays.
        big = host.write("big", pattern(1500 * 1024, 3))
        before = vol.free
        with pytest.raises(quivane.VolumeFull) as raised:
            vol.copy_in(big, "Dir:", mode="raw")
        assert raised.value.errno == errno.ENOSPC
        assert vol.free == before and vol.listdir("Dir") == ["File", "Open"]
    check(floppy)

    with quivane.mount(floppy, readonly=True) as vol:
        assert vol.readonly
        with pytest.raises(quivane.ReadOnly):
            vol.mkdir("X")
        with pytest.raises(quivane.ReadOnly):
            vol.open("Dir:File", "ab")
    vol.unmount()  # twice: nothing
    with pytest.raises(quivane.Error) as raised:
        vol.listdir()
    assert raised.value.errno == errno.EBADF

    with pytest.raises(quivane.NotFound):
        quivane.mount(host.path("missing.img"))
    _damage_catalog(floppy)
    with pytest.raises(quivane.Damaged) as raised:
        with quivane.mount(floppy, readonly=True) as vol:
            for _ in vol.walk():
                pass
    assert raised.value.tree == "catalog tree" and raised.value.node >= 1, raised.value
    assert "catalog tree, node" in str(raised.value)


def test_a_batch_is_one_write_out(floppy):
    with quivane.mount(floppy) as vol:
        with vol.batch():
            for i in range(50):
                with vol.open("f%d" % i, "wb") as f:
                    f.write(pattern(100, i))
            vol.mkdir("Folder")
            # Before its end nothing has reached the medium.
            with open(floppy, "rb") as f:
                image = f.read()
            assert b"Folder" not in image
            with pytest.raises(quivane.Exists):
                vol.mkdir("Folder")  # undone alone; the batch goes on
            vol.rename("f0", "Folder")
        with open(floppy, "rb") as f:
            assert b"Folder" in f.read()
        assert len(vol.listdir()) == 50 and vol.listdir("Folder") == ["f0"]
    check(floppy)


def test_an_unmount_closes_what_is_open_and_keeps_what_was_written(floppy):
    vol = quivane.mount(floppy)
    w = vol.open("Kept", "wb")
    w.write(b"written")
    r = vol.open("Kept")
    vol.unmount()
    with pytest.raises(quivane.Error):
        r.read()
    w.close()  # already closed by the unmount: nothing
    with quivane.mount(floppy) as vol:
        with vol.open("Kept") as f:
            assert f.read() == b"written"
    check(floppy)
