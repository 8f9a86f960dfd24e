"""Fixtures of the package's tests: the build tree's commands, a scratch
HOME for them, fresh volumes, and the checkers that judge every volume a
test changes (check_volume: ours and, with QUIVANE_APPLE_HFS, Apple's)."""

import hashlib
import os
import subprocess
import sys

import pytest

import quivane

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("QUIVANE_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
SOURCE = os.path.abspath(os.environ.get("QUIVANE_SOURCE_DIR", os.path.join(HERE, "..", "..")))
PYTHON = os.environ.get("QUIVANE_PYTHON", sys.executable)
# The tests run their scripts in scratch directories: the package's path
# must not depend on where pytest was started.
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)


class Host:
    """A scratch directory with a HOME of its own, where the commands run."""

    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ, HOME=self.home, QUIVANE_SYNC="no")

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run(self, command, *args, ok=True):
        """Runs a command of the build tree: (status, stdout, stderr)."""
        done = subprocess.run([os.path.join(BUILD, command), *args], cwd=self.root, env=self.env,
                              capture_output=True)
        if ok:
            assert done.returncode == 0, (command, args, done.stdout, done.stderr)
        return done.returncode, done.stdout, done.stderr


@pytest.fixture
def host(tmp_path):
    return Host(tmp_path)


@pytest.fixture
def floppy(host):
    """A fresh 1440K volume named Test."""
    image = host.path("floppy.img")
    quivane.format(image, size="1440K", label="Test")
    return image


def check(image, partition=0):
    """Asserts that both checkers find the volume whole."""
    args = [os.path.join(BUILD, "python", "tests", "check_volume"), image]
    if partition:
        args.append(str(partition))
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def pattern(size, seed):
    """size bytes that differ with seed."""
    out = bytearray()
    block = seed.to_bytes(4, "big")
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def model(image, partition=None):
    """The volume as a sorted list of lines: each entry with its type,
    creator and a digest of both forks."""
    lines = []
    with quivane.mount(image, partition=partition, readonly=True) as vol:
        for dirpath, dirnames, filenames in vol.walk(b""):
            for name in dirnames:
                lines.append((dirpath + b":" + name, b"dir"))
            for name in filenames:
                path = dirpath + b":" + name
                st = vol.stat(path)
                digest = hashlib.sha256()
                for fork in ("data", "rsrc"):
                    with vol.open(path, fork=fork) as f:
                        digest.update(f.read())
                lines.append((path, st.type + st.creator + digest.digest()))
    return sorted(lines)
