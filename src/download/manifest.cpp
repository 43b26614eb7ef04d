#include "download/manifest.h"

#include "common/json.h"

namespace tolvane {

Status decodeJson(const boost::json::value& v, ChunkEntry& out, std::string_view what) {
    json::ObjectDecoder d(v, what);
    d.field("off", out.Off).field("len", out.Len).field("sha256", out.Sha256).field("url", out.Url);
    return d.status();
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

}  // namespace tolvane
