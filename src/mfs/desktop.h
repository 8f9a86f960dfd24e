// The folders of an MFS volume as the Finder shows them. MFS keeps no
// folders: each file's fdFldr names the Finder's folder it appears in, and
// the Finder keeps each folder as an 'FOBJ' resource of the volume's
// Desktop file, whose resource ID is the folder's number and whose
// resource name is its name.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace quivane {

// The names of the folders the Desktop file's resource fork keeps, by
// folder number; an empty map when the fork holds none or cannot be read
// (the folders are then named by number).
std::map<int16_t, std::string> mfs_desktop_folders(std::span<const unsigned char> fork);

// The name a folder without a name of its own is shown with: "Folder 3".
std::string mfs_plain_folder_name(int16_t number);

}  // namespace quivane
