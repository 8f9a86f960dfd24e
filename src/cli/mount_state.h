// The mount state: which media are known, which one is current and the
// current HFS directory on each, kept between runs in $HOME/hfs.cfg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quivane {

struct MountRecord {
    std::string volume_name;  // at most 27 characters on HFS, 765 bytes of UTF-8 on HFS+
    uint32_t created = 0;     // creation date as VolumeRef::info reports it
    std::string source_path;  // host path of the medium as typed
    int32_t partition = 0;
    std::string directory;    // ":" or ":Dir:Dir" relative to the root
    bool names_utf8 = false;  // the volume's names are Unicode (VolumeInfo::names_utf8)
};

// One run's state: loaded before the operation, saved after it. The file
// stays open from load to save, and is closed with the state at the latest.
class MountState {
   public:
    // Opens (or creates) the file and reads it: success, or the host's
    // failure (its error number).
    Status load();
    // Rewrites the file when dirty, forgets the records, closes the file:
    // success, or the failure.
    Status save();

    // The record at index (negative: the current one), or null.
    MountRecord* get(int32_t index);
    const MountRecord* get(int32_t index) const;
    // Success, or EINVAL when index is outside 0..count-1.
    Status set_current(int32_t index);
    // Leaves no volume current; the records stay.
    void clear_current();
    // Records a freshly mounted volume and makes it current: success, or
    // the failure (ENOMEM; EINVAL when a text cannot be stored, see
    // mount_text_storable).
    Status record_mount(std::string_view volume_name, uint32_t created,
                        std::string_view source_path, int32_t partition, bool names_utf8 = false);
    // Removes the record at index (negative: the current one): success, or
    // EINVAL when there is none.
    Status forget(int32_t index);
    // Stores the absolute HFS path VolumeName[:Dir...] as the record's name
    // and directory: success, or the failure (EINVAL when it cannot be
    // stored, ENOMEM).
    Status set_directory(MountRecord& record, std::string_view path);

    const std::vector<MountRecord>& records() const { return records_; }
    int32_t count() const { return static_cast<int32_t>(records_.size()); }
    // -1: no current volume.
    int32_t current() const { return current_; }
    bool is_open() const { return file_ != nullptr; }

   private:
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };

    void append(MountRecord record);
    void parse_record_line(std::string& line);
    void merge_duplicates();
    void forget_all();

    std::unique_ptr<FILE, FileCloser> file_;  // hfs.cfg, open for update
    std::vector<MountRecord> records_;        // in file order
    int32_t current_ = -1;
    bool dirty_ = false;  // the file must be rewritten at save
    // A record was held in this run: only then is the file rewritten, so
    // that a first run recording nothing leaves the new file empty.
    bool held_records_ = false;
};

// $HOME; without it the account's home directory; "" when there is none.
std::string home_directory();

// $HOME/hfs.cfg; without HOME, hfs.cfg in the account's home directory;
// "" when there is none either.
std::string state_file_path();

// Whether text can be stored in hfs.cfg: it holds no TAB, CR or newline.
bool mount_text_storable(std::string_view text);

}  // namespace quivane
