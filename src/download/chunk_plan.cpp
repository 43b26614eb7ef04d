#include "download/chunk_plan.h"

#include "common/path_text.h"
#include "common/strings.h"
#include "download/resume_state.h"

namespace tolvane {

namespace {

// The longest file name the common file systems hold (ext4, XFS, NTFS counts UTF-16 units,
// never more than the UTF-8 bytes).
constexpr std::size_t kMaxFileNameBytes = 255;

}  // namespace

std::string chunkKey(std::string_view manifestPath, int chunkIdx) {
    std::string key;
    key.reserve(manifestPath.size() + 12);
    key.append(manifestPath);
    key.push_back(':');
    key += std::to_string(chunkIdx);
    return key;
}

std::string ChunkJob::key() const { return chunkKey(File->Path, ChunkIdx); }

std::string resumeFileName(const Manifest& manifest) {
    return format(".download_%s_%s.json", manifest.ProductId.c_str(), manifest.Version.c_str());
}

namespace {

Status checkIdentifier(std::string_view what, const std::string& value) {
    if (value.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return makeError(format("invalid %.*s %s: must not contain a path separator", int(what.size()), what.data(),
                                quote(value).c_str()));
    }
    return std::nullopt;
}

}  // namespace

Status checkPathRule(const Manifest& manifest, std::string_view downloadPath) {
    const std::string folder = pathtext::clean(downloadPath, '/');
    for (const auto& file : manifest.Files) {
        const std::string& p = file.Path;
        if (p.find('\0') != std::string::npos) {
            return makeError(format("invalid file path %s: contains a NUL byte", quote(p).c_str()));
        }
        if (p.find(':') != std::string::npos) {
            return makeError(format("invalid file path %s: a colon (drive letter or stream name) is not allowed",
                                    quote(p).c_str()));
        }
        const std::string joined = pathtext::joinInside(downloadPath, p);
        if (!pathtext::isStrictlyInside(folder, joined)) {
            return makeError(format("invalid file path %s: outside the download folder", quote(p).c_str()));
        }
        // A run's start sweeps the folder for temporaries a crash left; a product file named
        // like one would be deleted while its chunks stay on record as done. Windows drops
        // trailing dots and spaces from a name, so they do not make it another.
        std::string_view name = std::string_view(joined).substr(joined.rfind('/') + 1);
        while (name.ends_with('.') || name.ends_with(' ')) name.remove_suffix(1);
        if (pathtext::parent(joined, '/') == folder && isTemporaryName(name)) {
            return makeError(format("invalid file path %s: the name of a temporary file", quote(p).c_str()));
        }
    }
    if (auto err = checkIdentifier("product id", manifest.ProductId)) return err;
    if (auto err = checkIdentifier("version", manifest.Version)) return err;
    const std::string name = resumeFileName(manifest);
    // Every save goes through a temporary file named after it: a name the file system cannot
    // hold would make each save fail while the download goes on without its record.
    if (name.size() + kTemporarySuffixMax > kMaxFileNameBytes) {
        return makeError(format("invalid product id or version: resume file name %s is %zu bytes long, at most %zu fit",
                                quote(name).c_str(), name.size(), kMaxFileNameBytes - kTemporarySuffixMax));
    }
    if (!pathtext::isStrictlyInside(folder, pathtext::joinInside(downloadPath, name))) {
        return makeError(format("invalid product id or version: resume file %s outside the download folder",
                                quote(name).c_str()));
    }
    return std::nullopt;
}

std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, std::string_view apiBaseURL,
                                        std::string_view downloadPath) {
    return generateChunkJobs(manifest, apiBaseURL, downloadPath, nullptr);
}

ChunkPlan::ChunkPlan(const Manifest& manifest, std::string_view apiBaseURL, std::string_view downloadPath)
    : manifest_(manifest) {
    std::string_view base = apiBaseURL.empty() ? kDefaultApiBaseURL : apiBaseURL;
    if (base.ends_with('/')) base.remove_suffix(1);  // only one: "x//" keeps one slash
    const std::string& vendor = manifest.VendorId.empty() ? std::string("unknown") : manifest.VendorId;
    const std::string& hash = manifest.ProductHash.empty() ? std::string("unknown") : manifest.ProductHash;
    files_.reserve(manifest.Files.size());
    for (const FileEntry& entry : manifest.Files) {
        File file;
        // Without its chunk list: each job has its own chunk, and a plan of 100,000 chunks
        // must not copy the list once more.
        file.entry = std::make_shared<const FileEntry>(FileEntry{entry.Path, entry.Size, entry.Sha256, {}});
        file.outputPath = pathtext::joinInside(downloadPath, entry.Path);
        if (entry.Chunks.empty()) {
            file.wholeUrl = format("%.*s/api/chunk/%s/%s/%s/0", int(base.size()), base.data(), vendor.c_str(),
                                   hash.c_str(), entry.Sha256.c_str());
        }
        files_.push_back(std::move(file));
    }
}

ChunkJob ChunkPlan::job(Ref ref) const {
    const File& file = files_[ref.file];
    const FileEntry& entry = manifest_.Files[ref.file];
    if (!entry.Chunks.empty()) {
        return ChunkJob{file.entry, entry.Chunks.entry(ref.chunk), static_cast<int>(ref.chunk), static_cast<int>(ref.file),
                        file.outputPath};
    }
    ChunkEntry whole;
    whole.Off = 0;
    whole.Len = entry.Size;
    whole.Sha256 = entry.Sha256;
    whole.Url = file.wholeUrl;
    return ChunkJob{file.entry, std::move(whole), 0, static_cast<int>(ref.file), file.outputPath};
}

std::int64_t ChunkPlan::offset(Ref ref) const {
    const FileEntry& entry = manifest_.Files[ref.file];
    return entry.Chunks.empty() ? 0 : entry.Chunks[ref.chunk].Off;
}

std::int64_t ChunkPlan::length(Ref ref) const {
    const FileEntry& entry = manifest_.Files[ref.file];
    return entry.Chunks.empty() ? entry.Size : entry.Chunks[ref.chunk].Len;
}

std::vector<ChunkJob> generateChunkJobs(const Manifest& manifest, std::string_view apiBaseURL,
                                        std::string_view downloadPath,
                                        const std::function<bool(const std::string&, int, std::int64_t)>& done) {
    const ChunkPlan plan(manifest, apiBaseURL, downloadPath);
    std::vector<ChunkJob> jobs;
    if (!done) {
        size_t count = 0;
        plan.forEach([&](ChunkPlan::Ref, std::int64_t) { ++count; });
        jobs.reserve(count);
    }
    plan.forEach([&](ChunkPlan::Ref ref, std::int64_t len) {
        if (done && done(manifest.Files[ref.file].Path, static_cast<int>(ref.chunk), len)) return;
        jobs.push_back(plan.job(ref));
    });
    return jobs;
}

}  // namespace tolvane
