// The public operations on file contents: creating, opening, choosing a
// fork, reading, writing, truncating, seeking, attributes and closing.
// Whole aligned 512-byte blocks move straight between the caller's buffer
// and the fork; only the partial blocks at either end pass through a local
// block buffer.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/directory.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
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

void link_file(File* file) {
    Volume* vol = file->vol;
    file->prev = nullptr;
    file->next = vol->files;
    if (vol->files) vol->files->prev = file;
    vol->files = file;
}

void unlink_file(File* file) {
    Volume* vol = file->vol;
    if (file->prev)
        file->prev->next = file->next;
    else if (vol->files == file)
        vol->files = file->next;
    if (file->next) file->next->prev = file->prev;
    file->prev = file->next = nullptr;
}

uint32_t logical_length(File* file) {
    uint32_t* logical;
    fork_fields(file, &logical, nullptr, nullptr);
    return *logical;
}

// Creates the file a lookup did not find (found 0) as name in parent: 0, or -1.
int create_missing_file(Volume* vol, int found, uint32_t parent, const char* name, const char* type,
                        const char* creator) {
    int r = found;
    CatalogRecord rec;
    if (r < 0) return -1;
    if (r == 0 && parent == 0) return fail_errno(ENOENT);
    if (r == 1) return fail_errno(EEXIST);
    if (parent == ROOT_PARENT_ID) return fail_errno(EINVAL);
    if (check_new_name(name) < 0) return -1;
    if (volume_readonly(vol)) return fail_readonly(vol);
    std::memset(&rec, 0, sizeof rec);
    rec.record_type = CATALOG_FILE;
    if (take_catalog_id(vol, &rec.file.file_id) < 0) return -1;
    if (fail_status(reserve_btree_nodes(&vol->catalog_tree, 1)) < 0) return -1;
    rec.file.finder_info.type = four_char_code(type);
    rec.file.finder_info.creator = four_char_code(creator);
    rec.file.create_date = rec.file.modify_date = mac_time_now();
    if (insert_catalog_record(vol, parent, name, &rec) < 0) return -1;
    return adjust_counts(vol, parent, false, +1);
}

// Opens the file a lookup filled in (found 1) on vol: file, or null after
// deleting it.
File* open_found(File* file, Volume* vol, int found) {
    int r = found;
    if (r == 0) r = fail_errno(ENOENT);
    if (r == 1 && file->cat.record_type != CATALOG_FILE) r = fail_errno(EISDIR);
    if (r < 0) {
        delete file;
        return nullptr;
    }
    file->vol = vol;
    file->clump = file->cat.file.clump_size;
    file->flags = 0;
    select_fork(file, FORK_DATA);
    link_file(file);
    return file;
}

}  // namespace

int vl_create(Volume* vol, const char* path, const char* type, const char* creator) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent = 0;
    char name[32];
    int r = resolve_path(&vol, path, &rec, &parent, name, nullptr);
    return create_missing_file(vol, r, parent, name, type, creator);
}

int vl_create_in(Volume* vol, uint32_t dir, const char* name, const char* type,
                 const char* creator) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent = 0;
    char typed[32];
    int r = resolve_in(vol, dir, name, &rec, &parent, typed, nullptr);
    return create_missing_file(vol, r, parent, typed, type, creator);
}

File* vl_open(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return nullptr;
    File* file = new (std::nothrow) File{};
    if (!file) {
        fail_errno(ENOMEM);
        return nullptr;
    }
    int r = resolve_path(&vol, path, &file->cat, &file->parid, file->name, nullptr);
    return open_found(file, vol, r);
}

File* vl_open_in(Volume* vol, uint32_t dir, const char* name) {
    if (check_volume(vol) < 0) return nullptr;
    File* file = new (std::nothrow) File{};
    if (!file) {
        fail_errno(ENOMEM);
        return nullptr;
    }
    int r = resolve_in(vol, dir, name, &file->cat, &file->parid, file->name, nullptr);
    return open_found(file, vol, r);
}

int vl_setfork(File* file, int fork) {
    int result = 0;
    if (!volume_readonly(file->vol) && trim_fork(file) < 0) result = -1;
    select_fork(file, fork);
    return result;
}

int vl_getfork(File* file) {
    return file->fork != FORK_DATA ? 1 : 0;
}

long vl_read(File* file, void* buf, unsigned long count) {
    uint32_t length = logical_length(file);
    if (file->pos >= length) return 0;
    if (count > length - file->pos) count = length - file->pos;
    auto* out = static_cast<unsigned char*>(buf);
    unsigned long left = count;
    while (left > 0) {
        uint32_t b = file->pos / BLOCK_SIZE;
        uint32_t o = file->pos % BLOCK_SIZE;
        uint32_t n = BLOCK_SIZE - o;
        if (n > left) n = static_cast<uint32_t>(left);
        if (n == BLOCK_SIZE) {
            long moved = fork_run_read(file, b, static_cast<uint32_t>(left / BLOCK_SIZE), out);
            if (moved < 0) return -1;
            n = static_cast<uint32_t>(moved) * BLOCK_SIZE;
        } else {
            unsigned char block[BLOCK_SIZE];
            if (fail_status(fork_block_io(file, b, block, ablock_read)) < 0) return -1;
            std::memcpy(out, block + o, n);
        }
        out += n;
        file->pos += n;
        left -= n;
    }
    return static_cast<long>(count);
}

namespace {

// Grows the fork until position end is allocated: 0, or -1.
int make_room(File* file, uint64_t end) {
    uint32_t* physical;
    fork_fields(file, nullptr, &physical, nullptr);
    while (end > *physical) {
        if (fail_status(reserve_btree_nodes(&file->vol->extents_tree, 1)) < 0) return -1;
        if (Result<uint32_t> added = extend_fork(file); !added.ok())
            return fail_status(added.status());
    }
    return 0;
}

}  // namespace

long vl_write(File* file, const void* buf, unsigned long count) {
    if (volume_readonly(file->vol)) return fail_readonly(file->vol);
    if (count == 0) return 0;
    if (file->cat.file.flags & FILE_LOCKED) return fail_locked();
    if (file->pos > FORK_MAX_LENGTH || count > FORK_MAX_LENGTH - file->pos)
        return fail_with(FORK_TOO_LARGE, EFBIG);
    file->cat.file.modify_date = mac_time_now();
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
        if (make_room(file, uint64_t{file->pos} + n) < 0) return -1;
        if (n == BLOCK_SIZE) {
            // Allocate for all the whole blocks first, clump by clump as
            // above, so that clumps that lie together on the medium take one
            // transfer. Running out of space is met again block by block.
            uint64_t whole_end = uint64_t{file->pos} + left / BLOCK_SIZE * BLOCK_SIZE;
            if (whole_end > *physical) make_room(file, whole_end);
            // Whole blocks up to the end of the space already allocated.
            uint64_t room = (*physical - file->pos) / BLOCK_SIZE;
            uint64_t whole = std::min<uint64_t>(left / BLOCK_SIZE, room);
            long moved = fork_run_write(file, b, static_cast<uint32_t>(whole), in);
            if (moved < 0) return -1;
            n = static_cast<uint32_t>(moved) * BLOCK_SIZE;
        } else {
            // A block wholly past the end of the data holds nothing to keep.
            unsigned char block[BLOCK_SIZE] = {};
            if (uint64_t{b} * BLOCK_SIZE < *logical &&
                fail_status(fork_block_io(file, b, block, ablock_read)) < 0) {
                return -1;
            }
            std::memcpy(block + o, in, n);
            if (fail_status(fork_block_io(file, b, block, ablock_write)) < 0) return -1;
        }
        in += n;
        file->pos += n;
        left -= n;
        if (file->pos > *logical) *logical = file->pos;
    }
    return static_cast<long>(count);
}

int vl_truncate(File* file, unsigned long length) {
    uint32_t* logical;
    fork_fields(file, &logical, nullptr, nullptr);
    if (length >= *logical) return 0;
    if (file->cat.file.flags & FILE_LOCKED) return fail_locked();
    if (volume_readonly(file->vol)) return fail_readonly(file->vol);
    *logical = static_cast<uint32_t>(length);
    file->cat.file.modify_date = mac_time_now();
    file->flags |= FILE_UPDATE_CATREC;
    if (file->pos > *logical) file->pos = *logical;
    return 0;
}

long vl_lseek(File* file, long offset, int origin) {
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
            return fail_errno(EINVAL);
    }
    long long length = logical_length(file);
    // base and length are below 2^32: compare before adding, so that a huge
    // offset cannot overflow.
    long long target = offset > length - base ? length : base + offset;
    if (target < 0) target = 0;
    file->pos = static_cast<uint32_t>(target);
    return static_cast<long>(target);
}

int vl_close(File* file) {
    int result = 0;
    if (!volume_readonly(file->vol) && trim_fork(file) < 0) {
        result = -1;
    } else if (flush_file_record(file) < 0) {
        result = -1;
    }
    unlink_file(file);
    delete file;
    return result;
}

int vl_fstat(File* file, DirEntry* ent) {
    entry_from_record(file->parid, file->name, &file->cat, ent);
    return 0;
}

int vl_fsetattr(File* file, const DirEntry* ent) {
    if (volume_readonly(file->vol)) return fail_readonly(file->vol);
    record_from_entry(&file->cat, ent);
    file->flags |= FILE_UPDATE_CATREC;
    return 0;
}

}  // namespace quivane
