// Opening a medium for a check: the volume is placed and its MDB read as a
// mount would, but nothing past the MDB is trusted, and a repair writes
// through a cache whose write-out is the journal's, so that a kill at any
// write leaves the volume as it was or repaired.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "hfs/check/volume_check.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/io/partition_map.h"
#include "hfs/volume/foreign.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/journal_place.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "util/codec.h"

namespace quivane {

namespace {

Status write_pending(void* context, const std::vector<PendingBlock>& blocks) {
    return write_out(static_cast<Volume*>(context), blocks);
}

// Opens the medium as the request needs it: success, or the failure.
Status open_medium(const Session& session, Volume* vol, const char* path, bool repair,
                   bool private_copy) {
    Result<int> opened =
        device_open(path, repair ? HOST_READ | HOST_WRITE : HOST_READ, &session.lock_wait);
    if (!opened.ok()) return Status::failure("error opening device", opened.status().error());
    vol->fd = *opened;
    vol->path = path;
    if (!repair) {
        vol->flags |= VOL_READONLY;
        return {};
    }
    if (private_copy) return {};  // nothing else sees it: no journal
    Result<std::string> place = journal_place(path, session.journal_dir);
    if (!place.ok()) return place.status();
    vol->journal = *place;
    return {};
}

// Whether the MDB's own numbers place a volume: allocation blocks of a
// multiple of 512 bytes, the bitmap after the MDB and before them.
bool mdb_places_volume(const Mdb& m) {
    uint32_t bitmap = (uint32_t{m.drNmAlBlks} + 4095) / 4096;
    return m.drSigWord == MDB_SIGNATURE && m.drAlBlkSiz != 0 && m.drAlBlkSiz % 512 == 0 &&
           m.drNmAlBlks != 0 && m.drVBMSt >= 3 && uint32_t{m.drAlBlSt} >= m.drVBMSt + bitmap;
}

// The volume's length in blocks on a medium without a partition map: the
// medium's when its second-to-last block holds this volume's alternate MDB,
// as formatting puts it; else what the MDB says, also when the medium ends
// before (a truncated image: *end says where it ends).
uint32_t whole_medium_length(Volume* vol, const Mdb& m, uint32_t* end) {
    uint64_t derived = uint64_t{m.drNmAlBlks} * (m.drAlBlkSiz / 512) + m.drAlBlSt + 2;
    uint64_t medium = std::min<uint64_t>(device_size_blocks(vol), UINT32_MAX);
    derived = std::min<uint64_t>(derived, UINT32_MAX);
    if (medium == 0) return static_cast<uint32_t>(derived);
    if (medium < derived) *end = static_cast<uint32_t>(medium);
    if (medium <= derived) return static_cast<uint32_t>(derived);
    unsigned char buf[BLOCK_SIZE];
    if (!device_read_block(vol, static_cast<uint32_t>(medium - 2), buf).ok())
        return static_cast<uint32_t>(derived);
    bool same = static_cast<uint16_t>(get_word(buf)) == MDB_SIGNATURE &&
                static_cast<uint32_t>(get_long(buf + 2)) == m.drCrDate;
    return static_cast<uint32_t>(same ? medium : derived);
}

// The alternate MDB, when the block holds one: true and *m.
bool read_alternate(Volume* vol, Mdb* m) {
    if (vol->vlen < MDB_BLOCK + 3) return false;
    unsigned char buf[BLOCK_SIZE];
    if (!device_read_block(vol, vol->vlen - 2, buf).ok()) return false;
    decode_mdb(buf, m);
    return m->drSigWord == MDB_SIGNATURE;
}

// Reads the MDB, and the alternate, into the volume; an MDB that places no
// volume gives way to a sound alternate: success, or the failure.
Status read_mdb(Volume* vol, VolumeCheck* check) {
    unsigned char buf[BLOCK_SIZE];
    if (Status s = device_read_block(vol, MDB_BLOCK, buf); !s.ok()) return s;
    decode_mdb(buf, &vol->mdb);
    std::memcpy(vol->committed_mdb.data(), buf, BLOCK_SIZE);
    vol->committed_mdb_known = true;
    const bool sound = mdb_places_volume(vol->mdb);
    if (vol->vlen == 0) {
        if (sound) {
            vol->vlen = whole_medium_length(vol, vol->mdb, &check->medium_end);
            if (check->medium_end) {
                check->log->problem("medium: the image ends at block " +
                                    std::to_string(check->medium_end) + ", " +
                                    std::to_string(vol->vlen - check->medium_end) +
                                    " blocks before the end of its volume");
                check->truncated = true;
            }
        } else {
            vol->vlen =
                static_cast<uint32_t>(std::min<uint64_t>(device_size_blocks(vol), UINT32_MAX));
        }
    }
    Mdb alternate{};
    bool have_alternate = read_alternate(vol, &alternate);
    if (!sound) {
        if (!have_alternate || !mdb_places_volume(alternate)) {
            if (vol->mdb.drSigWord != MDB_SIGNATURE) return refuse_foreign_volume(vol);
            return Status::damage("the MDB and its alternate place no volume");
        }
        check->log->problem("MDB: unusable (signature " + std::to_string(vol->mdb.drSigWord) +
                            ", " + std::to_string(vol->mdb.drNmAlBlks) +
                            " allocation blocks); the alternate MDB is sound");
        vol->mdb = alternate;
        check->mdb_from_alternate = true;
        check->mdb_wrong = true;
    } else if (!have_alternate) {
        check->log->problem("alternate MDB, block " + std::to_string(vol->vlen - 2) +
                            ": missing or unreadable");
        check->alternate_wrong = true;
    } else {
        const Mdb& m = vol->mdb;
        const Mdb& a = alternate;
        bool same = a.drCrDate == m.drCrDate && a.drAlBlkSiz == m.drAlBlkSiz &&
                    a.drNmAlBlks == m.drNmAlBlks && a.drAlBlSt == m.drAlBlSt &&
                    a.drVBMSt == m.drVBMSt && a.drXTFlSize == m.drXTFlSize &&
                    a.drCTFlSize == m.drCTFlSize &&
                    std::memcmp(&a.drXTExtRec, &m.drXTExtRec, sizeof a.drXTExtRec) == 0 &&
                    std::memcmp(&a.drCTExtRec, &m.drCTExtRec, sizeof a.drCTExtRec) == 0;
        if (!same) {
            check->log->problem("alternate MDB, block " + std::to_string(vol->vlen - 2) +
                                ": differs from the MDB in its layout or tree files");
            check->alternate_wrong = true;
        }
    }
    vol->lpa = vol->mdb.drAlBlkSiz / 512;
    return {};
}

}  // namespace

Status read_volume_block(const VolumeCheck* check, uint32_t block, unsigned char* buf) {
    Status s = block_read(check->vol, block, buf);
    if (s.ok() || check->medium_end == 0 || block < check->medium_end) return s;
    std::memset(buf, 0, BLOCK_SIZE);
    return {};
}

uint64_t fork_volume_block(const Volume* vol, const ForkMap& fork, uint32_t index) {
    uint32_t ablock = index / vol->lpa;
    for (const ExtDescriptor& d : fork.runs) {
        if (ablock < d.xdrNumABlks) {
            uint64_t a = uint64_t{d.xdrStABN} + ablock;
            if (a >= vol->mdb.drNmAlBlks) return UINT64_MAX;
            uint64_t b = vol->mdb.drAlBlSt + a * vol->lpa + index % vol->lpa;
            return b + 2 <= vol->vlen ? b : UINT64_MAX;
        }
        ablock -= d.xdrNumABlks;
    }
    return UINT64_MAX;
}

Result<std::unique_ptr<Volume>> open_checked_volume(const Session& session, const char* path,
                                                    int partition, VolumeCheck* check) {
    // A write-out a killed run committed is finished first, as a mount does.
    if (check->repair && !check->private_copy) {
        if (Status s = recover_journal(path, session); !s.ok()) return s;
    }
    Result<std::unique_ptr<Volume>> made = new_volume(partition);
    if (!made.ok()) return made.status();
    std::unique_ptr<Volume> vol = std::move(*made);
    vol->medium_path = path;
    vol->synced_write_out = session.synced_write_out;
    Status s = open_medium(session, vol.get(), path, check->repair, check->private_copy);
    if (s.ok()) s = backing_attach(vol.get(), &session.layer_hook);
    if (s.ok() && check->repair && vol->readonly_reason)
        s = Status::failure(vol->readonly_reason, EROFS);
    if (s.ok()) s = refuse_short_medium(vol.get());
    if (s.ok()) s = probe_medium(vol.get());
    check->vol = vol.get();
    if (s.ok() && !check->repair && !check->private_copy) {
        // A check that only reads leaves a killed run's journal alone, and
        // sees the volume as the medium holds it without that write-out.
        for (const std::string& place : journal_places(path, session.journal_dir)) {
            HostStat st;
            if (host_stat(place.c_str(), &st) == 0)
                check->log->problem("journal " + place +
                                    ": a write-out a killed run left; qcheck -y or the next mount "
                                    "finishes or drops it");
        }
    }
    if (s.ok()) s = read_mdb(vol.get(), check);
    if (s.ok()) {
        // An HFS+ volume in an HFS wrapper is refused; a truncated image
        // (damage) is checked.
        Status unusable = refuse_unusable_hfs(vol.get());
        if (!unusable.ok() && unusable.error() != EIO) s = unusable;
    }
    if (s.ok() && check->repair) {
        note_alternate_mdb(vol.get());
        CacheHooks hooks;
        hooks.write_out = write_pending;
        hooks.context = vol.get();
        s = cache_create(vol.get(), hooks);
    }
    if (!s.ok()) {
        if (vol->fd >= 0) {
            backing_free(vol.get());
            device_close(vol->fd);
        }
        return s;
    }
    return vol;
}

Status close_checked_volume(std::unique_ptr<Volume> vol, bool write) {
    Status result;
    if (write) {
        result = cache_release(vol.get());
    } else {
        cache_discard(vol.get());
    }
    if (Status s = backing_detach(vol.get()); !s.ok() && result.ok()) result = s;
    if (device_close(vol->fd) != 0 && result.ok())
        result = Status::failure("error closing device", errno);
    return result;
}

}  // namespace quivane
