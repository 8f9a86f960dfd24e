"""Read, write and create classic Macintosh HFS volumes.

quivane is the engine of the quivane commands (qformat, qcopy, qls, ...) as
a Python package: it formats floppy, disk and partitioned images, mounts
them, and changes them in place, each call an operation that is kept whole
or not at all, as each operand of a command is.

    import quivane

    quivane.format("floppy.img", size="1440K", label="Tools")
    with quivane.mount("floppy.img") as vol:
        vol.mkdir("Apps")
        vol.copy_in("Editor.bin", "Apps:", mode="macbinary")
        vol.set_info("Apps:Editor", type=b"APPL", creator=b"EDIT")
        for dirpath, dirnames, filenames in vol.walk():
            print(dirpath, dirnames, filenames)

Paths are HFS paths from the root of the volume, their names separated by
colons: "Apps:Editor" (a leading colon is allowed, ":" or "" is the root,
"::" goes up). A name may hold "/", never ":". Names given as str are
converted to the volume's characters as the commands convert them (Apple's
Mac Roman on a UTF-8 host; QUIVANE_CHARSET chooses another script); names
given as bytes are the volume's own bytes, and calls given bytes return
bytes, for names that must cross exactly.

Each call that changes the volume is one operation: a call that fails
leaves the volume as it was, and one that succeeds is written out (through
the journal beside the image) before it returns. ``with vol.batch():``
keeps the operations inside it in memory and writes them out once, at its
end: a process killed inside the batch leaves the volume as it was before
the batch, or, if the batch held more than the volume keeps in memory, as
after one of its operations; never torn. A file opened for writing is one
operation from open to close. Host files are written only where named,
never through a symbolic link.

Calls run with the interpreter's lock released; the calls of all threads
into the library are serialised, so threads may read while another writes.
A change while a file is open for writing on the volume raises Busy.

Failures raise quivane.Error (an OSError with errno, strerror and filename)
or one of its subclasses, which are also Python's own exceptions where one
fits: NotFound (FileNotFoundError), Exists (FileExistsError),
NotADirectory, IsADirectory, NotEmpty, VolumeFull, Damaged (with .tree and
.node where the damage is), Busy, ReadOnly and Locked (PermissionError).
"""

import atexit
import contextlib
import datetime
import errno
import io
import os
import stat as _stat

from . import _quivane

__all__ = [
    "Busy",
    "Damaged",
    "Error",
    "Exists",
    "File",
    "IsADirectory",
    "Locked",
    "NotADirectory",
    "NotEmpty",
    "NotFound",
    "ReadOnly",
    "Stat",
    "Volume",
    "VolumeFull",
    "format",
    "mount",
]


class Error(OSError):
    """A failure of the library: errno, strerror (the message) and filename
    (the path it was about, or None) as for OSError; tree and node say
    where damage was found, when it was found in a B*-tree."""

    tree = None
    node = None


class NotFound(Error, FileNotFoundError):
    """No entry of that path."""


class Exists(Error, FileExistsError):
    """An entry of that name is there already."""


class NotADirectory(Error, NotADirectoryError):
    """A file where the path needs a folder."""


class IsADirectory(Error, IsADirectoryError):
    """A folder where the call needs a file."""


class NotEmpty(Error):
    """A folder to remove still holds entries."""


class VolumeFull(Error):
    """The volume has no room for the change (nothing of it was kept)."""


class Damaged(Error):
    """The volume is damaged: .tree names the B*-tree ("catalog tree",
    "extents tree") and .node its node where the damage was found, or both
    are None. A host's failure to read or write the medium is an Error of
    errno EIO, not Damaged."""


class Busy(Error):
    """The volume or medium is in use: mounted already in this process, or a
    file is open for writing on it."""


class ReadOnly(Error):
    """The volume is mounted for reading only, or its image can only be
    read."""


class Locked(Error, PermissionError):
    """The file is locked, or the host refused the access."""


_ERRORS = {
    errno.ENOENT: NotFound,
    errno.EEXIST: Exists,
    errno.ENOTDIR: NotADirectory,
    errno.EISDIR: IsADirectory,
    errno.ENOTEMPTY: NotEmpty,
    errno.ENOSPC: VolumeFull,
    errno.EBUSY: Busy,
    errno.EAGAIN: Busy,
    errno.EROFS: ReadOnly,
    errno.EACCES: Locked,
    errno.EPERM: Locked,
}


def _is_damage(number, message, tree):
    # Damage says where it is, or what it found; a host's failure to read
    # or write (EIO too) gives the system's text, or "error writing ...".
    if tree is not None:
        return True
    return (number == errno.EIO and not message.startswith("error ")
            and message != os.strerror(errno.EIO))


def _error_from(number, message, path, tree, node):
    if _is_damage(number, message, tree):
        cls = Damaged
    else:
        cls = _ERRORS.get(number, Error)
    error = cls(number, message, path) if path is not None else cls(number, message)
    error.tree = tree
    error.node = node if tree is not None else None
    return error


_quivane._error_factory = _error_from

# The library's context, owned by the package: every mount and format is
# made in it.
_library = _quivane.Library()


def _journal_dir():
    # As the commands keep the journals of media that cannot have one beside
    # them (a device, a file in a directory this process may not write).
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        home = os.environ.get("HOME", "")
        if not home:
            return ""
        state = os.path.join(home, ".local", "state")
    return os.path.join(state, "quivane", "journals")


def _synced():
    value = os.environ.get("QUIVANE_SYNC", "")
    if value in ("", "yes"):
        return True
    if value == "no":
        return False
    raise ValueError("QUIVANE_SYNC: %r is neither yes nor no" % value)


_library.set_journal_dir(_journal_dir())


def _parse_size(size):
    """512-byte blocks of a size: an int of bytes, or a str of blocks or of
    K, M or G bytes ("800K", "1440K", "20M", "2G"), as qformat -s reads it."""
    if size is None:
        return 0
    if isinstance(size, int) and not isinstance(size, bool):
        count, unit = size, 1
    elif isinstance(size, str) and size[:-1].isdigit() and size[-1] in "kKmMgG":
        count, unit = int(size[:-1]), {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}[size[-1].lower()]
    elif isinstance(size, str) and size.isdigit():
        count, unit = int(size) * 512, 1
    else:
        raise ValueError("bad size %r: give bytes, or a str of 512-byte blocks or with K, M or G" % (size,))
    total = count * unit
    if total <= 0 or total % 512 or total // 512 > 0xFFFFFFFF:
        raise ValueError("bad size %r: a positive whole number of 512-byte blocks" % (size,))
    return total // 512


def format(path, size="1440K", label="Untitled", kind="raw", partitions=1):
    """Writes a new, empty HFS volume named label onto the image at path.

    kind "raw" creates the image file of size (or extends a shorter one;
    size None keeps the file as it is) and formats all of it; "diskcopy"
    writes a DiskCopy 4.2 floppy image (size "800K" or "1440K");
    "partitioned" writes a device image with a driver descriptor, an Apple
    partition map and partitions Apple_HFS partitions of equal size, each
    formatted (mount one with partition=n). Sizes as qformat -s takes them:
    bytes as an int, or "1440K", "20M", "2G", or a str of 512-byte blocks.
    """
    kinds = {"raw": "r", "diskcopy": "d", "partitioned": "p"}
    if kind not in kinds:
        raise ValueError('kind must be "raw", "diskcopy" or "partitioned", not %r' % (kind,))
    blocks = _parse_size(size)
    _library.set_synced(_synced())
    if kind == "partitioned" and (not isinstance(partitions, int) or partitions < 1):
        raise ValueError("partitions must be a positive int")
    if kind == "partitioned" and not blocks:
        raise ValueError("a partitioned image needs a size")
    _library.format(path, blocks, label, kinds[kind], partitions)


def mount(path, partition=None, readonly=False):
    """Mounts the HFS volume on the image or device at path: a Volume, best
    used as a context manager (``with quivane.mount(path) as vol:``), which
    unmounts it at the end.

    partition n picks the n-th Apple_HFS partition of a partitioned medium
    (by default the first, as qmount picks it; a medium without a partition
    map holds one volume).
    Without readonly the volume is mounted for writing where it can be (an
    image that can only be read, such as a UDIF image, is mounted for
    reading: vol.readonly says so, and changes raise ReadOnly). A medium this
    process has mounted already raises Busy.
    """
    _library.set_synced(_synced())
    handle = _library.mount(path, 1 if partition is None else partition, bool(readonly))
    return Volume(handle, os.fspath(path))


def _utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def _seconds(value):
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        return int(value.timestamp())
    return int(value)


class Stat:
    """An entry of the volume, as Volume.stat gives it.

    name, is_dir; for files type and creator (4 bytes each), data_size
    (also size) and rsrc_size, locked; for folders valence (the entries in
    it); for both flags (the Finder flags), invisible, created, modified and
    backed_up (aware datetimes in UTC), id (catalog node id), parent (the id
    of the folder holding it) and finder_info (its 32 bytes as stored).
    """

    __slots__ = ("name", "is_dir", "id", "parent", "created", "modified", "backed_up", "flags",
                 "locked", "valence", "data_size", "rsrc_size", "type", "creator", "finder_info")

    def __init__(self, fields):
        for key, value in fields.items():
            if key in ("created", "modified", "backed_up"):
                value = _utc(value)
            setattr(self, key, value)

    @property
    def is_file(self):
        return not self.is_dir

    @property
    def size(self):
        """The data fork's length."""
        return self.data_size

    @property
    def invisible(self):
        return bool(self.flags & 0x4000)

    def __repr__(self):
        if self.is_dir:
            return "Stat(name=%r, folder of %d)" % (self.name, self.valence)
        return "Stat(name=%r, type=%r, creator=%r, data_size=%d, rsrc_size=%d)" % (
            self.name, self.type, self.creator, self.data_size, self.rsrc_size)


class File(io.RawIOBase):
    """One fork of a file on a volume, as a raw binary file object.

    Opened by Volume.open: "rb" reads, "wb" writes the fork anew (the file
    created where missing), "ab" writes at its end. A file opened to write
    is one operation of the volume until it is closed: what it wrote is
    kept, and written out, when it is closed (or with the batch it is in).
    """

    def __init__(self, handle, name, mode, fork):
        super().__init__()
        self._handle = handle
        self.name = name
        self.mode = mode
        self.fork = fork

    def readable(self):
        self._checkClosed()
        return not self._handle.writing

    def writable(self):
        self._checkClosed()
        return self._handle.writing

    def seekable(self):
        self._checkClosed()
        return True

    def _check_readable(self):
        self._checkClosed()
        if self._handle.writing:
            raise io.UnsupportedOperation("not readable: opened %r" % self.mode)

    def _check_writable(self):
        self._checkClosed()
        if not self._handle.writing:
            raise io.UnsupportedOperation("not writable: opened %r" % self.mode)

    def readinto(self, buffer):
        self._check_readable()
        return self._handle.readinto(buffer)

    def read(self, size=-1):
        self._check_readable()
        return self._handle.read(-1 if size is None else size)

    def readall(self):
        self._check_readable()
        return self._handle.read(-1)

    def write(self, data):
        self._check_writable()
        return self._handle.write(data)

    def seek(self, offset, whence=os.SEEK_SET):
        self._checkClosed()
        return self._handle.seek(offset, whence)

    def tell(self):
        self._checkClosed()
        return self._handle.seek(0, os.SEEK_CUR)

    def truncate(self, size=None):
        self._check_writable()
        if size is None:
            size = self.tell()
        self._handle.truncate(size)
        return size

    def close(self):
        if not self.closed:
            try:
                self._handle.close()
            finally:
                super().close()

    def __repr__(self):
        return "<quivane.File name=%r mode=%r fork=%r>" % (self.name, self.mode, self.fork)


_MODES = {"rb": "r", "r": "r", "wb": "w", "w": "w", "ab": "a", "a": "a"}
_APPLESINGLE_MAGIC = b"\x00\x05\x16\x00"
_APPLEDOUBLE_MAGIC = b"\x00\x05\x16\x07"


def _has_magic(path, magic):
    try:
        with open(path, "rb") as f:
            return f.read(4) == magic
    except OSError:
        return False


def _join(top, name):
    """top + ":" + name, the root being "" (or ":")."""
    sep = b":" if isinstance(top, bytes) else ":"
    if not top:
        return name
    if top == sep:
        return sep + name
    return top + name if top.endswith(sep) else top + sep + name


def _last_name(path):
    sep = b":" if isinstance(path, bytes) else ":"
    parts = [p for p in path.split(sep) if p]
    return parts[-1] if parts else None


class Volume:
    """A mounted HFS volume (see quivane.mount): its attributes, its
    entries, and the calls that change them, each one operation."""

    def __init__(self, handle, medium):
        self._handle = handle
        self.medium = medium

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.unmount()

    def __repr__(self):
        state = "mounted" if self._handle.mounted else "unmounted"
        return "<quivane.Volume %r %s>" % (self.medium, state)

    def unmount(self):
        """Closes the files left open (keeping what they wrote), writes
        everything out and lets the volume go. Unmounting twice does
        nothing."""
        self._handle.unmount()

    @property
    def mounted(self):
        return self._handle.mounted

    def info(self, as_bytes=False):
        """The volume's attributes: a dict of name, readonly, total, free and
        block_size (bytes), files, folders, created and modified."""
        fields = self._handle.info(as_bytes)
        fields["created"] = _utc(fields["created"])
        fields["modified"] = _utc(fields["modified"])
        return fields

    @property
    def name(self):
        """The volume's name (str; info(as_bytes=True) gives its bytes)."""
        return self._handle.info(False)["name"]

    @property
    def free(self):
        """Free bytes, in whole allocation blocks."""
        return self._handle.info(False)["free"]

    @property
    def size(self):
        """The volume's bytes, in whole allocation blocks."""
        return self._handle.info(False)["total"]

    @property
    def readonly(self):
        """Whether the volume can only be read."""
        return self._handle.info(False)["readonly"]

    @property
    def readonly_reason(self):
        """Why the image can only be read, or None."""
        return self._handle.readonly_reason()

    # Entries.

    def listdir(self, path=""):
        """The names in the folder at path, in the catalog's order (str, or
        bytes for a bytes path)."""
        return [name for name, _ in self._handle.list(path)]

    def walk(self, top="", topdown=True):
        """Walks the folder tree from top as os.walk does: (dirpath,
        dirnames, filenames) for each folder, dirpath + ":" + name being
        the path of each name (the root's dirpath is "", or top as given).
        With topdown, dirnames may be pruned in place."""
        entries = self._handle.list(top)
        dirs = [name for name, folder in entries if folder]
        files = [name for name, folder in entries if not folder]
        if topdown:
            yield top, dirs, files
        for name in dirs:
            yield from self.walk(_join(top, name), topdown)
        if not topdown:
            yield top, dirs, files

    def stat(self, path):
        """The entry at path: a Stat."""
        return Stat(self._handle.stat(path))

    def exists(self, path):
        """Whether an entry is at path."""
        return self._handle.exists(path)

    def isdir(self, path):
        return self.exists(path) and self.stat(path).is_dir

    def isfile(self, path):
        return self.exists(path) and not self.stat(path).is_dir

    # Changes, each one operation.

    def mkdir(self, path):
        """Makes the folder at path (its parent must exist)."""
        self._handle.mkdir(path)

    def makedirs(self, path, exist_ok=False):
        """Makes the folder at path and any missing above it."""
        sep = b":" if isinstance(path, bytes) else ":"
        parts = [p for p in path.split(sep) if p]
        at = path[:0]
        for i, part in enumerate(parts):
            at = _join(at, part)
            if self.exists(at):
                if not self.stat(at).is_dir:
                    raise NotADirectory(errno.ENOTDIR, os.strerror(errno.ENOTDIR), at)
                if i == len(parts) - 1 and not exist_ok:
                    raise Exists(errno.EEXIST, os.strerror(errno.EEXIST), at)
                continue
            self.mkdir(at)

    def remove(self, path):
        """Deletes the file at path."""
        self._handle.remove(path)

    def rmdir(self, path):
        """Removes the empty folder at path."""
        self._handle.rmdir(path)

    def rename(self, src, dst):
        """Renames the entry at src to the path dst, or moves it into dst
        where dst is a folder (the root's name is the volume's)."""
        self._handle.rename(src, dst)

    def set_info(self, path, type=None, creator=None, locked=None, invisible=None, flags=None,
                 created=None, modified=None, backed_up=None):
        """Sets what is given of the entry's attributes, as one operation:
        type and creator (4 bytes, or a str of 4 characters), locked,
        invisible (the Finder flag), flags (all the Finder flags), the dates
        (datetimes, or seconds since the epoch). A folder has no type,
        creator or locked bit."""
        self._handle.set_info(path, type, creator, locked, invisible, flags, _seconds(created),
                              _seconds(modified), _seconds(backed_up))

    @contextlib.contextmanager
    def batch(self):
        """Groups the operations inside it into one write-out, at its end
        (nested batches end with the outermost). Each operation is still
        kept or undone whole; an exception inside ends the batch, with what
        was done kept."""
        self._handle.begin_batch()
        try:
            yield self
        finally:
            self._handle.end_batch()

    def open(self, path, mode="rb", fork="data", type=b"????", creator=b"UNIX"):
        """Opens a fork ("data" or "rsrc") of the file at path: a File.
        mode "rb" reads; "wb" writes the fork anew and "ab" at its end, a
        missing file being created with type and creator."""
        if mode not in _MODES:
            raise ValueError('mode must be "rb", "wb" or "ab", not %r' % (mode,))
        handle = self._handle.open(path, _MODES[mode], fork, type, creator)
        return File(handle, path, mode, fork)

    # Conversions, as qcopy makes them.

    def copy_in(self, host_path, path=":", mode="auto"):
        """Copies the host file in as qcopy does: into the folder at path
        under a name made from the host name, or as the file path itself
        (replacing a file there, whole or not at all). mode: "auto" (by
        content, then extension, as qcopy without an option), "macbinary",
        "binhex", "text", "raw", "applesingle" or "appledouble"."""
        self._handle.copy_in(host_path, path, mode)

    def copy_out(self, path, host_path, mode="auto"):
        """Copies the file at path out as qcopy does: into the host directory
        host_path under a name made from the HFS name, or as the host file.
        mode as for copy_in ("auto": text for TEXT files, raw without a
        resource fork, else MacBinary II)."""
        self._handle.copy_out(path, host_path, mode)

    def copy_in_tree(self, host_dir, path=":", mode="auto"):
        """Copies the host directory in as qcopy -R does, as one batch: an
        existing folder at path receives it under its own name, else path
        becomes the copy. Each file crosses as its AppleDouble pair ("._name"
        beside it) in mode "auto" (an AppleSingle file by its content), or
        through the conversion mode names; ".DS_Store" and the "._" headers
        are consumed; host links, devices and FIFOs are skipped, and returned
        as a list of their host paths. Names cross exactly: only "/" and ":"
        stand for each other. Each file is one operation; a failure raises
        at once, what was copied before it staying."""
        host_dir = os.fspath(host_dir)
        target = self._hfs_bytes(path)
        if self.exists(target) and self.stat(target).is_dir:
            base = os.path.basename(os.path.normpath(host_dir))
            target = _join(target, _quivane.tree_name_in(base))
        skipped = []
        with self.batch():
            self._tree_in(host_dir, target, mode, 0, skipped)
        return skipped

    def copy_out_tree(self, path, host_dir, mode="auto"):
        """Copies the folder at path out as qcopy -R does: an existing host
        directory receives it under its own name, else host_dir becomes the
        copy. Each file goes as its AppleDouble pair in mode "auto", or
        through the conversion mode names; each folder's Finder information
        goes into its own "._name" header. Names cross exactly. A failure
        raises at once, what was copied before it staying."""
        host_dir = os.fspath(host_dir)
        source = self._hfs_bytes(path)
        if os.path.isdir(host_dir):
            name = _last_name(source) or self.info(as_bytes=True)["name"]
            host_dir = os.path.join(host_dir, _quivane.tree_name_out(name))
        self._tree_out(source, host_dir, mode, 0)

    def _hfs_bytes(self, path):
        return path if isinstance(path, bytes) else _quivane.hfs_name(path)

    def _tree_in(self, host_dir, target, mode, depth, skipped):
        if depth >= 100:
            raise Error(errno.ELOOP, "folders nested too deep", host_dir)
        made = not self.exists(target)
        if made:
            self.mkdir(target)
        elif not self.stat(target).is_dir:
            raise NotADirectory(errno.ENOTDIR, "a file of that name is in the way", host_dir)
        names = sorted(os.listdir(host_dir))
        present = set(names)
        for name in names:
            host = os.path.join(host_dir, name)
            if name == ".DS_Store":
                continue
            header = os.path.join(host_dir, "._" + name)
            if name.startswith("._") and name[2:] in present and _has_magic(host, _APPLEDOUBLE_MAGIC):
                continue  # the header of its pair
            st = os.lstat(host)
            if _stat.S_ISDIR(st.st_mode):
                self._tree_in(host, _join(target, _quivane.tree_name_in(name)), mode, depth + 1,
                              skipped)
            elif not _stat.S_ISREG(st.st_mode):
                skipped.append(host)
            elif name.startswith("._") and _has_magic(host, _APPLEDOUBLE_MAGIC):
                self._handle.pair_in(None, host, target, _quivane.tree_name_in(name[2:]))
            elif mode == "auto" and _has_magic(host, _APPLESINGLE_MAGIC):
                self._handle.copy_in(host, target, "applesingle")
            elif mode in ("auto", "appledouble"):
                pair = header if _has_magic(header, _APPLEDOUBLE_MAGIC) else None
                self._handle.pair_in(host, pair, target, _quivane.tree_name_in(name))
            else:
                self._handle.copy_in(host, target, mode)
        parent, base = os.path.split(os.path.normpath(host_dir))
        header = os.path.join(parent, "._" + base)
        self._handle.folder_info_in(header if _has_magic(header, _APPLEDOUBLE_MAGIC) else None,
                                    target, int(os.stat(host_dir).st_mtime), made)

    def _tree_out(self, source, host_dir, mode, depth):
        if depth >= 100:
            raise Error(errno.ELOOP, "folders nested too deep", host_dir)
        os.makedirs(host_dir, exist_ok=True)
        for name, folder in self._handle.list(source):
            path = _join(source, name)
            host_name = _quivane.tree_name_out(name)
            host = os.path.join(host_dir, host_name)
            if folder:
                self._tree_out(path, host, mode, depth + 1)
            elif mode in ("auto", "appledouble"):
                self._handle.pair_out(path, host, os.path.join(host_dir, "._" + host_name))
                modified = self._handle.stat(path)["modified"]
                os.utime(host, (modified, modified), follow_symlinks=False)
            else:
                self._handle.copy_out(path, host_dir, mode)
        parent, base = os.path.split(os.path.normpath(host_dir))
        self._handle.folder_info_out(source, os.path.join(parent, "._" + base))


def _unmount_all():
    # A volume still mounted at exit is unmounted, so that the medium is
    # marked as cleanly unmounted; were it not, it would still be whole,
    # every call having been written out as it ended.
    try:
        _library.unmount_all()
    except Error:
        pass


atexit.register(_unmount_all)
