// Copies between host files and a mounted volume (conversions.cpp), each
// with the library's lock held. Host paths are the host's bytes; HFS paths
// and names the volume's, as the Python API gives them (binding.h).
#pragma once

#include <ctime>
#include <string>

#include "binding.h"

namespace quivane::python {

// A single file, as qcopy copies it with the option letter mode ('a': the
// automatic choice): into the folder dest names under a name derived from
// the host name, or as the file dest.
void copy_in(VolumeHandle& v, const std::string& host, const std::string& dest, char mode);
// Into the host directory host under a name derived from the HFS name, or
// as the host file host.
void copy_out(VolumeHandle& v, const std::string& source, const std::string& host, char mode);

// The steps of a tree copy, names crossing exactly. A file as its
// AppleDouble pair (data or header may be empty) into folder as name:
void pair_in(VolumeHandle& v, const std::string& data, const std::string& header,
             const std::string& folder, const std::string& name);
// The file at source as the host pair data and header:
void pair_out(VolumeHandle& v, const std::string& source, const std::string& data,
              const std::string& header);
// A folder's Finder information and dates from its header ("": none), its
// modification date (and its creation date, where the header has none)
// given; made: the copy made the folder.
void folder_info_in(VolumeHandle& v, const std::string& header, const std::string& folder,
                    time_t modified, bool made);
void folder_info_out(VolumeHandle& v, const std::string& folder, const std::string& header);
// The HFS name of a host name in a tree, and the other way round.
std::string tree_name_in(const std::string& host);
std::string tree_name_out(const std::string& hfs);

}  // namespace quivane::python
