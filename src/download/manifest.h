#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace tolvane {

// One chunk of a file: where its bytes go, how many, their digest and where to fetch them.
struct ChunkEntry {
    std::int64_t Off = 0;
    std::int64_t Len = 0;
    std::string Sha256;
    std::string Url;
};

// One file of a product version. An empty Chunks list means the file is fetched whole.
struct FileEntry {
    std::string Path;
    std::int64_t Size = 0;
    std::string Sha256;
    std::vector<ChunkEntry> Chunks;
};

// The files of one product version, as handed over in a download request.
struct Manifest {
    std::string ProductId;
    std::string Version;
    std::string VendorId;
    std::string ProductHash;
    std::vector<FileEntry> Files;
};

// Lenient JSON decoding (see common/json.h). `what` names the value in error texts.
Status decodeJson(const boost::json::value& v, ChunkEntry& out, std::string_view what);
Status decodeJson(const boost::json::value& v, FileEntry& out, std::string_view what);
Status decodeJson(const boost::json::value& v, Manifest& out, std::string_view what);

// The numbers a manifest must have before a run: no negative size, offset or length, and no
// sum that leaves 64 bits (a chunk's end, the total of the sizes, the total credited by the
// jobs). Chunks may reach past the declared size and overlap: a write extends the file.
Status checkSizes(const Manifest& manifest);

// Every check a manifest must pass before a run writes anything into `downloadFolder`: the
// path rule (checkPathRule, with the plan's paths) and the sizes, in that order; the first
// failure is the error.
Status validateManifest(const Manifest& manifest, std::string_view downloadFolder);

}  // namespace tolvane
