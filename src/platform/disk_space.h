#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

// What a volume has room for, and what a file already takes of it.
namespace tolvane::platform {

struct VolumeSpace {
    std::int64_t freeBytes = 0;  // what this user may still write (quotas and reserves applied)
    std::string name;            // how the user knows the volume: its mount point, or "C:\"
};

// The volume that holds `path`, or the nearest folder above it that exists.
// Error: "free space of <path>: <reason>".
Status volumeSpace(const std::string& path, VolumeSpace& out);

struct FileOnDisk {
    std::int64_t size = 0;       // its length
    std::int64_t allocated = 0;  // what the disk holds of it: less than its size when it has holes
};

// False when `path` names no file.
bool fileOnDisk(const std::string& path, FileOnDisk& out);

}  // namespace tolvane::platform
