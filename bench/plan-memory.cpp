// What a run's preparation costs per chunk, outside a running bridge: a POST /download body is
// decoded as the bridge does it (in parts as they arrive), planned into jobs named by index,
// and a resume-state file (optional) loaded into the record of completed chunks. Prints the
// time of each step and the heap each holds (glibc's mallinfo2), per chunk and against the
// body's size.
//
//   tolvane-plan-memory <request.json> [resume-state.json]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "download/chunk_plan.h"
#include "download/completed_chunks.h"
#include "download/resume_state.h"
#include "server/download_messages.h"

namespace {

long heapBytes() {
#if defined(__GLIBC__)
    return static_cast<long>(mallinfo2().uordblks);
#else
    return 0;
#endif
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <request.json> [resume-state.json]\n", argv[0]);
        return 2;
    }
    std::string body = readFile(argv[1]);
    const std::string resume = argc == 3 ? readFile(argv[2]) : std::string();

    long before = heapBytes();
    double t0 = seconds();
    DownloadRequest request;
    {
        DownloadRequestDecoder decoder(downloadRequestBudget(body.size()), body.size());
        constexpr std::size_t kPart = 1 << 20;  // the bridge's largest read
        for (std::size_t at = 0; at < body.size(); at += kPart) decoder.write(std::string_view(body).substr(at, kPart));
        if (auto err = decoder.finish(request)) {
            std::fprintf(stderr, "%s\n", err->message.c_str());
            return 1;
        }
    }
    const double decodeSeconds = seconds() - t0;
    const long manifestBytes = heapBytes() - before;
    const std::size_t bodySize = body.size();
    body = std::string();

    const Manifest& manifest = request.Manifest;
    before = heapBytes();
    t0 = seconds();
    CompletedChunks completed(manifest);
    if (!resume.empty() &&
        failed(visitDownloadState(resume, [&](std::string_view key, bool done) { completed.load(key, done); }))) {
        std::fprintf(stderr, "the resume-state file does not decode\n");
        return 1;
    }
    const double loadSeconds = seconds() - t0;
    const long completedBytes = heapBytes() - before;

    before = heapBytes();
    t0 = seconds();
    auto plan = std::make_unique<ChunkPlan>(manifest, request.ApiBaseURL, "/tmp/plan-memory");
    std::vector<ChunkPlan::Ref> pending;
    std::size_t chunks = 0;
    plan->forEach([&](ChunkPlan::Ref ref, std::int64_t) {
        ++chunks;
        if (!completed.done(ref.file, ref.chunk)) pending.push_back(ref);
    });
    pending.shrink_to_fit();
    const double planSeconds = seconds() - t0;
    const long planBytes = heapBytes() - before;

    const auto perChunk = [&](long bytes) { return chunks ? static_cast<double>(bytes) / double(chunks) : 0.0; };
    std::printf("chunks %zu, body %zu bytes (%.1f per chunk)\n", chunks, bodySize, perChunk(long(bodySize)));
    std::printf("decode    %.3f s, manifest %ld bytes (%.1f per chunk)\n", decodeSeconds, manifestBytes,
                perChunk(manifestBytes));
    std::printf("record    %.3f s, completed chunks %ld bytes (%.1f per chunk)\n", loadSeconds, completedBytes,
                perChunk(completedBytes));
    std::printf("plan      %.3f s, %zu pending, plan %ld bytes (%.1f per chunk)\n", planSeconds, pending.size(),
                planBytes, perChunk(planBytes));
    const long total = manifestBytes + completedBytes + planBytes;
    std::printf("all       %ld bytes: %.1f per chunk, %.1f per chunk beyond the body\n", total, perChunk(total),
                perChunk(total - long(bodySize)));
    return 0;
}
