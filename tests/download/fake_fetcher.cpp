#include "download/fake_fetcher.h"

#include "support/fixtures.h"

namespace tolvane::test {

void FakeFetcher::serve(std::string url, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[std::move(url)] = std::move(body);
}

FileEntry FakeFetcher::serveChunkedFile(const std::string& name, const std::string& content, size_t chunkSize) {
    FileEntry file;
    file.Path = name;
    file.Size = static_cast<std::int64_t>(content.size());
    file.Sha256 = sha256Hex(content);
    for (size_t off = 0, i = 0; off < content.size(); off += chunkSize, ++i) {
        std::string piece = content.substr(off, chunkSize);
        const std::string url = "http://chunks.invalid/" + name + "/" + std::to_string(i);
        file.Chunks.push_back(
            ChunkEntry{static_cast<std::int64_t>(off), static_cast<std::int64_t>(piece.size()), sha256Hex(piece), url});
        serve(url, std::move(piece));
    }
    return file;
}

void FakeFetcher::hold() {
    std::lock_guard lock(mu_);
    held_ = true;
}

void FakeFetcher::release() {
    {
        std::lock_guard lock(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

void FakeFetcher::letThrough(int n) {
    {
        std::lock_guard lock(mu_);
        passes_ += n;
    }
    cv_.notify_all();
}

int FakeFetcher::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

bool FakeFetcher::waitForStarted(int n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return started_ >= n; });
}

Status FakeFetcher::fetch(const std::string& url, FetchedChunk& out) {
    std::string body;
    {
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_ || passes_ > 0; });
        if (held_) --passes_;
        const auto it = bodies_.find(url);
        if (it == bodies_.end()) return makeError("HTTP 404: Not Found");
        body = it->second;
    }
    if (out.maxLength >= 0 && static_cast<std::int64_t>(body.size()) > out.maxLength) {
        return FetchedChunk::tooLong(out.maxLength);
    }
    if (out.received) out.received(body.size());
    out.sha256Hex = sha256Hex(body);
    out.body = std::move(body);
    return std::nullopt;
}

std::unique_ptr<ChunkSession> FakeFetcher::newSession(const SessionLimits&) {
    struct Session : ChunkSession {
        explicit Session(FakeFetcher& owner) : owner(owner) {}
        Status fetch(const std::string& url, FetchedChunk& out) override { return owner.fetch(url, out); }
        FakeFetcher& owner;
    };
    return std::make_unique<Session>(*this);
}

}  // namespace tolvane::test
