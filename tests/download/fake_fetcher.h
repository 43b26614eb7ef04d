#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/chunk_fetcher.h"
#include "download/manifest.h"

namespace tolvane::test {

// Chunk bodies served from memory, with no network in between, and a gate every transfer
// passes through: while the gate is held, transfers begin and then wait there, so an engine
// test can say exactly how many began instead of waiting to see that no more do.
// Any URL that was not served answers "HTTP 404: Not Found".
class FakeFetcher : public ChunkFetcher {
public:
    void serve(std::string url, std::string body);
    // `content` in chunks of `chunkSize`, each at its own URL; the file's entry for a manifest.
    FileEntry serveChunkedFile(const std::string& name, const std::string& content, size_t chunkSize);

    void hold();
    void release();
    // Lets `n` more transfers through the held gate.
    void letThrough(int n);
    // Transfers begun so far (the ones waiting at the gate included).
    int started() const;
    // Waits until at least `n` transfers have begun.
    bool waitForStarted(int n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    std::unique_ptr<ChunkSession> newSession(const SessionLimits& limits) override;

    // Releases the gate when it goes, so a test that stops early never leaves a run waiting.
    struct Opener {
        explicit Opener(FakeFetcher& f) : fetcher(f) {}
        ~Opener() { fetcher.release(); }
        Opener(const Opener&) = delete;
        Opener& operator=(const Opener&) = delete;
        FakeFetcher& fetcher;
    };

private:
    Status fetch(const std::string& url, FetchedChunk& out);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, std::string> bodies_;
    bool held_ = false;
    int passes_ = 0;  // transfers the held gate still lets through
    int started_ = 0;
};

}  // namespace tolvane::test
