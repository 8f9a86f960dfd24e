"""What the package writes, the commands read, and the other way round:
files, their forks and attributes, each conversion, and folder trees."""

import os

import pytest

import quivane
from conftest import check, model, pattern

DATA = pattern(70000, 10)
RSRC = pattern(5000, 11)
TEXT = b"Line one\rand two, \x8e\r" * 3000


def make_app(vol, path, data=DATA):
    with vol.open(path, "wb", type=b"APPL", creator=b"EDIT") as f:
        f.write(data)
    with vol.open(path, "wb", fork="rsrc") as f:
        f.write(RSRC)


def test_a_file_written_here_reads_back_through_the_commands(host, floppy):
    with quivane.mount(floppy) as vol:
        vol.mkdir("Apps")
        make_app(vol, "Apps:Editor")
        vol.set_info("Apps:Editor", locked=True)
    host.run("qmount", floppy)
    _, out, _ = host.run("qls", "-l", ":Apps")
    assert b"APPL/EDIT" in out and b"Editor" in out, out
    host.run("qcopy", "-r", ":Apps:Editor", "data")
    host.run("qcopy", "-d", ":Apps:Editor", "pair")
    assert host.read("data") == DATA
    assert RSRC in host.read("._pair")
    check(floppy)


def test_a_file_the_commands_wrote_reads_back_here(host):
    image = host.path("cmd.img")
    host.run("qformat", "-l", "Cmd", "-s", "1440K", image)
    host.write("data", DATA)
    host.run("qmkdir", ":Stuff")
    host.run("qcopy", "-r", "data", ":Stuff:Editor")
    host.run("qattrib", "-t", "APPL", "-c", "EDIT", "+i", ":Stuff:Editor")
    host.run("qumount")
    with quivane.mount(image) as vol:
        assert vol.name == "Cmd"
        st = vol.stat("Stuff:Editor")
        assert (st.type, st.creator, st.invisible, st.data_size) == (b"APPL", b"EDIT", True, len(DATA))
        with vol.open("Stuff:Editor") as f:
            assert f.read() == DATA
        # And a change made here the commands see.
        vol.rename("Stuff:Editor", "Stuff:Renamed")
    host.run("qmount", image)
    _, out, _ = host.run("qls", "-a", ":Stuff")
    assert out.split() == [b"Renamed"]
    check(image)


@pytest.mark.parametrize("mode, letter, name, keeps_rsrc", [
    ("macbinary", "-m", "Editor.bin", True),
    ("binhex", "-b", "Editor.hqx", True),
    ("applesingle", "-s", "Editor.as", True),
    ("appledouble", "-d", "Editor", True),
    ("text", "-t", "Editor.txt", False),
    ("raw", "-r", "Editor", False),
])
def test_each_conversion_matches_the_commands(host, floppy, mode, letter, name, keeps_rsrc):
    data = TEXT if mode == "text" else DATA
    with quivane.mount(floppy) as vol:
        make_app(vol, "Editor", data)
    os.mkdir(host.path("ours"))
    os.mkdir(host.path("theirs"))
    with quivane.mount(floppy) as vol:
        vol.copy_out("Editor", host.path("ours"), mode=mode)
    host.run("qmount", floppy)
    host.run("qcopy", letter, ":Editor", "theirs")
    host.run("qumount")
    for made in sorted(os.listdir(host.path("theirs"))):
        ours = host.read(os.path.join("ours", made))
        theirs = host.read(os.path.join("theirs", made))
        if mode != "binhex" and mode != "macbinary":
            assert ours == theirs, made
    assert sorted(os.listdir(host.path("ours"))) == sorted(os.listdir(host.path("theirs")))
    # In again, as qcopy would: the same forks (the data alone for text and
    # raw, text's line ends converted both ways).
    with quivane.mount(floppy) as vol:
        vol.mkdir("Back")
        vol.copy_in(host.path(os.path.join("ours", name)), "Back:", mode=mode)
        (back,) = vol.listdir("Back")
        st = vol.stat("Back:" + back)
        with vol.open("Back:" + back) as f:
            assert f.read() == data
        if keeps_rsrc:
            assert (st.type, st.creator) == (b"APPL", b"EDIT")
            with vol.open("Back:" + back, fork="rsrc") as f:
                assert f.read() == RSRC
    check(floppy)


def build_tree(vol):
    vol.makedirs("Tree:Sub:Deep")
    make_app(vol, "Tree:Sub:App")
    with vol.open("Tree:Read Me", "wb", type=b"TEXT", creator=b"ttxt") as f:
        f.write(b"one\rtwo\r")
    with vol.open("Tree:Sub:Deep:a/b", "wb") as f:  # "/" in the name: ":" on the host
        f.write(b"slash")
    vol.set_info("Tree:Sub", invisible=True)


def test_trees_cross_as_the_commands_copy_them(host, floppy):
    with quivane.mount(floppy) as vol:
        build_tree(vol)
    original = model(floppy)
    # Out here, in by the commands; out by the commands, in here.
    with quivane.mount(floppy) as vol:
        vol.copy_out_tree("Tree", host.path("ours"))
    host.run("qmount", floppy)
    host.run("qcopy", "-R", ":Tree", "theirs")
    host.run("qumount")
    for dirpath, dirnames, filenames in os.walk(host.path("theirs")):
        mine = dirpath.replace(host.path("theirs"), host.path("ours"), 1)
        assert sorted(os.listdir(mine)) == sorted(dirnames + filenames)
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as a, open(os.path.join(mine, name), "rb") as b:
                assert a.read() == b.read(), name
    assert os.path.exists(host.path("ours/Sub/Deep/a:b"))

    for source, image in (("ours", "in_cmd.img"), ("theirs", "in_py.img")):
        quivane.format(host.path(image), size="1440K", label="Test")
    host.run("qmount", host.path("in_cmd.img"))
    host.run("qcopy", "-R", "ours", ":")
    host.run("qrename", ":ours", ":Tree")
    host.run("qumount")
    os.symlink("Sub", host.path("theirs/link"))
    with quivane.mount(host.path("in_py.img")) as vol:
        assert vol.copy_in_tree(host.path("theirs"), ":") == [host.path("theirs/link")]
        vol.rename("theirs", "Tree")
        assert vol.stat("Tree:Sub").invisible
    for image in ("in_cmd.img", "in_py.img"):
        assert model(host.path(image)) == original, image
        check(host.path(image))
