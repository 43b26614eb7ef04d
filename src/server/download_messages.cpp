#include "server/download_messages.h"

#include "common/json.h"

namespace tolvane {

ProgressUpdate ProgressUpdate::fromProgress(const Progress& p) {
    ProgressUpdate u;
    u.Type = "progress";
    u.Percent = p.Percent;
    u.BytesDownloaded = p.BytesDownloaded;
    u.TotalBytes = p.TotalBytes;
    u.CurrentFile = p.CurrentFile;
    u.FileProgress = p.FileProgress;
    u.Speed = p.Speed;
    u.ETA = p.ETA;
    u.ActiveConnections = p.ActiveConnections;
    u.ProductId = p.ProductId;
    u.Version = p.Version;
    return u;
}

ProgressUpdate ProgressUpdate::complete(std::string productId, std::string version) {
    ProgressUpdate u;
    u.Type = "complete";
    u.Percent = 100;
    u.ProductId = std::move(productId);
    u.Version = std::move(version);
    return u;
}

ProgressUpdate ProgressUpdate::error(std::string productId, std::string version) {
    ProgressUpdate u;
    u.Type = "error";
    u.Percent = -1;
    u.ProductId = std::move(productId);
    u.Version = std::move(version);
    return u;
}

std::string encodeJson(const DownloadResponse& r) {
    return json::ObjectEncoder()
        .field("status", r.Status)
        .optionalField("message", r.Message)
        .optionalField("error", r.Error)
        .line();
}

std::string encodeJson(const ProgressUpdate& u) {
    return json::ObjectEncoder()
        .field("type", u.Type)
        .field("percent", u.Percent)
        .field("bytesDownloaded", u.BytesDownloaded)
        .field("totalBytes", u.TotalBytes)
        .field("currentFile", u.CurrentFile)
        .field("fileProgress", u.FileProgress)
        .field("speed", u.Speed)
        .field("eta", u.ETA)
        .field("activeConnections", u.ActiveConnections)
        .field("productId", u.ProductId)
        .field("version", u.Version)
        .line();
}

}  // namespace tolvane
