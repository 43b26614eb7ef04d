#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "download/manifest.h"
#include "download/progress.h"

namespace tolvane {

// The body of POST /download. Token and DownloadPath are decoded (and so type-checked)
// but never used: a run always writes into its engine's own folder.
struct DownloadRequest {
    std::string Token;
    ::tolvane::Manifest Manifest;
    std::string DownloadPath;
    std::string ApiBaseURL;
};

// The reply of POST /download.
struct DownloadResponse {
    std::string Status;
    std::string Message;  // left out when empty
    std::string Error;    // left out when empty
};

// A progress message for WebSocket clients: "progress", "complete" or "error".
struct ProgressUpdate {
    std::string Type;
    double Percent = 0;
    std::int64_t BytesDownloaded = 0;
    std::int64_t TotalBytes = 0;
    std::string CurrentFile;
    double FileProgress = 0;
    double Speed = 0;
    std::int64_t ETA = 0;
    std::int64_t ActiveConnections = 0;
    std::string ProductId;
    std::string Version;

    static ProgressUpdate fromProgress(const Progress& progress);
    // The end-of-run messages of the run named: every number 0 but the percentage (100 or -1).
    static ProgressUpdate complete(std::string productId, std::string version);
    static ProgressUpdate error(std::string productId, std::string version);
};

// Decodes the first JSON value of `body`, which must be an object (null counts as {});
// whatever follows it is ignored. The records built may take at most `budget` bytes
// (by default downloadRequestBudget of the body's size); a body that needs more is refused.
Status decodeDownloadRequest(std::string_view body, DownloadRequest& out);
Status decodeDownloadRequest(std::string_view body, DownloadRequest& out, std::size_t budget);
std::size_t downloadRequestBudget(std::size_t bodySize);

// decodeDownloadRequest fed part by part as the body arrives, so that decoding overlaps the
// transfer and the body need not be kept: the same records and the same errors, wherever the
// text is split.
class DownloadRequestDecoder {
public:
    // `bodySize`, when known, lets long lists of chunks get their room at once.
    explicit DownloadRequestDecoder(std::size_t budget, std::size_t bodySize = 0);
    ~DownloadRequestDecoder();
    DownloadRequestDecoder(const DownloadRequestDecoder&) = delete;
    DownloadRequestDecoder& operator=(const DownloadRequestDecoder&) = delete;

    // The next part of the body, in order.
    void write(std::string_view part);
    // After the last part: the outcome, with the request moved into `out` when it is none.
    Status finish(DownloadRequest& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Each encodes one JSON object on one line followed by a line feed.
std::string encodeJson(const DownloadResponse& response);
std::string encodeJson(const ProgressUpdate& update);

}  // namespace tolvane
