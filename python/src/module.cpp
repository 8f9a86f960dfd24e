// The extension module quivane._quivane: the library context, volumes and
// forks as Python objects, each call made with the interpreter's lock
// released and the library's held (binding.h). Failures become the
// package's exceptions in one place, the translator below, through the
// factory the package gives it. The Pythonic layer (paths, walks, stat
// results, file objects) is the package's own, in quivane/__init__.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "binding.h"
#include "calls.h"
#include "conversions.h"

namespace py = pybind11;

namespace quivane::python {

namespace {

// Runs call with the interpreter free and the library's lock held: what it
// returns, which must hold no Python object.
template <typename F>
auto locked(Library& lib, F&& call) {
    // The order matters. The interpreter's lock is given up before waiting for the library's, and
    // on the way out, also by an exception, the library's is released before the interpreter's is
    // taken back. No thread thus waits for the interpreter while it holds the library.
    py::gil_scoped_release free;
    std::lock_guard<std::mutex> held(lib.lock());
    return call();
}

// A name or path from Python: str converted to the volume's characters,
// bytes taken as they are; as_bytes says which, for what is returned.
struct Name {
    std::string hfs;
    bool as_bytes = false;
};

// With surrogateescape, a byte that was not UTF-8 and reached Python as a lone surrogate becomes
// that byte again: U+DC80 gives 0x80. Other lone surrogates raise UnicodeEncodeError.
std::string host_bytes(py::handle text) {
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return py::cast<std::string>(py::bytes(encoded));
}

// The parameter what only words the error: an int given as the label raises "label must be str or
// bytes, not int".
Name name_of(py::handle value, const char* what = "path") {
    if (PyBytes_Check(value.ptr())) return {py::cast<std::string>(value), true};
    if (PyUnicode_Check(value.ptr())) {
        std::string host = host_bytes(value);
        return {hfs_from_host(host, host), false};
    }
    throw py::type_error(std::string(what) + " must be str or bytes, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
}

// A host path: str (os.fsencode's bytes) or bytes.
std::string host_path(py::handle value) {
    if (PyBytes_Check(value.ptr())) return py::cast<std::string>(value);
    // os.fsencode also takes path-like objects, and raises TypeError for anything else that is
    // neither str nor bytes.
    return py::cast<std::string>(py::bytes(py::module_::import("os").attr("fsencode")(value)));
}

// The inverse of name_of for str. Bytes that are not valid UTF-8 after the conversion become lone
// surrogates instead of an error, and host_bytes turns them back.
py::object name_out(const std::string& hfs, bool as_bytes) {
    if (as_bytes) return py::bytes(hfs);
    std::string host = host_from_hfs(hfs);
    PyObject* text =
        PyUnicode_DecodeUTF8(host.data(), static_cast<Py_ssize_t>(host.size()), "surrogateescape");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::bytes fourcc_out(const FourCC& code) {
    return py::bytes(code.bytes.data(), code.bytes.size());
}

FourCC fourcc_in(py::handle value, const char* what) {
    std::string text =
        PyUnicode_Check(value.ptr()) ? name_of(value, what).hfs : py::cast<std::string>(value);
    // Counted after the conversion to the volume's characters, and never padded: "TEXT" passes,
    // "TXT" raises ValueError.
    if (text.size() != 4) throw py::value_error(std::string(what) + " must be four bytes");
    return FourCC::of(text);
}

// The entry's fields, for the package's stat result.
py::dict entry_out(const Entry& e, bool as_bytes) {
    py::dict d;
    d["name"] = name_out(e.name.str(), as_bytes);
    d["is_dir"] = e.is_folder();
    d["id"] = e.id;
    d["parent"] = e.parent;
    // The dates are widened to long long so that their conversion does not depend on the
    // platform's time_t.
    d["created"] = static_cast<long long>(e.created);
    d["modified"] = static_cast<long long>(e.modified);
    d["backed_up"] = static_cast<long long>(e.backed_up);
    d["flags"] = e.finder_flags;
    d["locked"] = e.locked;
    d["valence"] = e.valence;
    d["data_size"] = e.data_size;
    d["rsrc_size"] = e.resource_size;
    d["type"] = fourcc_out(e.type);
    d["creator"] = fourcc_out(e.creator);
    d["finder_info"] =
        py::bytes(reinterpret_cast<const char*>(e.finder_info.data()), e.finder_info.size());
    return d;
}

Fork fork_of(const std::string& fork) {
    if (fork == "data") return Fork::data;
    if (fork == "rsrc") return Fork::resource;
    throw py::value_error("fork must be \"data\" or \"rsrc\", not \"" + fork + "\"");
}

char conversion_letter(const std::string& mode) {
    static const std::pair<const char*, char> modes[] = {
        {"auto", 'a'}, {"macbinary", 'm'},   {"binhex", 'b'},      {"text", 't'},
        {"raw", 'r'},  {"applesingle", 's'}, {"appledouble", 'd'},
    };
    // The comparison is exact, so "Text" is refused. The letter found is what chosen_copyin and
    // chosen_copyout take.
    for (const auto& [name, letter] : modes)
        if (mode == name) return letter;
    throw py::value_error(
        "mode must be one of auto, macbinary, binhex, text, raw, applesingle, "
        "appledouble; not \"" +
        mode + "\"");
}

// Raises the failure as the exception the package's factory makes of it.
void raise_failure(const Failure& f) {
    const Status& s = f.status;
    std::string message = s.located_message();
    // Some failures carry only an error number, such as those raised with a null message; where no
    // text results, the system's words for the number stand in.
    if (message.empty()) message = std::strerror(s.error());
    py::object path =
        f.path.empty()
            ? py::object(py::none())
            : py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                  f.path.data(), static_cast<Py_ssize_t>(f.path.size()), "surrogateescape"));
    // The factory is looked up in the module at each failure, so the package can set it at any
    // time after the import.
    py::module_ self = py::module_::import("quivane._quivane");
    py::object factory = py::getattr(self, "_error_factory", py::none());
    py::object tree = s.tree() ? py::object(py::str(s.tree())) : py::object(py::none());
    if (factory.is_none()) {
        // Without a factory, Python itself picks the subclass of OSError from the number when it
        // builds the exception: ENOENT gives FileNotFoundError, with the path as its filename.
        PyErr_SetObject(PyExc_OSError, py::make_tuple(s.error(), message, path).ptr());
        return;
    }
    py::object error = factory(s.error(), message, path, tree, s.node());
    // The class raised is that of the object the factory returned, which must therefore be an
    // exception instance.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

}  // namespace

}  // namespace quivane::python

using namespace quivane;
using namespace quivane::python;

// The bindings share one pattern: arguments are turned into plain C++ values while the
// interpreter's lock is held, the work runs inside locked on those values, and Python results are
// built after it returns. A Python object touched inside the locked call would break this, since
// the interpreter is then free to run other threads.
PYBIND11_MODULE(_quivane, m) {
    m.doc() =
        "The binding of libquivane under the quivane package: use the package, not this module.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Only Failure is caught. Any other exception leaves the translator, and pybind11
            // passes it to the next one registered.
            if (p) std::rethrow_exception(p);
        } catch (const Failure& f) {
            raise_failure(f);
        }
    });

    // The shared_ptr holder is required: Library::mount calls shared_from_this, which works only
    // on an object a shared_ptr already owns.
    py::class_<Library, std::shared_ptr<Library>>(m, "Library",
                                                  "The session every mount and format is made in.")
        .def(py::init<>())
        .def("set_journal_dir",
             [](Library& lib, const std::string& dir) {
                 locked(lib, [&] { lib.set_journal_dir(dir); });
             })
        .def("set_synced",
             [](Library& lib, bool synced) { locked(lib, [&] { lib.set_synced(synced); }); })
        .def("mount",
             [](Library& lib, py::handle path, int partition, bool readonly) {
                 std::string p = host_path(path);
                 return locked(lib, [&] { return lib.mount(p, partition, readonly); });
             })
        .def("format",
             [](Library& lib, py::handle path, uint64_t blocks, py::handle label, char kind,
                int partitions) {
                 FormatRequest r{host_path(path), blocks, name_of(label, "label").hfs, kind,
                                 partitions};
                 locked(lib, [&] { format_medium(lib, r); });
             })
        .def("unmount_all",
             [](Library& lib) { check(locked(lib, [&] { return lib.unmount_all(); })); });

    // Held by shared_ptr because open_fork hands each fork a shared reference to its volume.
    // Python may drop the volume object while a fork is open, and the volume stays until the fork
    // is gone too.
    py::class_<VolumeHandle, std::shared_ptr<VolumeHandle>>(m, "VolumeHandle")
        .def_property_readonly(
            "mounted",
            [](VolumeHandle& v) { return locked(v.library(), [&] { return v.mounted(); }); })
        .def("info",
             [](VolumeHandle& v, bool as_bytes) {
                 // Both answers are taken under one hold of the lock, so that another thread
                 // cannot unmount the volume between them.
                 auto [info, writable] = locked(v.library(), [&] {
                     if (!v.mounted()) fail("the volume is not mounted", EBADF);
                     return std::make_pair(take(v.vol().info()), v.can_write());
                 });
                 py::dict d;
                 d["name"] = name_out(info.name, as_bytes);
                 d["readonly"] = !writable;
                 d["total"] = info.total_bytes;
                 d["free"] = info.free_bytes;
                 d["block_size"] = info.block_size;
                 d["files"] = info.files;
                 d["folders"] = info.folders;
                 d["created"] = static_cast<long long>(info.created);
                 d["modified"] = static_cast<long long>(info.modified);
                 return d;
             })
        .def("readonly_reason",
             [](VolumeHandle& v) -> py::object {
                 const char* why = locked(v.library(), [&]() -> const char* {
                     return v.mounted() ? v.vol().readonly_reason() : nullptr;
                 });
                 return why ? py::object(py::str(why)) : py::object(py::none());
             })
        .def("list",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 // The names are copied out as plain strings, because name_out makes Python
                 // objects and so has to wait until the interpreter's lock is back.
                 auto entries = locked(v.library(), [&] {
                     if (!v.mounted()) fail("the volume is not mounted", EBADF, n.hfs);
                     DirListing listing = take(v.vol().list(volume_path(n.hfs)), n.hfs);
                     std::vector<std::pair<std::string, bool>> out;
                     Entry e;
                     // The same entry is filled again in each round until next reports the end. A
                     // failure midway throws, and the names gathered so far are dropped.
                     while (take(listing.next(e), n.hfs))
                         out.emplace_back(e.name.str(), e.is_folder());
                     return out;
                 });
                 py::list result;
                 for (const auto& [name, folder] : entries)
                     result.append(py::make_tuple(name_out(name, n.as_bytes), folder));
                 return result;
             })
        .def("stat",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 Entry e = locked(v.library(), [&] { return stat_entry(v, n.hfs); });
                 return entry_out(e, n.as_bytes);
             })
        .def("exists",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 return locked(v.library(), [&] {
                     if (!v.mounted()) fail("the volume is not mounted", EBADF, n.hfs);
                     Result<Entry> e = v.vol().stat(volume_path(n.hfs));
                     if (e.ok()) return true;
                     int err = e.status().error();
                     // ENOTDIR counts as absent too, as a path that runs through a file names
                     // nothing. Other failures are raised, so that an unreadable volume is not
                     // mistaken for a missing file.
                     if (err == ENOENT || err == ENOTDIR) return false;
                     check(e.status(), n.hfs);
                     return false;
                 });
             })
        .def("mkdir",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 locked(v.library(), [&] {
                     v.change([&] { return v.vol().make_dir(volume_path(n.hfs)); }, n.hfs);
                 });
             })
        .def("rmdir",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 locked(v.library(), [&] {
                     v.change([&] { return v.vol().remove_dir(volume_path(n.hfs)); }, n.hfs);
                 });
             })
        .def("remove",
             [](VolumeHandle& v, py::handle path) {
                 Name n = name_of(path);
                 locked(v.library(), [&] {
                     v.change([&] { return v.vol().remove(volume_path(n.hfs)); }, n.hfs);
                 });
             })
        .def("rename",
             [](VolumeHandle& v, py::handle src, py::handle dst) {
                 // Both names are converted before the lock is taken. A failure is reported with
                 // the old path, even where the new one caused it.
                 Name a = name_of(src), b = name_of(dst);
                 locked(v.library(), [&] {
                     v.change(
                         [&] { return v.vol().rename(volume_path(a.hfs), volume_path(b.hfs)); },
                         a.hfs);
                 });
             })
        .def("set_info",
             [](VolumeHandle& v, py::handle path, py::object type, py::object creator,
                py::object is_locked, py::object invisible, py::object flags, py::object created,
                py::object modified, py::object backed_up) {
                 Name n = name_of(path);
                 // None leaves a field unset, which set_info reads as "keep". False and 0 are real
                 // values: invisible=False clears the bit, while None leaves it as it is.
                 InfoChange c;
                 if (!type.is_none()) c.type = fourcc_in(type, "type");
                 if (!creator.is_none()) c.creator = fourcc_in(creator, "creator");
                 if (!is_locked.is_none()) c.locked = py::cast<bool>(is_locked);
                 if (!invisible.is_none()) c.invisible = py::cast<bool>(invisible);
                 // The cast checks the range, so a number above 65535 raises instead of losing its
                 // upper bits.
                 if (!flags.is_none()) c.flags = py::cast<uint16_t>(flags);
                 if (!created.is_none()) c.created = py::cast<long long>(created);
                 if (!modified.is_none()) c.modified = py::cast<long long>(modified);
                 if (!backed_up.is_none()) c.backed_up = py::cast<long long>(backed_up);
                 locked(v.library(), [&] { set_info(v, n.hfs, c); });
             })
        .def("open",
             [](VolumeHandle& v, py::handle path, char mode, const std::string& fork,
                py::handle type, py::handle creator) {
                 Name n = name_of(path);
                 Fork f = fork_of(fork);
                 // Converted whatever the mode, so a caller that only reads must still pass four
                 // bytes for each, though open_fork uses them only to create a file.
                 FourCC t = fourcc_in(type, "type"), c = fourcc_in(creator, "creator");
                 return locked(v.library(), [&] { return open_fork(v, n.hfs, mode, f, t, c); });
             })
        .def("begin_batch", [](VolumeHandle& v) { locked(v.library(), [&] { v.begin_batch(); }); })
        .def("end_batch", [](VolumeHandle& v) { locked(v.library(), [&] { v.end_batch(); }); })
        .def("unmount",
             [](VolumeHandle& v) { check(locked(v.library(), [&] { return v.unmount(); })); })
        .def("copy_in",
             [](VolumeHandle& v, py::handle host, py::handle dest, const std::string& mode) {
                 std::string h = host_path(host);
                 Name d = name_of(dest);
                 // An unknown mode raises ValueError here, before the lock is taken or the volume
                 // touched.
                 char letter = conversion_letter(mode);
                 locked(v.library(), [&] { copy_in(v, h, d.hfs, letter); });
             })
        .def("copy_out",
             [](VolumeHandle& v, py::handle source, py::handle host, const std::string& mode) {
                 Name s = name_of(source);
                 std::string h = host_path(host);
                 char letter = conversion_letter(mode);
                 locked(v.library(), [&] { copy_out(v, s.hfs, h, letter); });
             })
        .def("pair_in",
             [](VolumeHandle& v, py::handle data, py::handle header, py::handle folder,
                py::bytes name) {
                 // None becomes the empty string, which pair_in takes as a missing half of the
                 // pair; without data, failures name the header.
                 std::string d = data.is_none() ? "" : host_path(data);
                 std::string h = header.is_none() ? "" : host_path(header);
                 Name f = name_of(folder);
                 // Taken as bytes only and not converted: it must be in the volume's characters
                 // already, as tree_name_in returns it.
                 std::string n = name;
                 locked(v.library(), [&] { pair_in(v, d, h, f.hfs, n); });
             })
        .def("pair_out",
             [](VolumeHandle& v, py::handle source, py::handle data, py::handle header) {
                 Name s = name_of(source);
                 std::string d = host_path(data), h = host_path(header);
                 locked(v.library(), [&] { pair_out(v, s.hfs, d, h); });
             })
        .def("folder_info_in",
             [](VolumeHandle& v, py::handle header, py::handle folder, long long modified,
                bool made) {
                 // Without a header, folder_info_in still sets the dates if the copy made the
                 // folder, and does nothing otherwise.
                 std::string h = header.is_none() ? "" : host_path(header);
                 Name f = name_of(folder);
                 locked(v.library(),
                        [&] { folder_info_in(v, h, f.hfs, static_cast<time_t>(modified), made); });
             })
        .def("folder_info_out", [](VolumeHandle& v, py::handle folder, py::handle header) {
            Name f = name_of(folder);
            std::string h = host_path(header);
            locked(v.library(), [&] { folder_info_out(v, f.hfs, h); });
        });

    // Python is the sole owner, by way of open_fork's unique_ptr. Collecting an object never
    // closed runs ~ForkHandle, which takes the library's lock itself, so this must not happen
    // inside a locked call.
    py::class_<ForkHandle>(m, "ForkHandle")
        .def_property_readonly("closed", &ForkHandle::closed)
        .def_property_readonly("writing", &ForkHandle::writing)
        .def("readinto",
             [](ForkHandle& f, py::buffer buffer) {
                 // The argument true asks for a writable buffer, so a bytes object is refused. The
                 // buffer_info keeps the buffer exported until the call returns, which stops a
                 // bytearray from being resized while the interpreter is free.
                 py::buffer_info into = buffer.request(true);
                 auto* at = static_cast<std::byte*>(into.ptr);
                 // The size counts items, not bytes: an array of 10 four-byte items takes up to 40
                 // bytes.
                 size_t size = static_cast<size_t>(into.size * into.itemsize);
                 return locked(f.library(), [&] { return f.read(at, size); });
             })
        .def("read",
             [](ForkHandle& f, long long size) {
                 // Read straight into the bytes object returned, made
                 // before the call: the interpreter's lock is not held
                 // during it, and no one else sees the object yet.
                 // No more than the fork holds past the position: a read of
                 // any size takes no more memory than that.
                 uint64_t n = locked(f.library(), [&] {
                     // A seek by 0 from the current position only reports it. At 90 of 100 bytes,
                     // 10 are left; at 120 the answer is 0, where the unsigned subtraction alone
                     // would wrap to a huge number.
                     uint64_t at = f.seek(0, 1), end = f.length();
                     return end > at ? end - at : 0;
                 });
                 // A negative size means all that is left. With 10 bytes left, -1 and 50 both give
                 // 10, and 4 gives 4.
                 if (size >= 0 && static_cast<uint64_t>(size) < n) n = static_cast<uint64_t>(size);
                 PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
                 if (!out) throw py::error_already_set();
                 py::object held = py::reinterpret_steal<py::object>(out);
                 auto* at = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out));
                 size_t got = locked(f.library(), [&] { return f.read(at, n); });
                 // The lock was free between the two calls, so another thread may have moved the
                 // position or shortened the fork, and fewer bytes than counted may arrive.
                 if (got < n) {
                     // _PyBytes_Resize needs the only reference and may move the object or, on
                     // failure, free it and set out to null. So held lets go first and takes the
                     // result afterwards; otherwise it would release a stale pointer.
                     held.release();
                     if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(got)) != 0)
                         throw py::error_already_set();
                     held = py::reinterpret_steal<py::object>(out);
                 }
                 return held;
             })
        .def("write",
             [](ForkHandle& f, py::buffer buffer) {
                 // No writable buffer is asked for, so bytes objects are accepted here.
                 py::buffer_info from = buffer.request();
                 auto* at = static_cast<const std::byte*>(from.ptr);
                 size_t size = static_cast<size_t>(from.size * from.itemsize);
                 return locked(f.library(), [&] { return f.write(at, size); });
             })
        .def("seek",
             [](ForkHandle& f, long long offset, int whence) {
                 return locked(f.library(), [&] { return f.seek(offset, whence); });
             })
        .def("length",
             [](ForkHandle& f) { return locked(f.library(), [&] { return f.length(); }); })
        .def("truncate",
             [](ForkHandle& f, uint64_t size) { locked(f.library(), [&] { f.truncate(size); }); })
        .def("close", [](ForkHandle& f) { locked(f.library(), [&] { f.close(); }); });

    // These last functions work on names alone and use no volume or session, so they take no lock.
    // This one accepts str only, since host_bytes encodes nothing else.
    m.def("tree_name_in",
          [](py::handle host) { return py::bytes(tree_name_in(host_bytes(host))); });
    m.def("tree_name_out", [](py::bytes hfs) {
        std::string host = tree_name_out(hfs);
        // Bytes that are not UTF-8 become lone surrogates, which host_path's os.fsencode turns
        // back into the same bytes where the file system encoding is UTF-8.
        PyObject* text = PyUnicode_DecodeUTF8(host.data(), static_cast<Py_ssize_t>(host.size()),
                                              "surrogateescape");
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    });
    // A name given as bytes comes back unchanged; only str is converted.
    m.def("hfs_name", [](py::handle name) { return py::bytes(name_of(name, "name").hfs); });
    m.def("host_name", [](py::bytes hfs) { return name_out(hfs, false); });
}
