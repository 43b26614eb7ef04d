#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "download/chunk_plan.h"
#include "platform/disk_space.h"

namespace tolvane {

// What the disk must still give for `pending` to be written, beyond what the target files
// already hold: for each file, the end of its furthest chunk (or its present size, if
// larger) less what is allocated to it now, so a file that is already whole costs nothing
// and the holes an interrupted run left are counted. Bodies too large to hold in memory are
// staged in a temporary file before they are copied to their target; up to `workers` of
// those exist at once and count on top, except a body that alone makes up a new file,
// whose temporary file becomes the target by a rename. `onDisk` says what a target holds
// now (false: no such file).
std::int64_t bytesToWrite(const std::vector<ChunkJob>& pending, int workers,
                          const std::function<bool(const std::string&, platform::FileOnDisk&)>& onDisk);
// The same over jobs that are only named: `pending` calls its argument with each pending
// job's output path, offset and length, and may be asked more than once.
using PendingWrite = std::function<void(const std::string& outputPath, std::int64_t off, std::int64_t len)>;
std::int64_t bytesToWrite(const std::function<void(const PendingWrite&)>& pending, int workers,
                          const std::function<bool(const std::string&, platform::FileOnDisk&)>& onDisk);

// Refuses a run whose pending jobs need more than the free space of the volume that holds
// `folder`: "not enough free space on <volume>: <need> needed, <free> free". A volume whose
// free space cannot be read is not refused (the writes will say what is wrong).
Status checkFreeSpace(const std::vector<ChunkJob>& pending, int workers, const std::string& folder);
Status checkFreeSpace(const std::function<void(const PendingWrite&)>& pending, int workers,
                      const std::string& folder);

// A byte count for people: "512 bytes", "1.50 MB", "23.4 GB", "812 MB" (powers of 1000,
// three significant digits, as disks are sold and file managers count).
std::string sizeText(std::int64_t bytes);

}  // namespace tolvane
