"""Names with Mac Roman characters: str converted as the commands convert
them, bytes crossing exactly, and what the commands show of both."""

import pytest

import quivane
from conftest import check


@pytest.fixture(autouse=True)
def utf8(monkeypatch):
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    monkeypatch.delenv("QUIVANE_CHARSET", raising=False)


def test_str_and_bytes_name_the_same_entries(host):
    image = host.path("names.img")
    quivane.format(image, label="Café")
    with quivane.mount(image) as vol:
        assert vol.name == "Café" and vol.info(as_bytes=True)["name"] == b"Caf\x8e"
        vol.mkdir("Résumé ƒ π")
        with vol.open("Résumé ƒ π:Naïve", "wb") as f:
            f.write(b"x")
        vol.mkdir(b"\xa5Bullet")  # "•"
        vol.mkdir(b"e\xcc\x81")  # bytes cross as they are, not as UTF-8
        assert sorted(vol.listdir()) == sorted(["Résumé ƒ π", "•Bullet", "eÃÅ"])
        assert sorted(vol.listdir(b"")) == sorted([b"R\x8esum\x8e \xc4 \xb9", b"\xa5Bullet",
                                                   b"e\xcc\x81"])
        assert vol.listdir(b"R\x8esum\x8e \xc4 \xb9") == [b"Na\x95ve"]
        assert vol.stat("•Bullet").is_dir
        assert list(vol.walk(b"\xa5Bullet")) == [(b"\xa5Bullet", [], [])]
        with pytest.raises(quivane.Error, match="U\\+65E5"):
            vol.mkdir("日本")
    host.env["LC_ALL"] = "C.UTF-8"
    host.run("qmount", image)
    _, out, _ = host.run("qls", "-1", ":")
    assert sorted(out.decode().split("\n")[:-1]) == sorted(["Résumé ƒ π", "•Bullet", "eÃÅ"])
    host.run("qmkdir", ":Œuvre")
    host.run("qumount")
    with quivane.mount(image) as vol:
        assert vol.exists(b"\xceuvre") and "Œuvre" in vol.listdir()
    check(image)


def test_a_decomposed_name_is_composed_as_the_commands_compose_it(floppy):
    with quivane.mount(floppy) as vol:
        vol.mkdir("e\u0301t\u00e9")
        assert vol.listdir(b"") == [b"\x8et\x8e"]


def test_without_conversion_bytes_cross_unchanged(floppy, monkeypatch):
    monkeypatch.setenv("QUIVANE_CHARSET", "none")
    with quivane.mount(floppy) as vol:
        vol.mkdir("é")
        assert vol.listdir(b"") == [b"\xc3\xa9"] and vol.listdir() == ["é"]
    check(floppy)
