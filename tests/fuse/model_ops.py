# Random file-system operations on the mount and on a model, a host
# directory beside which the resource forks and types are kept, each
# operation's outcome (done, or the errno it met) compared, and the trees
# compared every few operations and at the end.
#   model_ops.py MOUNT MODEL META SEED COUNT [STATES]
#   model_ops.py describe MOUNT OUT
# META holds the model's forks and types between runs (a run of COUNT 0
# compares alone, as after the volume was mounted again). With STATES, each
# operation is committed (an fsync of the mount's root) and the mount's
# tree is then added to STATES, one line each, as describe writes it.
import errno, hashlib, json, os, random, sys

RSRC = "user.com.apple.ResourceFork"

def attribute(path, name):
    try:
        return os.getxattr(path, name)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return b""
        raise

def describe(root):
    lines = []
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        for n in sorted(dirs):
            lines.append("D " + os.path.normpath(os.path.join(rel, n)))
        for n in sorted(files):
            p = os.path.join(top, n)
            lines.append("F %s %s %s %s" % (
                os.path.normpath(os.path.join(rel, n)),
                hashlib.md5(open(p, "rb").read()).hexdigest(),
                hashlib.md5(attribute(p, RSRC)).hexdigest(), attribute(p, "hfs.type").hex()))
    return json.dumps(sorted(lines))

if sys.argv[1] == "describe":
    open(sys.argv[3], "w").write(describe(sys.argv[2]) + "\n")
    sys.exit(0)

mnt, model, meta_path, seed, count = sys.argv[1:6]
states_path = sys.argv[6] if len(sys.argv) > 6 else None
rng = random.Random(int(seed))
meta = json.load(open(meta_path)) if os.path.exists(meta_path) else {}

def entries(kind):
    found = []
    for top, dirs, files in os.walk(model):
        rel = os.path.relpath(top, model)
        rel = "" if rel == "." else rel
        for n in (dirs if kind == "dir" else files):
            found.append(os.path.join(rel, n))
    return sorted(found)  # the host's listing order would make a seed's run vary

def folders():
    return [""] + entries("dir")

def new_name():
    return "".join(rng.choice("abcde\u00e9\u00f1: ") for _ in range(rng.randint(1, 8))).strip() or "n"

def data(n):
    return rng.randbytes(n)

def outcome(call):
    try:
        call()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]

def both(what, call):
    got = outcome(lambda: call(mnt))
    want = outcome(lambda: call(model))
    if got != want:
        sys.exit("%s: the mount %s, the model %s" % (what, got, want))
    return want == "ok"

def write_at(root, path, offset, bytes_):
    fd = os.open(os.path.join(root, path), os.O_WRONLY)
    try:
        os.pwrite(fd, bytes_, offset)
    finally:
        os.close(fd)

def move_meta(src, dst):
    for key in list(meta):
        if key == src or key.startswith(src + "/"):
            meta[dst + key[len(src):]] = meta.pop(key)

def drop_meta(path):
    for key in list(meta):
        if key == path or key.startswith(path + "/"):
            del meta[key]

def step():
    op = rng.randrange(10)
    files, dirs = entries("file"), entries("dir")
    if op == 0 or not files:
        path = os.path.join(rng.choice(folders()), new_name())
        content = data(rng.choice([0, 10, 511, 512, 5000, 70000]))
        def create(root):
            with open(os.path.join(root, path), "wb") as f:
                f.write(content)
        if both("create " + path, create) and path not in meta:
            meta[path] = {"rsrc": "", "type": "????"}
    elif op == 1:
        path = rng.choice(files)
        size = os.path.getsize(os.path.join(model, path))
        offset, piece = rng.randint(0, size + 40000), data(rng.randint(1, 70000))
        both("write " + path, lambda root: write_at(root, path, offset, piece))
    elif op == 2:
        path = rng.choice(files)
        length = rng.randint(0, os.path.getsize(os.path.join(model, path)) + 30000)
        both("truncate " + path, lambda root: os.truncate(os.path.join(root, path), length))
    elif op == 3:
        path = os.path.join(rng.choice(folders()), new_name())
        both("mkdir " + path, lambda root: os.mkdir(os.path.join(root, path)))
    elif op == 4 and dirs:
        path = rng.choice(dirs)
        if both("rmdir " + path, lambda root: os.rmdir(os.path.join(root, path))):
            drop_meta(path)
    elif op == 5:
        path = rng.choice(files)
        if both("unlink " + path, lambda root: os.unlink(os.path.join(root, path))):
            drop_meta(path)
    elif op == 6:
        src = rng.choice(files + dirs)
        dst = rng.choice(files + dirs) if rng.random() < 0.3 else os.path.join(
            rng.choice(folders()), new_name())
        if both("rename %s %s" % (src, dst),
                lambda root: os.rename(os.path.join(root, src), os.path.join(root, dst))):
            if src != dst:
                drop_meta(dst)
                move_meta(src, dst)
    elif op == 7:
        path = rng.choice(files)
        fork = data(rng.choice([0, 1, 600, 20000]))
        def set_fork(root):
            if root == mnt:
                os.setxattr(os.path.join(root, path), RSRC, fork)
        if both("resource fork " + path, set_fork):
            meta[path]["rsrc"] = fork.hex()
    elif op == 8:
        path = rng.choice(files)
        code = "".join(rng.choice("ABCDxyz?") for _ in range(4))
        def set_type(root):
            if root == mnt:
                os.setxattr(os.path.join(root, path), "hfs.type", code.encode())
        if both("type " + path, set_type):
            meta[path]["type"] = code
    else:
        path = rng.choice(files)
        size = os.path.getsize(os.path.join(model, path))
        offset, n = rng.randint(0, size + 10), rng.randint(0, 100000)
        def read(root):
            with open(os.path.join(root, path), "rb") as f:
                f.seek(offset)
                return f.read(n)
        if read(mnt) != read(model):
            sys.exit("read %s at %d: the mount differs" % (path, offset))

def compare(when):
    for top, dirs, files in os.walk(model):
        rel = os.path.relpath(top, model)
        there = os.path.join(mnt, rel)
        if sorted(os.listdir(there)) != sorted(dirs + files):
            sys.exit("%s: %s lists %s, the model %s" % (when, rel, sorted(os.listdir(there)),
                                                        sorted(dirs + files)))
        for n in files:
            path = os.path.normpath(os.path.join(rel, n))
            if open(os.path.join(mnt, path), "rb").read() != open(os.path.join(model, path), "rb").read():
                sys.exit("%s: the data of %s differs" % (when, path))
            m = meta.get(path, {"rsrc": "", "type": "????"})
            if attribute(os.path.join(mnt, path), RSRC).hex() != m["rsrc"]:
                sys.exit("%s: the resource fork of %s differs" % (when, path))
            if attribute(os.path.join(mnt, path), "hfs.type").decode("latin-1") != m["type"]:
                sys.exit("%s: the type of %s differs" % (when, path))

def commit():
    fd = os.open(mnt, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    with open(states_path, "a") as f:
        f.write(describe(mnt) + "\n")

if states_path:
    commit()
for i in range(int(count)):
    step()
    if states_path:
        commit()
    if i % 25 == 24:
        compare("after operation %d" % (i + 1))
compare("at the end")
json.dump(meta, open(meta_path, "w"))
