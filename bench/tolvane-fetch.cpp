// Runs one download from a manifest file with the production engine and prints the final
// progress record. Used by the benchmark and by the engine's interrupt-and-resume test.
//
//   tolvane-fetch <manifest.json> <download folder> [apiBaseURL]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "download/downloader.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <manifest.json> <download folder> [apiBaseURL]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::json::value v;
    tolvane::Manifest manifest;
    if (auto err = tolvane::json::parseFirst(text, v)) {
        std::fprintf(stderr, "invalid manifest: %s\n", err->message.c_str());
        return 2;
    }
    if (auto err = tolvane::decodeJson(v, manifest, "manifest")) {
        std::fprintf(stderr, "invalid manifest: %s\n", err->message.c_str());
        return 2;
    }
    tolvane::Downloader engine(argv[2]);
    const auto err = engine.StartDownload(manifest, argc == 4 ? argv[3] : "", nullptr);
    std::printf("%s\n", tolvane::encodeJson(engine.GetProgress()).c_str());
    if (err) {
        std::fprintf(stderr, "Download error: %s\n", err->message.c_str());
        return 1;
    }
    return 0;
}
