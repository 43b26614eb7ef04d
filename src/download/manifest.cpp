#include "download/manifest.h"

#include <algorithm>
#include <stdexcept>

#include "common/json.h"
#include "common/strings.h"
#include "download/chunk_plan.h"

namespace tolvane {

Status decodeJson(const boost::json::value& v, ChunkEntry& out, std::string_view what) {
    json::ObjectDecoder d(v, what);
    d.field("off", out.Off).field("len", out.Len).field("sha256", out.Sha256).field("url", out.Url);
    return d.status();
}

ChunkList::ChunkList(std::initializer_list<ChunkEntry> chunks) {
    items_.reserve(chunks.size());
    for (const auto& chunk : chunks) push_back(chunk);
}

void ChunkList::push_back(const ChunkEntry& chunk) {
    const std::size_t i = addEmpty();
    set(i, chunk);
}

void ChunkList::set(std::size_t i, const ChunkEntry& chunk) {
    items_[i] = Item{chunk.Off, chunk.Len, append(chunk.Sha256), append(chunk.Url)};
}

void ChunkList::clear() {
    items_ = {};
    text_ = {};
}

std::size_t ChunkList::addEmpty() {
    items_.emplace_back();
    return items_.size() - 1;
}

ChunkList::Range ChunkList::append(std::string_view text) {
    constexpr std::size_t kMax = UINT32_MAX;
    if (text.size() > kMax - std::min(kMax, text_.size())) throw std::length_error("chunk list text too long");
    const Range r{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_.append(text);
    return r;
}

Status decodeJson(const boost::json::value& v, ChunkList& out, std::string_view what) {
    return json::decodeArray<ChunkEntry>(v, out, what);
}

Status decodeJson(const boost::json::value& v, FileEntry& out, std::string_view what) {
    json::ObjectDecoder d(v, what);
    d.field("path", out.Path).field("size", out.Size).field("sha256", out.Sha256).field("chunks", out.Chunks);
    return d.status();
}

Status decodeJson(const boost::json::value& v, Manifest& out, std::string_view what) {
    json::ObjectDecoder d(v, what);
    d.field("productId", out.ProductId)
        .field("version", out.Version)
        .field("vendorId", out.VendorId)
        .field("productHash", out.ProductHash)
        .field("files", out.Files);
    return d.status();
}

Status checkSizes(const Manifest& manifest) {
    constexpr std::int64_t kMax = INT64_MAX;
    // Both totals are counted as the run counts them: every size into TotalBytes, every job's
    // length (a whole file's size for a file without chunks) into BytesDownloaded.
    std::int64_t sizes = 0;
    std::int64_t lengths = 0;
    const auto tooLarge = [](const char* what) {
        return makeError(format("invalid manifest: the %s add up to more than %lld bytes", what, (long long)kMax));
    };
    for (const auto& file : manifest.Files) {
        const std::string name = quote(file.Path);
        if (file.Size < 0) {
            return makeError(format("invalid file %s: negative size %lld", name.c_str(), (long long)file.Size));
        }
        if (file.Size > kMax - sizes) return tooLarge("file sizes");
        sizes += file.Size;
        if (file.Chunks.empty()) {
            if (file.Size > kMax - lengths) return tooLarge("job lengths");
            lengths += file.Size;
        }
        for (size_t j = 0; j < file.Chunks.size(); ++j) {
            const auto& c = file.Chunks[j];
            if (c.Off < 0 || c.Len < 0) {
                return makeError(format("invalid chunk %zu of file %s: negative offset or length (off %lld, len %lld)",
                                        j, name.c_str(), (long long)c.Off, (long long)c.Len));
            }
            if (c.Len > kMax - c.Off) {
                return makeError(format("invalid chunk %zu of file %s: range overflows", j, name.c_str()));
            }
            if (c.Len > kMax - lengths) return tooLarge("job lengths");
            lengths += c.Len;
        }
    }
    return std::nullopt;
}

Status validateManifest(const Manifest& manifest, std::string_view downloadFolder) {
    if (auto err = checkPathRule(manifest, downloadFolder)) return err;
    return checkSizes(manifest);
}

}  // namespace tolvane
