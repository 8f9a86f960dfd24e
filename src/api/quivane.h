// The C++ interface of the library, all of it: sessions and their hooks
// (api/session.h), mounted volumes (api/volume.h), their entries
// (api/entry.h), listings (api/listing.h), open files (api/file.h) and
// operations (api/operation.h), the partition maps of device images
// (api/partitions.h), image conversion (api/image_conversion.h), the check and repair
// of a volume (api/check.h), and the table of operations a file
// system implements behind them (api/file_system.h). Handles own what they open and let it go when
// destroyed; every call that can fail returns its outcome (util/result.h). Below it lies the
// C-level interface of HFS, the first file system, hfs/library.h.
#pragma once

#include "api/check.h"
#include "api/entry.h"
#include "api/file.h"
#include "api/file_system.h"
#include "api/image_conversion.h"
#include "api/listing.h"
#include "api/operation.h"
#include "api/partitions.h"
#include "api/session.h"
#include "api/volume.h"
