#!/usr/bin/python3
"""Compares qcheck -y with Apple's fsck_hfs -y on damaged volumes.

    bench/repair_compare.py BUILD_DIR [APPLE_HFS_DIR]   (QUICK=1: fewer seeds)

Makes a volume of known contents (folders, files of random sizes with data
and resource forks, types and creators, some of them fragmented so that
the extents tree holds records), then for each class of damage and seed
damages a copy, repairs one copy with `qcheck -y` and another with
`fsck_hfs -fy` (then `-fyr` where it could not repair, as its message asks),
and counts the files each repair gives back byte for byte: both forks,
type, creator, name and folder, read as MacBinary by qcopy -R -m from the
repaired volume. A file at its place with other bytes counts as wrong.
Apple's checker then judges each repaired volume. Not a test: it prints a
table. Needs APPLE_HFS_DIR (or QUIVANE_APPLE_HFS) holding fsck_hfs.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
APPLE = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("QUIVANE_APPLE_HFS", "")
FSCK = os.path.join(APPLE, "fsck_hfs")
if not os.access(FSCK, os.X_OK):
    sys.exit("repair_compare: no fsck_hfs: give APPLE_HFS_DIR or set QUIVANE_APPLE_HFS")
QUICK = os.environ.get("QUICK") == "1"
SEEDS = range(3 if QUICK else 10)
WORK = tempfile.mkdtemp(prefix="quivane-repair-")
ENV = dict(os.environ, HOME=WORK, LC_ALL="C", QUIVANE_SYNC="no")


def q(op, *args, check=True):
    r = subprocess.run([os.path.join(BUILD, op), *args], cwd=WORK, env=ENV,
                       capture_output=True, timeout=600)
    if check and r.returncode != 0:
        raise RuntimeError(f"{op} {args}: {r.stderr.decode(errors='replace')}")
    return r


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def macbinary(name, ftype, creator, data, rsrc):
    h = bytearray(128)
    h[1] = len(name)
    h[2:2 + len(name)] = name.encode()
    h[65:69] = ftype
    h[69:73] = creator
    struct.pack_into(">II", h, 83, len(data), len(rsrc))
    h[122] = 129
    h[123] = 129
    struct.pack_into(">H", h, 124, crc16(h[:124]))
    pad = lambda b: b + bytes(-len(b) % 128)
    return bytes(h) + pad(data) + pad(rsrc)


def make_volume(image, rng):
    """The volume and its files: {hfs path: (type, creator, data, rsrc)}."""
    q("qformat", "-l", "Known", "-s", "4M", image)
    files = {}
    src = os.path.join(WORK, "src")
    os.makedirs(src, exist_ok=True)
    folders = [":"] + [f":Folder {k}:" for k in range(8)]
    for f in folders[1:]:
        q("qmkdir", f[:-1])
    for k in range(160):
        folder = folders[k % len(folders)]
        name = f"file {k:03d}"
        data = rng.randbytes(rng.choice([0, 100, 700, 3000, 12000]))
        rsrc = rng.randbytes(rng.choice([0, 0, 300, 2000]))
        ftype, creator = b"TEXT" if k % 2 else b"APPL", b"ttxt" if k % 3 else b"MSWD"
        host = os.path.join(src, name)
        with open(host, "wb") as out:
            out.write(macbinary(name, ftype, creator, data, rsrc))
        q("qcopy", "-m", host, folder)
        files[folder + name] = (ftype, creator, data, rsrc)
    for k in range(0, 160, 4):
        path = folders[k % len(folders)] + f"file {k:03d}"
        q("qdel", path)
        del files[path]
    # The rest of the volume filled with one-block files, every other one
    # deleted again: the files written then lie in many pieces, and the
    # extents tree holds their extents beyond the first three. The fillers
    # are not counted.
    q("qmkdir", ":Filler")
    fill = os.path.join(WORK, "fill")
    os.makedirs(fill, exist_ok=True)
    made = []
    for chunk in range(40):
        names = []
        for k in range(chunk * 250, chunk * 250 + 250):
            names.append(os.path.join(fill, f"f{k}"))
            with open(names[-1], "wb") as out:
                out.write(b"x" * 400)
        if q("qcopy", "-r", *names, ":Filler:", check=False).returncode != 0:
            break
        made += [os.path.basename(n) for n in names]
    for k in range(0, len(made), 500):
        q("qdel", *[f":Filler:{n}" for n in made[k:k + 500:2]], check=False)
    for k in range(6):
        name = f"fragmented {k}"
        data = rng.randbytes(20000)
        host = os.path.join(src, name)
        with open(host, "wb") as out:
            out.write(macbinary(name, b"BINA", b"????", data, b""))
        q("qcopy", "-m", host, ":")
        files[":" + name] = (b"BINA", b"????", data, b"")
    return files


def be16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def catalog_nodes(b):
    """Byte offsets of the catalog nodes the map marks in use."""
    mdb = 1024
    alst, absz = be16(b, mdb + 28) * 512, struct.unpack_from(">I", b, mdb + 20)[0]
    offsets = []
    for k in range(3):
        start, count = struct.unpack_from(">HH", b, mdb + 150 + 4 * k)
        for n in range(count * absz // 512):
            offsets.append(alst + start * absz + n * 512)
    header = offsets[0]
    in_use = [o for n, o in enumerate(offsets) if b[header + 248 + n // 8] & (0x80 >> n % 8)]
    return in_use


def extents_nodes(b):
    mdb = 1024
    alst, absz = be16(b, mdb + 28) * 512, struct.unpack_from(">I", b, mdb + 20)[0]
    out = []
    for k in range(3):
        start, count = struct.unpack_from(">HH", b, mdb + 134 + 4 * k)
        out += [alst + start * absz + n * 512 for n in range(count * absz // 512)]
    return out


def zero_nodes(share):
    def damage(b, rng):
        nodes = catalog_nodes(b)
        for o in rng.sample(nodes, max(1, round(len(nodes) * share))):
            b[o:o + 512] = bytes(512)
        return b
    return damage


def random_bytes(b, rng):
    nodes = catalog_nodes(b)
    for _ in range(24):
        o = rng.choice(nodes) + rng.randrange(512)
        b[o] = rng.randrange(256)
    return b


def zero_mdb(b, rng):
    b[1024:1536] = bytes(512)
    return b


def lose_extents(b, rng):
    for o in extents_nodes(b):
        b[o:o + 512] = bytes(512)
    return b


def bitmap_bits(b, rng):
    vbm = be16(b, 1024 + 14) * 512
    count = be16(b, 1024 + 18)
    for _ in range(40):
        n = rng.randrange(count)
        b[vbm + n // 8] ^= 0x80 >> n % 8
    return b


def truncate(b, rng):
    return b[:len(b) - len(b) // 10]


CLASSES = [
    ("catalog nodes zeroed, 1%", zero_nodes(0.01)),
    ("catalog nodes zeroed, 5%", zero_nodes(0.05)),
    ("catalog nodes zeroed, 20%", zero_nodes(0.20)),
    ("random bytes in the catalog", random_bytes),
    ("MDB zeroed", zero_mdb),
    ("extents tree lost", lose_extents),
    ("bitmap bits flipped", bitmap_bits),
    ("image truncated by 10%", truncate),
]


def apple_repair(image):
    r = subprocess.run([FSCK, "-fy", image], capture_output=True, timeout=600)
    text = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    if r.returncode != 0 or "rebuild" in text.lower():
        subprocess.run([FSCK, "-fyr", image], capture_output=True, timeout=600)
        subprocess.run([FSCK, "-fy", image], capture_output=True, timeout=600)


def apple_clean(image):
    r = subprocess.run([FSCK, "-fn", image], capture_output=True, timeout=600)
    return r.returncode == 0 and b"appears to be OK" in r.stdout


def recovered(image, files):
    """(files back byte for byte, files at their place with other bytes)."""
    out = os.path.join(WORK, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if q("qmount", image, check=False).returncode != 0:
        return 0, 0
    q("qcopy", "-R", "-m", ":", out, check=False)
    good = wrong = 0
    root = os.path.join(out, "Known")
    for path, (ftype, creator, data, rsrc) in files.items():
        host = os.path.join(root, *[p for p in path.split(":") if p]) + ".bin"
        try:
            got = open(host, "rb").read()
        except OSError:
            continue
        name = path.split(":")[-1]
        same = (got[1:2 + len(name)] == bytes([len(name)]) + name.encode() and
                got[65:69] == ftype and got[69:73] == creator and
                struct.unpack_from(">II", got, 83) == (len(data), len(rsrc)))
        body = got[128:]
        same = same and body[:len(data)] == data
        rsrc_at = len(data) + (-len(data) % 128)
        same = same and body[rsrc_at:rsrc_at + len(rsrc)] == rsrc
        good += same
        wrong += not same
    return good, wrong


def main():
    rng = random.Random(1)
    base = os.path.join(WORK, "known.img")
    files = make_volume(base, rng)
    q("qumount", check=False)
    original = open(base, "rb").read()
    assert recovered(base, files) == (len(files), 0), "the known volume does not read back"
    print(f"{len(files)} files on a 4 MiB volume; {len(SEEDS)} damaged copies per class\n")
    print("| damage | qcheck -y: files back | fsck_hfs -y (-r): files back | wrong bytes (ours / Apple's)"
          " | clean after, by Apple's checker (ours / Apple's) |")
    print("|---|---|---|---|---|")
    for label, damage in CLASSES:
        ours = apple = ours_wrong = apple_wrong = ours_clean = apple_ok = 0
        for seed in SEEDS:
            damaged = damage(bytearray(original), random.Random(seed * 7919 + len(label)))
            a, b = os.path.join(WORK, "ours.img"), os.path.join(WORK, "apple.img")
            for p in (a, b):
                with open(p, "wb") as out:
                    out.write(damaged)
                if os.path.exists(p + "-journal"):
                    os.unlink(p + "-journal")
            q("qcheck", "-y", a, check=False)
            apple_repair(b)
            g, w = recovered(a, files)
            ours, ours_wrong = ours + g, ours_wrong + w
            g, w = recovered(b, files)
            apple, apple_wrong = apple + g, apple_wrong + w
            ours_clean += apple_clean(a)
            apple_ok += apple_clean(b)
        total = len(files) * len(SEEDS)
        print(f"| {label} | {100 * ours / total:.1f}% | {100 * apple / total:.1f}% | "
              f"{ours_wrong} / {apple_wrong} | {ours_clean}/{len(SEEDS)} / {apple_ok}/{len(SEEDS)} |",
              flush=True)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
