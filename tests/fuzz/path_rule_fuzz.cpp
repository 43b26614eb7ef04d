// The path rule: whatever a manifest names, every file the run writes and its resume-state
// file lie below the download folder; and plain names are never refused.
// Input: product id, version, then one file path per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/path_text.h"
#include "download/chunk_plan.h"
#include "fuzz_check.h"

namespace {

struct Folder {
    std::string_view given;
    std::string_view clean;
};

// As the settings may hold them: clean or not, absolute or relative, the root, and a
// Windows folder, which is one opaque segment on POSIX.
constexpr Folder kFolders[] = {
    {"/home/user/Downloads/Tolvane", "/home/user/Downloads/Tolvane"},
    {"/home/user//Downloads/./Tolvane/", "/home/user/Downloads/Tolvane"},
    {"/", "/"},
    {".", "."},
    {"dl//sub/./", "dl/sub"},
    {"../shared/dl", "../shared/dl"},
    {"/srv/a b/..x", "/srv/a b/..x"},
    {"C:\\Users\\user\\Downloads\\Tolvane", "C:\\Users\\user\\Downloads\\Tolvane"},
};

bool plainName(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool plainPath(std::string_view p) {
    while (true) {
        const auto slash = p.find('/');
        const auto seg = p.substr(0, slash);
        if (!plainName(seg) || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        p.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    using fuzz::require;
    const auto lines = fuzz::splitLines(std::string_view(reinterpret_cast<const char*>(data), size));
    Manifest manifest;
    manifest.ProductId = lines[0];
    if (lines.size() > 1) manifest.Version = lines[1];
    bool plain = plainName(manifest.ProductId) && plainName(manifest.Version);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        FileEntry file;
        file.Path = lines[i];
        plain = plain && plainPath(file.Path);
        manifest.Files.push_back(std::move(file));
    }

    for (const auto& folder : kFolders) {
        const Status refused = checkPathRule(manifest, folder.given);
        if (plain) require(!refused, "a plain manifest was refused", refused ? refused->message : "");
        if (refused) continue;
        for (const auto& job : generateChunkJobs(manifest, "", folder.given)) {
            require(fuzz::namesSomethingBelow(folder.clean, job.OutputPath, false, false),
                    "file written outside the download folder", job.OutputPath);
        }
        const std::string resumeFile = pathtext::joinInside(folder.given, resumeFileName(manifest));
        require(fuzz::namesSomethingBelow(folder.clean, resumeFile, true, true),
                "resume-state file outside the download folder", resumeFile);
    }
    return 0;
}
