#include "download/progress.h"

#include "common/json.h"

namespace tolvane {

std::string encodeJson(const Progress& p) {
    json::ObjectEncoder e;
    e.field("percent", p.Percent)
        .field("bytesDownloaded", p.BytesDownloaded)
        .field("totalBytes", p.TotalBytes)
        .field("currentFile", p.CurrentFile)
        .field("fileProgress", p.FileProgress)
        .field("speed", p.Speed)
        .field("eta", p.ETA)
        .field("activeConnections", p.ActiveConnections)
        .field("isComplete", p.IsComplete)
        .optionalField("error", p.Error)
        .field("isPaused", p.IsPaused)
        .field("productId", p.ProductId)
        .field("version", p.Version);
    return e.str();
}

}  // namespace tolvane
