// The mount state: which media are known, which one is current and the
// current HFS directory on each, kept between runs in $HOME/hfs.cfg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct MountRecord {
    char volume_name[28];  // at most 27 characters, terminated
    uint32_t created;      // creation date as vl_vstat reports it
    char* source_path;     // owned; host path of the medium as typed
    int32_t partition;
    char* directory;  // owned; ":" or ":Dir:Dir" relative to the root
};

struct MountState {
    FILE* file;            // hfs.cfg, open for update from load to save
    MountRecord* records;  // owned, in file order
    int32_t capacity;      // grows in steps of 8
    int32_t count;
    int32_t current;  // -1: no current volume
    bool dirty;       // the file must be rewritten at save
};

// The single process-wide state.
extern MountState mount_state;

// Opens (or creates) the file and reads it: 0, or -1 with errno.
int load_mount_state();
// Rewrites the file when dirty, frees the records, closes the file: 0, or -1 with errno.
int save_mount_state();

// The record at index (negative: the current one), or null.
MountRecord* get_mount(int32_t index);
// 0, or -1 (EINVAL) when index is outside 0..count-1.
int set_current_mount(int32_t index);
// Records a freshly mounted volume and makes it current: 0, or -1 with errno
// (ENOMEM; EINVAL when a text cannot be stored, see mount_text_storable).
int record_mount(const char* volume_name, uint32_t created, const char* source_path,
                 int32_t partition);
// Removes the record at index (negative: the current one): 0, or -1 (EINVAL).
int forget_mount(int32_t index);
// Stores the absolute HFS path VolumeName[:Dir...] as the record's name and
// directory: 0, or -1 with errno (ENOMEM; EINVAL when it cannot be stored).
int set_mount_directory(MountRecord* record, const char* path);
// Appends a copy of the record (its strings are taken over): 0, or -1 (ENOMEM).
int append_mount_record(const MountRecord* record);

// $HOME/hfs.cfg; without HOME, hfs.cfg in the account's home directory;
// "" when there is none either.
std::string state_file_path();

// Whether text can be stored in hfs.cfg: it holds no TAB, CR or newline.
bool mount_text_storable(const char* text);
