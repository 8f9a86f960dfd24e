// Mounting media as volumes in a session, sharing a volume among the
// session's mounts of the same medium, writing back and unmounting, and what
// a mounted volume tells of itself.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/io/partition_map.h"
#include "hfs/library.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/foreign.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/journal_place.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/codec.h"

namespace quivane {

namespace {

bool volume_fits(const Volume* vol, const HostFileId& st, int partition, MountMode mode) {
    HostFileId vst;
    if (host_fd_file_id(vol->fd, &vst) != 0) return false;
    if (vst.device != st.device || vst.inode != st.inode) return false;
    if (vol->pnum != 0 && vol->pnum != partition) return false;
    if (vol->flags & VOL_READONLY) return mode != MOUNT_READWRITE;
    return mode != MOUNT_READONLY;
}

// An existing mount of the same medium that the request may share, or null.
Volume* shared_volume(Session* session, const char* path, int partition, MountMode mode) {
    HostFileId st;
    if (host_file_id(path, &st) != 0) return nullptr;
    for (const std::unique_ptr<Volume>& v : session->volumes) {
        if (volume_fits(v.get(), st, partition, mode)) return v.get();
    }
    return nullptr;
}

// A descriptor of the session's writable mount of the medium at path
// (another partition of it), whose open file description and write lock a
// second mount shares; -1 when there is none.
int writable_sibling(Session* session, const char* path) {
    HostFileId st;
    if (host_file_id(path, &st) != 0) return -1;
    for (const std::unique_ptr<Volume>& v : session->volumes) {
        HostFileId vst;
        if (!(v->flags & VOL_READONLY) && host_fd_file_id(v->fd, &vst) == 0 &&
            vst.device == st.device && vst.inode == st.inode)
            return v->fd;
    }
    return -1;
}

// A duplicate of the descriptor fd, as device_open gives a descriptor.
Result<int> duplicate(int fd) {
    int copy = host_dup(fd);
    if (copy < 0) return Status::failure(nullptr, errno);
    return copy;
}

// Opens the medium for vol as mode allows: success, or the failure ("error
// opening device", or "medium locked for writing by another program").
Status open_medium(Session* session, Volume* vol, const char* path, MountMode mode) {
    if (mode != MOUNT_READONLY) {
        int sibling = writable_sibling(session, path);
        Result<int> opened = sibling >= 0
                                 ? duplicate(sibling)
                                 : device_open(path, HOST_READ | HOST_WRITE, &session->lock_wait);
        if (opened.ok()) {
            vol->fd = *opened;
            vol->path = path;
            Result<std::string> place = journal_place(path, session->journal_dir);
            if (place.ok()) {
                vol->journal = *place;
                return {};
            }
            device_close(vol->fd);
            vol->fd = -1;
            // Reading needs no journal.
            if (mode != MOUNT_READWRITE_WANTED) return place.status();
            vol->readonly_reason = NO_JOURNAL_PLACE;
        } else {
            int error = opened.status().error();
            if (error == EBUSY)
                return Status::failure("medium locked for writing by another program", EBUSY);
            bool refused = error == EROFS || error == EACCES || error == EAGAIN;
            if (!refused || mode != MOUNT_READWRITE_WANTED)
                return Status::failure("error opening device", error);
        }
    }
    vol->flags |= VOL_READONLY;
    Result<int> opened = device_open(path, HOST_READ, nullptr);
    if (!opened.ok()) return Status::failure("error opening device", opened.status().error());
    vol->fd = *opened;
    vol->path = path;
    return {};
}

// Attaches the image format of the open medium; an image that may only be
// read makes the volume read-only, or fails a mount that must write:
// success, or the failure (the medium stays open).
Status attach_image(Volume* vol, MountMode mode) {
    if (Status s = backing_attach(vol, &vol->session->layer_hook); !s.ok()) return s;
    if (!vol->readonly_reason) return {};
    if (mode == MOUNT_READWRITE) return readonly_failure(vol);
    vol->flags |= VOL_READONLY;
    return {};
}

// Length of a volume that fills a medium without a partition map. The
// allocation area may end a few blocks short of the medium; the alternate MDB
// still sits in the medium's second-to-last block, where formatting put it,
// so the medium's own length counts when that block holds this volume's copy.
uint32_t whole_medium_length(Volume* vol) {
    uint32_t derived = vol->mdb.drNmAlBlks * vol->lpa + vol->mdb.drAlBlSt + 2;
    // A volume reaches no further than block 2^32 - 2, as formatting measures it.
    uint64_t medium = std::min<uint64_t>(device_size_blocks(vol), UINT32_MAX);
    if (medium <= derived) return derived;
    unsigned char buf[BLOCK_SIZE];
    if (!device_read_block(vol, static_cast<uint32_t>(medium - 2), buf).ok()) return derived;
    bool same = static_cast<uint16_t>(get_word(buf)) == MDB_SIGNATURE &&
                static_cast<uint32_t>(get_long(buf + 2)) == vol->mdb.drCrDate;
    return same ? static_cast<uint32_t>(medium) : derived;
}

// Reads and checks what a mounted volume needs, from the partition map to
// both trees: success, or the failure (the medium stays open).
Status load_volume(Volume* vol) {
    if (Status s = refuse_short_medium(vol); !s.ok()) return s;
    if (Status s = probe_medium(vol); !s.ok()) return s;
    if (Status s = load_mdb(vol); !s.ok()) return s;
    if (vol->mdb.drSigWord != MDB_SIGNATURE) return refuse_foreign_volume(vol);
    if (vol->mdb.drAlBlkSiz == 0 || vol->mdb.drAlBlkSiz % BLOCK_SIZE != 0) {
        return Status::failure("bad volume allocation block size", EINVAL);
    }
    if (vol->vlen == 0) vol->vlen = whole_medium_length(vol);
    if (!(vol->flags & VOL_READONLY)) note_alternate_mdb(vol);
    if (Status s = refuse_unusable_hfs(vol); !s.ok()) return s;
    // Without a cache the changes would go to the medium unjournalled.
    if (Status s = cache_create(vol, vol->session->cache_allocator); !s.ok()) return s;
    if (Status s = load_bitmap(vol); !s.ok()) return s;
    bool unclean = !(vol->mdb.drAtrb & ATRB_UNMOUNTED);
    // Whether the first allocation must walk the catalog (see mdb.cpp).
    vouch_for_bitmap(vol);
    if (unclean) {
        // After a crash the bitmap may miss blocks the tree files grew into;
        // they must read as in use before the trees are opened.
        mark_extents(vol, &vol->mdb.drXTExtRec);
        mark_extents(vol, &vol->mdb.drCTExtRec);
    }
    if (Status s = open_btree(&vol->extents_tree); !s.ok()) return s;
    if (Status s = open_btree(&vol->catalog_tree); !s.ok()) return s;
    if (unclean) {
        if (Status s = reconcile_bitmap(vol); !s.ok()) return s;
    }
    // That repair also did what the check before the first allocation does.
    if (unclean) vol->flags |= VOL_BITMAP_CHECKED;
    // What the medium's volume uses, repairs included: never overwritten
    // before a write-out commits.
    if (vol->bitmap)
        vol->committed_bitmap.assign(vol->bitmap.get(),
                                     vol->bitmap.get() + (vol->mdb.drNmAlBlks + 7) / 8);
    return {};
}

// Frees the volume, which the session holds (the last mount of it gone).
void forget_volume(Volume* vol) {
    auto& volumes = vol->session->volumes;
    std::erase_if(volumes, [vol](const std::unique_ptr<Volume>& v) { return v.get() == vol; });
}

}  // namespace

Result<Volume*> vl_mount(Session* session, const char* path, int partition, MountMode mode) {
    if (Volume* shared = shared_volume(session, path, partition, mode)) {
        ++shared->refs;
        return shared;
    }
    settle_journal_dir(session);
    // A write-out a killed run committed is finished before anything is read.
    if (Status s = recover_journal(path, *session); !s.ok()) return s;
    Result<std::unique_ptr<Volume>> made = new_volume(partition);
    if (!made.ok()) return made.status();
    Volume* vol = made->get();
    vol->medium_path = path;
    vol->session = session;
    vol->bitmap_repair = &session->bitmap_repair;
    vol->synced_write_out = session->synced_write_out;
    if (Status failure = open_medium(session, vol, path, mode); !failure.ok()) return failure;
    Status failure = attach_image(vol, mode);
    if (failure.ok()) failure = load_volume(vol);
    if (failure.ok()) {
        try {
            session->volumes.insert(session->volumes.begin(), std::move(*made));
        } catch (const std::bad_alloc&) {
            failure = Status::failure(nullptr, ENOMEM);
        }
    }
    if (!failure.ok()) {
        // What the volume's checks repaired still goes out; the mount's
        // failure is the one reported.
        static_cast<void>(cache_release(vol));
        device_close(vol->fd);
        return failure;
    }
    if (vol->flags & VOL_READONLY) {
        vol->mdb.drAtrb |= ATRB_LOCKED;
    } else {
        vol->mdb.drAtrb &= static_cast<uint16_t>(~ATRB_LOCKED);
    }
    vol->refs = 1;
    return vol;
}

Status vl_flush(Volume* vol) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    // Most recently opened first.
    for (auto f = vol->files.rbegin(); f != vol->files.rend(); ++f) {
        if (Status s = flush_file_record(f->get()); !s.ok()) return s;
    }
    Status result = flush_volume(vol, 0);
    if (Status s = cache_flush(vol); !s.ok()) result = s;
    return result;
}

Status vl_flushall(Session* session) {
    Status first;
    for (const std::unique_ptr<Volume>& v : session->volumes) {
        if (Status s = vl_flush(v.get()); !s.ok() && first.ok()) first = s;
    }
    return first;
}

Status vl_umount(Volume* vol) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    // An operation still open when the volume goes did not complete.
    if (vol->savepoint) static_cast<void>(savepoint_undo(vol));
    if (--vol->refs > 0) return flush_volume(vol, 0);
    while (!vol->files.empty()) static_cast<void>(vl_close(vol->files.back().get()));
    while (!vol->dirs.empty()) vl_closedir(vol->dirs.back().get());
    Status result = flush_volume(vol, 1);
    // The cache is released even after a failed flush: the blocks it holds
    // are changes already made, and dropping them would lose them.
    if (Status s = cache_release(vol); !s.ok()) result = s;
    if (Status s = backing_detach(vol); !s.ok()) result = s;
    if (device_close(vol->fd) != 0 && result.ok())
        result = Status::failure("error closing device", errno);
    forget_volume(vol);
    return result;
}

Status vl_umountall(Session* session) {
    Status first;
    while (!session->volumes.empty()) {
        Volume* vol = session->volumes.front().get();
        vol->refs = 1;
        if (Status s = vl_umount(vol); !s.ok() && first.ok()) first = s;
    }
    return first;
}

const char* vl_readonly_reason(const Volume* vol) {
    return vol->readonly_reason;
}

const char* vl_medium_note(const Volume* vol) {
    return vol->note;
}

Status vl_vstat(Volume* vol, VolumeEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    const Mdb& mdb = vol->mdb;
    std::memset(ent, 0, sizeof *ent);
    std::memcpy(ent->name, mdb.drVN, sizeof ent->name);
    ent->name[sizeof ent->name - 1] = '\0';
    ent->flags = (vol->flags & VOL_READONLY) ? VOLUME_LOCKED : 0;
    ent->totbytes = uint64_t{mdb.drNmAlBlks} * mdb.drAlBlkSiz;
    ent->freebytes = uint64_t{mdb.drFreeBks} * mdb.drAlBlkSiz;
    ent->alblocksz = mdb.drAlBlkSiz;
    ent->clumpsz = mdb.drClpSiz;
    ent->numfiles = mdb.drFilCnt;
    ent->numdirs = mdb.drDirCnt;
    ent->crdate = host_time_from_mac(mdb.drCrDate);
    ent->mddate = host_time_from_mac(mdb.drLsMod);
    ent->bkdate = host_time_from_mac(mdb.drVolBkUp);
    ent->pnum = vol->pnum;
    return {};
}

}  // namespace quivane
