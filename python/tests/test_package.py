"""The package as a user meets it: the README's example run as written,
the package installed by cmake --install and imported from there, its
documentation readable with pydoc, and its stubs naming what it offers."""

import ast
import os
import re
import subprocess

import quivane
from conftest import BUILD, PYTHON, SOURCE, check, pattern


def readme_blocks():
    """The example of the README's Python section and the output it shows:
    its first two indented blocks after the example's introduction."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## From Python"):text.index("## For contributors")]
    blocks = re.findall(r"\n\n((?:    .*\n|\n)+)", section)
    return [re.sub(r"^    ", "", b, flags=re.M).strip("\n") + "\n" for b in blocks[:2]]


def test_the_readme_example_runs_as_written(host):
    # The application it copies: an empty data fork and a resource fork,
    # as MacBinary II.
    quivane.format(host.path("source.img"), size="800K")
    with quivane.mount(host.path("source.img")) as vol:
        with vol.open("TeachText", "wb", type=b"APPL", creator=b"????") as f:
            pass
        with vol.open("TeachText", "wb", fork="rsrc") as f:
            f.write(pattern(17042, 30))
        vol.copy_out("TeachText", host.path("TeachText.bin"), mode="macbinary")
    code, output = readme_blocks()
    done = subprocess.run([PYTHON, "-c", code], cwd=host.root, capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == output
    check(host.path("tools.img"))


def test_the_installed_package_imports_and_works(host):
    prefix = host.path("prefix")
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    found = [root for root, dirs, files in os.walk(prefix) if "__init__.pyi" in files]
    assert len(found) == 1 and found[0].endswith(os.path.join("site-packages", "quivane")), found
    env = dict(os.environ, PYTHONPATH=os.path.dirname(found[0]))
    script = ("import quivane, sys; quivane.format('i.img', size='800K', label='Inst');"
              "v = quivane.mount('i.img'); v.mkdir('Made'); print(quivane.__file__, v.listdir());"
              "v.unmount()")
    done = subprocess.run([PYTHON, "-c", script], cwd=host.root, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(prefix) and done.stdout.endswith("['Made']\n"), done.stdout
    check(host.path("i.img"))


def test_pydoc_reads_the_documentation():
    done = subprocess.run([PYTHON, "-m", "pydoc", "quivane"], capture_output=True, text=True,
                          env=dict(os.environ, PAGER="cat"))
    assert done.returncode == 0, done.stderr
    for said in ("Read, write and create classic Macintosh HFS volumes", "class Volume",
                 "batch(self)", "Groups the operations inside it", "class Damaged",
                 "format(path, size='1440K'"):
        assert said in done.stdout, said


def test_the_stubs_name_what_the_package_offers():
    with open(os.path.join(os.path.dirname(quivane.__file__), "__init__.pyi")) as f:
        tree = ast.parse(f.read())
    stubbed = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert stubbed == set(quivane.__all__)
    volume = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Volume")
    methods = {n.name for n in volume.body if isinstance(n, ast.FunctionDef)}
    public = {name for name in vars(quivane.Volume) if not name.startswith("_")}
    assert public <= methods, public - methods
