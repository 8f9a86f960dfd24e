// Catalog records: each folder and file record against its thread and back,
// each parent a folder, no folder its own ancestor, folder valences, names.
// The walk hands on each leaf record in key order; what the later checks
// need of it is one small entry per record, sorted by id once the walk is
// done, so that the whole check stays O(n log n) in time and linear in
// entries in memory.
#include <algorithm>
#include <string>
#include <string_view>

#include "hfs/check/volume_check.h"

namespace quivane {

namespace {

// FNV-1a over the bytes, with the length mixed in. An entry keeps this number in place of the
// name, so that check_pair can compare a record's name with its thread's. The comparison is by
// exact bytes: a name differing only in case counts as different.
uint64_t name_hash(std::string_view name) {
    uint64_t h = 0xCBF29CE484222325u;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3u;
    return h ^ name.size();
}

// Splits the four record types in two: a folder or file record stands for the entry itself, the
// remaining types are threads.
bool is_record(int8_t type) {
    return type == CATALOG_DIRECTORY || type == CATALOG_FILE;
}

std::string at(RecordPlace place) {
    return place_name("catalog tree", place);
}

// Reserved bytes of a record's data that must be zero (records.cpp's
// layouts): a folder's 16 at 54, a file's 4 at 98, a thread's 8 at 2.
void check_reserved(VolumeCheck* check, const unsigned char* data, int8_t type, RecordPlace place,
                    uint32_t id) {
    unsigned offset = type == CATALOG_DIRECTORY ? 54 : type == CATALOG_FILE ? 98 : 2;
    unsigned length = type == CATALOG_DIRECTORY ? 16 : type == CATALOG_FILE ? 4 : 8;
    for (unsigned i = 0; i < length; ++i) {
        if (data[offset + i] == 0) continue;
        check->log->problem(at(place) + ": reserved bytes of the record of " + std::to_string(id) +
                            " are not zero");
        // The whole reserved range is noted, not just the byte that was found, so one line and one
        // item per record are enough.
        check->reserved.push_back({place, offset, length});
        return;
    }
}

void check_name(VolumeCheck* check, const CatalogKey& key, RecordPlace place, uint32_t id) {
    std::string_view name = key.ckrCName.view();
    // The root's name is also the volume's, hence the tighter limit. The other entries are only
    // checked for an empty name here.
    if (id == ROOT_ID) {
        if (name.empty() || name.size() > MAX_VOLUME_NAME)
            check->log->problem(at(place) + ": the root folder's name has " +
                                counted(name.size(), "byte", "bytes"));
        return;
    }
    if (name.empty())
        check->log->problem(at(place) + ": entry " + std::to_string(id) + " has no name");
}

}  // namespace

// Runs once per leaf record and boils it down to a CatalogEntry; check_catalog_records can run
// only after the last of these calls. A record of unknown type leaves no entry, so the later
// checks see its id as absent.
void note_catalog_record(VolumeCheck* check, const unsigned char* rec, unsigned length,
                         RecordPlace place) {
    CatalogKey key;
    unpack_catalog_key(rec, &key);
    const unsigned char* data = rec + record_data_offset(rec);
    const int8_t type = static_cast<int8_t>(data[0]);
    if (type < CATALOG_DIRECTORY || type > CATALOG_FILE_THREAD) {
        // The type byte is held signed, so 200 reads as -56 and fails the range test; the cast
        // back makes the message say 200.
        check->log->problem(at(place) + ": record of unknown type " +
                            std::to_string(static_cast<uint8_t>(type)));
        check->records_unknown = true;
        return;
    }
    static_cast<void>(length);
    CatalogRecord r;
    unpack_catalog_record(data, &r);
    // Zeroed first, since no type fills every field: a thread has neither flags nor valence.
    CatalogEntry e{};
    e.type = type;
    e.place = place;
    if (type == CATALOG_DIRECTORY) {
        e.id = r.dir.dirDirID;
        e.parent = key.ckrParID;
        e.valence = r.dir.dirVal;
        e.name_hash = name_hash(key.ckrCName.view());
        check_name(check, key, place, e.id);
    } else if (type == CATALOG_FILE) {
        e.id = r.file.filFlNum;
        e.parent = key.ckrParID;
        e.flags = r.file.filFlags;
        e.name_hash = name_hash(key.ckrCName.view());
        check_name(check, key, place, e.id);
        const std::string where = at(place);
        // The descriptors' offsets in a file record's data (records.cpp).
        const ExtentSource data_source{true, place, 74, 26}, rsrc_source{true, place, 86, 36};
        // Both forks are claimed under the same file id, told apart by the fork type. Each source
        // says where in the record that fork's descriptors lie.
        claim_fork(check, e.id, FORK_DATA, r.file.filExtRec, r.file.filLgLen, r.file.filPyLen,
                   where, &data_source);
        claim_fork(check, e.id, FORK_RESOURCE, r.file.filRExtRec, r.file.filRLgLen,
                   r.file.filRPyLen, where, &rsrc_source);
    } else {
        // A thread is keyed by the id it belongs to and holds the parent in its data, the reverse
        // of a folder or file record. Folder 20 in folder 2 has a record keyed (2, name) and a
        // thread keyed (20, empty) holding 2; both become entries with id 20 and parent 2, which
        // makes them comparable.
        e.id = key.ckrParID;
        e.parent = r.thread.thdParID;
        e.name_hash = name_hash(r.thread.thdCName.view());
        if (key.ckrCName.length != 0)
            check->log->problem(at(place) + ": thread key of " + std::to_string(e.id) +
                                " carries a name");
    }
    check_reserved(check, data, type, place, e.id);
    if (is_record(type) && e.id < FIRST_USER_ID && e.id != ROOT_ID)
        check->log->problem(at(place) + ": entry with the reserved id " + std::to_string(e.id));
    // Threads count too, so an id that survives only in a thread still raises the maximum.
    check->max_id = std::max(check->max_id, e.id);
    check->entries.push_back(e);
}

namespace {

// Index of id's folder or file record among the sorted entries, or -1.
ptrdiff_t find_record(const std::vector<CatalogEntry>& entries, uint32_t id) {
    // Relies on the order set by check_catalog_records: ids ascending, and within an id records
    // before threads. The first entry of an id is therefore its record if there is one; a thread
    // in that place means there is none. When an id is used twice, the first record is the one
    // found.
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const CatalogEntry& e, uint32_t v) { return e.id < v; });
    if (it == entries.end() || it->id != id || !is_record(it->type)) return -1;
    return it - entries.begin();
}

// A file record's flags say whether its thread exists.
void check_thread_flag(VolumeCheck* check, const CatalogEntry* record, bool thread) {
    if (record->type != CATALOG_FILE || ((record->flags & FILE_THREAD_EXISTS) != 0) == thread)
        return;
    check->log->problem(at(record->place) + ": file " + std::to_string(record->id) +
                        (thread ? " has a thread its flags do not name"
                                : " names a thread in its flags that is not there"));
    // The flag is known to be wrong here, so flipping that one bit sets it when a thread exists
    // and clears it when none does, leaving the other flags alone.
    check->thread_flags.push_back(
        {record->place, static_cast<uint8_t>(record->flags ^ FILE_THREAD_EXISTS)});
}

// Either pointer may be null, but not both, as each id comes from at least one entry. A folder
// must have a thread; a file may do without one as long as its flags agree.
void check_pair(VolumeCheck* check, const CatalogEntry* record, const CatalogEntry* thread) {
    if (record) check_thread_flag(check, record, thread != nullptr);
    if (record && !thread) {
        if (record->type == CATALOG_DIRECTORY) {
            check->log->problem(at(record->place) + ": folder " + std::to_string(record->id) +
                                " has no thread");
            check->threads_wrong = true;
        }
        return;
    }
    if (!record) {
        check->log->problem(at(thread->place) + ": thread of " + std::to_string(thread->id) +
                            ", which no folder or file record has");
        check->threads_wrong = true;
        return;
    }
    bool kind = (record->type == CATALOG_DIRECTORY) == (thread->type == CATALOG_DIRECTORY_THREAD);
    if (!kind || record->parent != thread->parent || record->name_hash != thread->name_hash) {
        check->log->problem(at(thread->place) + ": thread of " + std::to_string(thread->id) +
                            " does not match its record (" + at(record->place) + ")");
        check->threads_wrong = true;
    }
}

// Each id's records and threads, in one pass over the sorted entries.
void check_pairs(VolumeCheck* check) {
    const auto& entries = check->entries;
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        const CatalogEntry* record = nullptr;
        const CatalogEntry* thread = nullptr;
        for (; j < entries.size() && entries[j].id == entries[i].id; ++j) {
            const CatalogEntry& e = entries[j];
            // A reference to the pointer itself, so that filling the slot below sets record or
            // thread. The first entry of each kind keeps its slot; later ones are reported and
            // take no part in the pairing.
            const CatalogEntry*& slot = is_record(e.type) ? record : thread;
            if (slot) {
                check->log->problem(at(e.place) + ": id " + std::to_string(e.id) +
                                    " is used again (first at " + at(slot->place) + ")");
                check->threads_wrong = true;
                continue;
            }
            slot = &e;
        }
        check_pair(check, record, thread);
        i = j;
    }
}

// Parents, valences and counts.
void check_parents(VolumeCheck* check) {
    const auto& entries = check->entries;
    // Children counted per folder, indexed like entries.
    std::vector<uint32_t> held(entries.size(), 0);
    ptrdiff_t root = find_record(entries, ROOT_ID);
    if (root < 0 || entries[root].type != CATALOG_DIRECTORY ||
        entries[root].parent != ROOT_PARENT_ID) {
        check->log->problem("catalog tree: no root folder (id 2 in parent 1)");
        check->threads_wrong = true;
    }
    for (const CatalogEntry& e : entries) {
        // The root is left out: its parent, id 1, has no record, and it is not counted among the
        // folders.
        if (!is_record(e.type) || e.id == ROOT_ID) continue;
        ptrdiff_t p = find_record(entries, e.parent);
        if (p < 0 || entries[p].type != CATALOG_DIRECTORY) {
            check->log->problem(at(e.place) + ": the parent " + std::to_string(e.parent) + " of " +
                                std::to_string(e.id) + " is no folder");
            check->parents_lost = true;
            // An entry without a parent folder adds to no valence and to none of the file and
            // folder totals.
            continue;
        }
        ++held[p];
        bool file = e.type == CATALOG_FILE;
        (file ? check->files : check->folders) += 1;
        if (e.parent == ROOT_ID) (file ? check->root_files : check->root_folders) += 1;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const CatalogEntry& e = entries[i];
        if (e.type != CATALOG_DIRECTORY || held[i] == e.valence) continue;
        check->log->problem(at(e.place) + ": folder " + std::to_string(e.id) +
                            " has a valence of " + std::to_string(e.valence) + " but holds " +
                            std::to_string(held[i]));
        // A valence is a 16-bit field, so 70000 children would be noted as 65535.
        check->valence_fixes.push_back(
            {e.place, static_cast<uint16_t>(std::min<uint32_t>(held[i], 65535))});
    }
}

// No folder lies inside itself: each chain of parents ends at the root.
void check_cycles(VolumeCheck* check) {
    const auto& entries = check->entries;
    // 0 not yet seen, 1 on the chain being followed, 2 reaches the root.
    std::vector<uint8_t> state(entries.size(), 0);
    std::vector<size_t> chain;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != CATALOG_DIRECTORY || state[i] != 0) continue;
        chain.clear();
        size_t k = i;
        for (;;) {
            if (state[k] == 2) break;
            if (state[k] == 1) {
                check->log->problem(at(entries[k].place) + ": folder " +
                                    std::to_string(entries[k].id) + " lies inside itself");
                check->parents_lost = true;
                break;
            }
            state[k] = 1;
            chain.push_back(k);
            if (entries[k].id == ROOT_ID) break;
            ptrdiff_t p = find_record(entries, entries[k].parent);
            // A missing parent ends the chain without a line, as check_parents has already
            // reported it.
            if (p < 0 || entries[p].type != CATALOG_DIRECTORY) break;
            k = static_cast<size_t>(p);
        }
        // The whole chain is settled however it ended, a loop included, so each loop is reported
        // once and no folder is walked through twice.
        for (size_t c : chain) state[c] = 2;
    }
}

}  // namespace

void check_catalog_records(VolumeCheck* check) {
    // The checks below depend on this order: check_pairs needs equal ids side by side, and
    // find_record needs records ahead of threads. The stable sort keeps duplicates in key order,
    // so "first at" names the earlier one in the tree.
    std::stable_sort(check->entries.begin(), check->entries.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) {
                         if (a.id != b.id) return a.id < b.id;
                         return is_record(a.type) && !is_record(b.type);
                     });
    check_pairs(check);
    check_parents(check);
    check_cycles(check);
}

}  // namespace quivane
