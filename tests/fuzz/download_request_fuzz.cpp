// A POST /download body, decoded (whole and in parts), then checked and planned as a run begins. A manifest the
// checks accept must plan one job per chunk (or per file without chunks), with ranges that
// are not negative and do not overflow, totals the run can count in 64 bits, and output
// paths below the download folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/chunk_plan.h"
#include "download/downloader.h"
#include "fuzz_check.h"
#include "server/download_messages.h"

namespace {

constexpr std::string_view kFolder = "/home/user/Downloads/Tolvane";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    using fuzz::require;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    DownloadRequest request;
    const Status decoded = decodeDownloadRequest(body, request);
    // As a connection feeds it: in parts, cut where the first byte says.
    {
        DownloadRequestDecoder parts(downloadRequestBudget(size));
        const std::size_t cut = size == 0 ? 0 : data[0] % size;
        parts.write(body.substr(0, cut));
        parts.write(body.substr(cut, (size - cut) / 2));
        parts.write(body.substr(cut + (size - cut) / 2));
        DownloadRequest streamed;
        const Status status = parts.finish(streamed);
        require(status.has_value() == decoded.has_value(), "decoding in parts disagrees on the body");
        // The JSON parser's detail may depend on where a broken escape was cut (the network
        // cuts a body anywhere); the kind of refusal may not.
        const auto kind = [](const std::string& message) { return message.substr(0, message.find(':')); };
        require(!status || (status->message.rfind("invalid JSON: ", 0) == 0 ? kind(status->message) == kind(decoded->message)
                                                                         : status->message == decoded->message),
                "decoding in parts fails otherwise", status ? status->message : "");
        require(status || (streamed.Manifest.Files.size() == request.Manifest.Files.size() &&
                           streamed.ApiBaseURL == request.ApiBaseURL),
                "decoding in parts gives another request");
    }
    if (decoded) return 0;
    const Manifest& manifest = request.Manifest;
    if (checkSizes(manifest)) return 0;

    std::size_t expectedJobs = 0;
    std::int64_t totalSize = 0;     // the run's TotalBytes
    std::int64_t totalCredited = 0;  // what the jobs add to BytesDownloaded
    for (const auto& file : manifest.Files) {
        require(file.Size >= 0, "accepted a negative file size", file.Path);
        require(!__builtin_add_overflow(totalSize, file.Size, &totalSize), "accepted sizes whose total overflows");
        for (const auto& chunk : file.Chunks) {
            require(chunk.Off >= 0 && chunk.Len >= 0, "accepted a negative chunk offset or length", file.Path);
            std::int64_t end = 0;
            require(!__builtin_add_overflow(chunk.Off, chunk.Len, &end), "accepted a chunk range that overflows",
                    file.Path);
        }
        expectedJobs += file.Chunks.empty() ? 1 : file.Chunks.size();
    }

    if (checkPathRule(manifest, kFolder)) return 0;
    const auto jobs = generateChunkJobs(manifest, request.ApiBaseURL, kFolder);
    require(jobs.size() == expectedJobs, "plan size differs from the manifest's chunk count");
    for (const auto& job : jobs) {
        require(job.FileIdx >= 0 && std::size_t(job.FileIdx) < manifest.Files.size(), "job names no file");
        const FileEntry& file = manifest.Files[std::size_t(job.FileIdx)];
        require(job.File->Path == file.Path, "job carries another file's entry", file.Path);
        require(fuzz::namesSomethingBelow(kFolder, job.OutputPath, false, false),
                "output path outside the download folder", job.OutputPath);
        if (file.Chunks.empty()) {
            require(job.Chunk.Off == 0 && job.Chunk.Len == file.Size, "whole-file job with another range", file.Path);
        }
        require(!__builtin_add_overflow(totalCredited, job.Chunk.Len, &totalCredited),
                "accepted job lengths whose total overflows");
    }
    return 0;
}
