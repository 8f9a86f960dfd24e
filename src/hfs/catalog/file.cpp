// The public operations on file contents: creating, opening, choosing a
// fork, reading, writing, truncating, seeking, attributes and closing.
// Whole aligned 512-byte blocks move straight between the caller's buffer
// and the fork; only the partial blocks at either end pass through a local
// block buffer.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/calls.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/entry_record.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/volume/block_run.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

// The four characters of a type or creator; a shorter text is padded with
// zero bytes rather than read past its end.
uint32_t four_char_code(const char* text) {
    unsigned char code[4] = {0, 0, 0, 0};
    for (int i = 0; text && i < 4 && text[i]; ++i) code[i] = static_cast<unsigned char>(text[i]);
    return static_cast<uint32_t>(get_long(code));
}

// Frees an open file, which its volume holds.
void forget_file(File* file) {
    auto& files = file->vol->files;
    // The file closed is most often the one opened last.
    for (auto f = files.end(); f != files.begin();) {
        if ((--f)->get() == file) {
            files.erase(f);
            return;
        }
    }
}

uint32_t logical_length(File* file) {
    uint32_t* logical;
    fork_fields(file, &logical, nullptr, nullptr);
    return *logical;
}

// Creates the file a lookup did not find (found false) as name in parent
// (whose thread the lookup may have read): success, or the failure.
Status create_missing_file(Volume* vol, const Result<bool>& found, uint32_t parent,
                           const CatalogName& name, const char* type, const char* creator,
                           const CatalogRecord* parent_thread = nullptr) {
    if (Status s = check_creatable(vol, found, parent, name.view(), false, parent_thread); !s.ok())
        return s;
    CatalogRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.cdrType = CATALOG_FILE;
    Result<uint32_t> id = take_catalog_id(vol);
    if (!id.ok()) return id.status();
    rec.file.filFlNum = *id;
    if (Status s = reserve_btree_nodes(&vol->catalog_tree, 1); !s.ok()) return s;
    rec.file.filUsrWds.fdType = four_char_code(type);
    rec.file.filUsrWds.fdCreator = four_char_code(creator);
    rec.file.filCrDat = rec.file.filMdDat = mac_time_now();
    if (Status s = insert_catalog_record(vol, parent, name.view(), &rec); !s.ok()) return s;
    return adjust_counts(vol, parent, false, +1);
}

// Allocation blocks that n bytes take.
uint64_t blocks_for(uint64_t n, uint32_t block_size) {
    return (n + block_size - 1) / block_size;
}

// Allocation blocks the tree file grows by before one more insertion, as
// reserve_btree_nodes grows it: whole clumps until a node per level and one
// more are free.
uint64_t tree_growth(const TreeFile& tree, uint32_t block_size, uint32_t default_clump) {
    uint64_t wanted = tree.hdr.bthDepth + 1u;
    if (tree.hdr.bthFree >= wanted) return 0;
    uint32_t clump = tree.file.clump ? tree.file.clump : default_clump;
    uint64_t clump_blocks = std::max<uint64_t>(clump / block_size, 1);
    uint64_t nodes = clump_blocks * block_size / tree.node_size;
    if (nodes == 0) return clump_blocks;
    return (wanted - tree.hdr.bthFree + nodes - 1) / nodes * clump_blocks;
}

// Whether a file of dsize and rsize bytes fits in the free blocks and those
// of the file rec that a lookup found (found true): true or false, or the
// failure (EISDIR for a directory, the lock of a locked file).
Result<bool> fits_replacing(const Volume* vol, const Result<bool>& found, const CatalogRecord& rec,
                            uint64_t dsize, uint64_t rsize) {
    if (Status s = must_exist(found); !s.ok()) return s;
    if (rec.cdrType != CATALOG_FILE) return errno_failure(EISDIR);
    if (rec.file.filFlags & FILE_LOCKED) return locked_failure();
    const Mdb& m = vol->mdb;
    const uint32_t bs = m.drAlBlkSiz;
    if (bs == 0) return Status::damage("bad volume allocation block size");
    // The forks are trimmed to their lengths when written, the data fork
    // before the resource fork grows; the trees grow first, as the creation
    // and each growth of a fork reserve their nodes.
    uint64_t need = blocks_for(dsize, bs) + blocks_for(rsize, bs);
    need += tree_growth(vol->catalog_tree, bs, m.drClpSiz);
    if (dsize + rsize > 0) need += tree_growth(vol->extents_tree, bs, m.drClpSiz);
    uint64_t held = uint64_t{rec.file.filPyLen / bs} + rec.file.filRPyLen / bs;
    return need <= uint64_t{m.drFreeBks} + held;
}

// Opens the file a lookup filled in (found true) on vol, which then holds
// it: file, or the failure (the file freed).
Result<File*> open_found(std::unique_ptr<File> file, Volume* vol, const Result<bool>& found) {
    Status r = must_exist(found);
    if (r.ok() && file->cat.cdrType != CATALOG_FILE) r = errno_failure(EISDIR);
    if (!r.ok()) return r;
    File* f = file.get();
    f->vol = vol;
    f->clump = f->cat.file.filClpSize;
    f->flags = 0;
    select_fork(f, FORK_DATA);
    try {
        vol->files.push_back(std::move(file));
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
    return f;
}

// A new open file, not yet held by a volume: file, or the failure (null
// message, ENOMEM).
Result<std::unique_ptr<File>> new_file() {
    try {
        return std::make_unique<File>();
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
}

}  // namespace

Result<bool> vl_replacement_fits(Volume* vol, const char* path, uint64_t dsize, uint64_t rsize) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName name;
    Result<bool> found = resolve_path(&vol, path, &rec, &parent, &name, nullptr);
    return fits_replacing(vol, found, rec, dsize, rsize);
}

Result<bool> vl_replacement_fits_in(Volume* vol, uint32_t dir, const char* name, uint64_t dsize,
                                    uint64_t rsize) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName stored;
    Result<bool> found = resolve_in(vol, dir, name, &rec, &parent, &stored, nullptr);
    return fits_replacing(vol, found, rec, dsize, rsize);
}

Status vl_create(Volume* vol, const char* path, const char* type, const char* creator) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName name;
    Result<bool> found = resolve_path(&vol, path, &rec, &parent, &name, nullptr);
    return create_missing_file(vol, found, parent, name, type, creator);
}

Status vl_create_in(Volume* vol, uint32_t dir, const char* name, const char* type,
                    const char* creator) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName typed;
    CatalogRecord thread;
    Result<bool> found = resolve_in(vol, dir, name, &rec, &parent, &typed, nullptr, &thread);
    return create_missing_file(vol, found, parent, typed, type, creator, &thread);
}

Result<File*> vl_open(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<File>> file = new_file();
    if (!file.ok()) return file.status();
    File* f = file->get();
    // An absolute path may name another volume: the file is opened on that one.
    Result<bool> found = resolve_path(&vol, path, &f->cat, &f->parid, &f->name, nullptr);
    return open_found(std::move(*file), vol, found);
}

Result<File*> vl_open_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<File>> file = new_file();
    if (!file.ok()) return file.status();
    File* f = file->get();
    Result<bool> found = resolve_in(vol, dir, name, &f->cat, &f->parid, &f->name, nullptr);
    return open_found(std::move(*file), vol, found);
}

// Gives back what the current fork holds beyond its length (on a writable
// volume) and makes fork `which` current: success, or the failure of the
// trim (the fork is switched all the same).
Status vl_setfork(File* file, int which) {
    Status result;
    if (!volume_readonly(file->vol)) result = trim_fork(file);
    select_fork(file, which);
    return result;
}

int vl_getfork(File* file) {
    return file->fork != FORK_DATA ? 1 : 0;
}

namespace {

// Grows the fork until position end is allocated: success, or the failure.
Status make_room(File* file, uint64_t end) {
    uint32_t* physical;
    fork_fields(file, nullptr, &physical, nullptr);
    while (end > *physical) {
        if (Status s = reserve_btree_nodes(&file->vol->extents_tree, 1); !s.ok()) return s;
        if (Result<uint32_t> added = extend_fork(file); !added.ok()) return added.status();
    }
    return {};
}

}  // namespace

// Reads up to count bytes from the position on: the bytes read (0 at the
// end of the fork), or the failure.
Result<long> vl_read(File* file, void* buf, unsigned long count) {
    uint32_t length = logical_length(file);
    if (file->pos >= length) return 0L;
    if (count > length - file->pos) count = length - file->pos;
    auto* out = static_cast<unsigned char*>(buf);
    unsigned long left = count;
    while (left > 0) {
        uint32_t b = file->pos / BLOCK_SIZE;
        uint32_t o = file->pos % BLOCK_SIZE;
        uint32_t n = BLOCK_SIZE - o;
        if (n > left) n = static_cast<uint32_t>(left);
        if (n == BLOCK_SIZE) {
            Result<uint32_t> moved =
                fork_run_read(file, b, static_cast<uint32_t>(left / BLOCK_SIZE), out);
            if (!moved.ok()) return moved.status();
            n = *moved * BLOCK_SIZE;
        } else {
            unsigned char block[BLOCK_SIZE];
            if (Status s = fork_block_io(file, b, block, ablock_read); !s.ok()) return s;
            std::memcpy(out, block + o, n);
        }
        out += n;
        file->pos += n;
        left -= n;
    }
    return static_cast<long>(count);
}

// Writes count bytes at the position, growing the fork as needed: count, or
// the failure (what was written before it stays).
Result<long> vl_write(File* file, const void* buf, unsigned long count) {
    if (volume_readonly(file->vol)) return readonly_failure(file->vol);
    if (count == 0) return 0L;
    if (file->cat.file.filFlags & FILE_LOCKED) return locked_failure();
    if (file->pos > FORK_MAX_LENGTH || count > FORK_MAX_LENGTH - file->pos)
        return Status::failure(FORK_TOO_LARGE, EFBIG);
    file->cat.file.filMdDat = mac_time_now();
    file->flags |= FILE_UPDATE_CATREC;
    uint32_t* logical;
    uint32_t* physical;
    fork_fields(file, &logical, &physical, nullptr);
    auto* in = static_cast<const unsigned char*>(buf);
    unsigned long left = count;
    while (left > 0) {
        uint32_t b = file->pos / BLOCK_SIZE;
        uint32_t o = file->pos % BLOCK_SIZE;
        uint32_t n = BLOCK_SIZE - o;
        if (n > left) n = static_cast<uint32_t>(left);
        if (Status s = make_room(file, uint64_t{file->pos} + n); !s.ok()) return s;
        if (n == BLOCK_SIZE) {
            // Allocate for all the whole blocks first, clump by clump as
            // above, so that clumps that lie together on the medium take one
            // transfer. Running out of space is met again block by block.
            uint64_t whole_end = uint64_t{file->pos} + left / BLOCK_SIZE * BLOCK_SIZE;
            if (whole_end > *physical) static_cast<void>(make_room(file, whole_end));
            // Whole blocks up to the end of the space already allocated.
            uint64_t room = (*physical - file->pos) / BLOCK_SIZE;
            uint64_t whole = std::min<uint64_t>(left / BLOCK_SIZE, room);
            Result<uint32_t> moved = fork_run_write(file, b, static_cast<uint32_t>(whole), in);
            if (!moved.ok()) return moved.status();
            n = *moved * BLOCK_SIZE;
        } else {
            // A block wholly past the end of the data holds nothing to keep.
            unsigned char block[BLOCK_SIZE] = {};
            if (uint64_t{b} * BLOCK_SIZE < *logical) {
                if (Status s = fork_block_io(file, b, block, ablock_read); !s.ok()) return s;
            }
            std::memcpy(block + o, in, n);
            if (Status s = fork_block_io(file, b, block, ablock_write); !s.ok()) return s;
        }
        in += n;
        file->pos += n;
        left -= n;
        if (file->pos > *logical) *logical = file->pos;
    }
    return static_cast<long>(count);
}

// Shortens the current fork to length (a longer length changes nothing):
// success, or the failure.
Status vl_truncate(File* file, unsigned long length) {
    uint32_t* logical;
    fork_fields(file, &logical, nullptr, nullptr);
    if (length >= *logical) return {};
    if (file->cat.file.filFlags & FILE_LOCKED) return locked_failure();
    if (volume_readonly(file->vol)) return readonly_failure(file->vol);
    *logical = static_cast<uint32_t>(length);
    file->cat.file.filMdDat = mac_time_now();
    file->flags |= FILE_UPDATE_CATREC;
    if (file->pos > *logical) file->pos = *logical;
    return {};
}

// Moves the position to offset from origin (0 start, 1 position, 2 end),
// kept within the fork: the new position, or the failure (EINVAL for
// another origin).
Result<long> vl_lseek(File* file, long offset, int origin) {
    long long base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = file->pos;
            break;
        case 2:
            base = logical_length(file);
            break;
        default:
            return errno_failure(EINVAL);
    }
    long long length = logical_length(file);
    // base and length are below 2^32: compare before adding, so that a huge
    // offset cannot overflow.
    long long target = offset > length - base ? length : base + offset;
    if (target < 0) target = 0;
    file->pos = static_cast<uint32_t>(target);
    return static_cast<long>(target);
}

// Gives back what the fork holds beyond its length, writes the record back
// and frees the file: success, or the first failure (the file is freed all
// the same).
Status vl_close(File* file) {
    Status result;
    if (!volume_readonly(file->vol)) result = trim_fork(file);
    if (result.ok()) result = flush_file_record(file);
    forget_file(file);
    return result;
}

int vl_fstat(File* file, DirEntry* ent) {
    entry_from_record(file->parid, file->name, &file->cat, ent);
    return 0;
}

Status vl_fsetattr(File* file, const DirEntry* ent) {
    if (volume_readonly(file->vol)) return readonly_failure(file->vol);
    record_from_entry(&file->cat, ent);
    file->flags |= FILE_UPDATE_CATREC;
    return {};
}

}  // namespace quivane
