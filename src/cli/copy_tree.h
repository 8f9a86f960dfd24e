// Recursive copies of qcopy -R: a host directory becomes an HFS folder tree
// and an HFS folder a host directory, as cp -R does: a target that is an
// existing directory receives the tree under its own name, any other target
// becomes the copy; copying into existing folders merges. Each file goes
// through the conversion of the mode (AppleDouble for the automatic mode,
// AppleSingle files recognised by their magic on the way in); names cross
// exactly. Every failure is reported on its own line and the rest of the
// tree still goes.
#pragma once

#include <string>

#include "api/volume.h"
#include "cli/copy_progress.h"
#include "cli/invocation.h"

namespace quivane {

struct TreeOptions {
    char mode = 'a';            // the option letter of the conversion
    bool follow_links = false;  // copy what host symbolic links point to
};

// Each returns 0, or 1 when anything was not copied.
int copy_tree_in(const Invocation& inv, VolumeRef vol, const std::string& source,
                 const char* target, const TreeOptions& opt, CopyProgress& progress);
int copy_tree_out(const Invocation& inv, VolumeRef vol, const char* source,
                  const std::string& target, const TreeOptions& opt, CopyProgress& progress);

}  // namespace quivane
