#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "download/manifest.h"
#include "download/resume_state.h"

namespace tolvane {

// Which chunk keys of a manifest are done: a bit per key ("<path>:<chunk index>", one per
// chunk, or index 0 for a file fetched whole; files of the same path share their keys), so
// a record of 100,000 chunks is 12.5 kB rather than a table of strings. Whatever else a
// resume-state file listed (keys of no job of this manifest, keys marked false) is kept
// aside and written back as it was read.
class CompletedChunks {
public:
    CompletedChunks() = default;
    explicit CompletedChunks(const Manifest& manifest);

    // One member of a resume-state file's table.
    void load(std::string_view key, bool done);
    bool done(std::size_t fileIdx, std::size_t chunkIdx) const;
    void markDone(std::size_t fileIdx, std::size_t chunkIdx);

    // The table of a resume-state file: `{"key":true,...}` in ascending byte order of the
    // keys, exactly as a table of strings would be written.
    std::string encodeTable() const;
    // The same entries as a table of strings.
    CompletedTable table() const;

private:
    struct Group {
        std::string path;
        std::size_t base = 0;   // of its first bit
        std::size_t count = 0;  // keys: the most chunks of a file of this path (1 for a whole file)
    };
    struct Layout {
        std::vector<Group> groups;            // in the order of their keys
        std::vector<std::size_t> groupOfFile;  // manifest file -> group
        std::vector<std::size_t> byPath;       // groups by path, for a key's look-up
        std::size_t bits = 0;
    };
    // The group and index a key names, or false when it names no key of the plan.
    bool locate(std::string_view key, std::size_t& bit) const;
    // Every entry in the file's order: plan keys that are done, and the ones kept aside.
    template <class Visit>
    void forEachEntry(Visit&& visit) const;

    std::shared_ptr<const Layout> layout_;  // shared by copies: the same manifest
    std::vector<std::uint64_t> bits_;
    std::map<std::string, bool, std::less<>> aside_;
};

}  // namespace tolvane
