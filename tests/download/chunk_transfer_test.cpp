#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "download/chunk_fetcher.h"
#include "download/chunk_server.h"
#include "download/chunk_transfer.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChunkServer;
using test::Route;
using test::sha256Hex;

class ChunkTransferTest : public ::testing::Test {
protected:
    ChunkJob job(const std::string& path, const std::string& url, const std::string& digest, std::int64_t off = 0,
                 const std::string& out = "out.bin") {
        auto file = std::make_shared<FileEntry>();
        file->Path = "out.bin";
        ChunkJob j;
        j.File = file;
        j.Chunk = ChunkEntry{off, 0, digest, url.empty() ? server.url(path) : url};
        j.OutputPath = (dir / out).string();
        return j;
    }

    test::TempDir dir;
    ChunkServer server;
    // Generous: a loaded machine or a sanitizer build must not fail a transfer on time.
    std::shared_ptr<ChunkFetcher> fetcher = makeHttpFetcher({.timeout = 60s, .maxRedirects = 10});
    std::unique_ptr<ChunkSession> session = fetcher->newSession();
    // Only for the cases that are about the time limit.
    std::unique_ptr<ChunkSession> hurried = makeHttpFetcher({.timeout = 1000ms})->newSession();
};

TEST_F(ChunkTransferTest, WritesVerifiedChunksAtTheirOffsetsInAnyOrder) {
    server.serve("/a", "AAAA");
    server.serve("/b", "BB");
    // The later chunk first: the gap reads as zeros until the first one lands.
    ASSERT_FALSE(downloadChunk(job("/b", "", sha256Hex("BB"), 6, "sub/dir/out.bin"), *session));
    EXPECT_EQ(test::readFile(dir / "sub/dir/out.bin"), std::string("\0\0\0\0\0\0BB", 8));
    ASSERT_FALSE(downloadChunk(job("/a", "", sha256Hex("AAAA"), 0, "sub/dir/out.bin"), *session));
    EXPECT_EQ(test::readFile(dir / "sub/dir/out.bin"), std::string("AAAA\0\0BB", 8));

    struct stat st{};
    ASSERT_EQ(::stat((dir / "sub/dir/out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u & 0777);
    ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ChunkTransferTest, NeverTruncatesAnExistingFile) {
    test::writeFile(dir / "out.bin", "0123456789");
    server.serve("/x", "xy");
    ASSERT_FALSE(downloadChunk(job("/x", "", sha256Hex("xy"), 2), *session));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "01xy456789");
}

TEST_F(ChunkTransferTest, EmptyBodyCreatesTheFileOnlyWhenItsDigestMatches) {
    server.serve("/empty", "");
    ASSERT_FALSE(downloadChunk(job("/empty", "", sha256Hex("")), *session));
    EXPECT_TRUE(std::filesystem::exists(dir / "out.bin"));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "");
}

TEST_F(ChunkTransferTest, ReusesOneConnectionPerSession) {
    for (int i = 0; i < 5; ++i) server.serve("/c" + std::to_string(i), "chunk" + std::to_string(i));
    for (int i = 0; i < 5; ++i) {
        const std::string body = "chunk" + std::to_string(i);
        ASSERT_FALSE(downloadChunk(job("/c" + std::to_string(i), "", sha256Hex(body), i * 6), *session));
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ChunkTransferTest, FollowsRedirectsOverHttp) {
    server.serve("/real", "payload");
    server.route("/moved", Route{.status = 302, .reason = "Found", .headers = {{"Location", server.url("/real")}}});
    ASSERT_FALSE(downloadChunk(job("/moved", "", sha256Hex("payload")), *session));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "payload");
    EXPECT_EQ(server.requests("/real"), 1);
}

// Each case fails one job with the message of the step that failed, and writes nothing.
// A whole file fetched as one job can be far larger than memory allows: past the held limit
// the body goes to disk as it arrives, is still checked, and still lands at its offset.
TEST_F(ChunkTransferTest, BodiesTooLargeToHoldAreWrittenAsTheyArrive) {
    std::string big(FetchedChunk::kHeldBodyLimit + FetchedChunk::kSpillBlock + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.serve("/big", big);
    server.route("/big-drop", Route{.body = big, .dropAfter = FetchedChunk::kHeldBodyLimit + 100});

    ASSERT_FALSE(downloadChunk(job("/big", "", sha256Hex(big), 7, "ok.bin"), *session));
    EXPECT_EQ(test::readFile(dir / "ok.bin"), std::string(7, '\0') + big);

    const auto mismatch = downloadChunk(job("/big", "", sha256Hex("other"), 0, "bad.bin"), *session);
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->message, "chunk hash mismatch: expected " + sha256Hex("other") + ", got " + sha256Hex(big));

    const auto dropped = downloadChunk(job("/big-drop", "", sha256Hex(big), 0, "drop.bin"), *session);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->message.starts_with("failed to read response body: ")) << dropped->message;

    // A spill that cannot write ends the transfer with the failing step's own message.
    std::filesystem::create_directory(dir / "a-folder");
    const auto unwritable = downloadChunk(job("/big", "", sha256Hex(big), 0, "a-folder"), *session);
    ASSERT_TRUE(unwritable.has_value());
    EXPECT_TRUE(unwritable->message.starts_with("failed to open file: ")) << unwritable->message;

    // Blocks land while the next ones arrive; a full disk under one of them still ends the
    // transfer with the write's own error.
    if (std::filesystem::exists("/dev/full")) {
        const auto full = downloadChunk(job("/big", "", sha256Hex(big), 0, "/dev/full"), *session);
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(full->message, std::string("failed to write chunk data: write /dev/full: ") + std::strerror(ENOSPC));
    }
}

TEST_F(ChunkTransferTest, FailuresCarryTheirStepsMessage) {
    const std::string body(100000, 'z');
    server.route("/404", Route{.status = 404, .reason = "Not Found", .body = "nope"});
    server.route("/206", Route{.status = 206, .reason = "Partial Content", .body = body});
    server.route("/204", Route{.status = 204, .reason = "No Content"});
    server.serve("/wrong", "not the bytes");
    server.route("/drop", Route{.body = body, .dropAfter = 1000});
    server.route("/short", Route{.body = "abc", .contentLength = 10});
    server.route("/to-file", Route{.status = 302, .reason = "Found", .headers = {{"Location", "file:///etc/passwd"}}});
    server.route("/loop", Route{.status = 302, .reason = "Found", .headers = {{"Location", "/loop"}}});
    server.route("/slow-body", Route{.body = body, .pieceSize = 1000, .pieceDelay = 100ms});
    server.route("/slow-head", Route{.body = "late", .headerDelay = 5000ms});

    struct Case {
        std::string path;
        std::string url;  // empty: the server's path
        std::string digest;
        std::string message;  // exact, or a prefix when it ends with '*'
    };
    const std::vector<Case> cases = {
        {"/404", "", sha256Hex("nope"), "HTTP 404: 404 Not Found"},
        {"/206", "", sha256Hex(body), "HTTP 206: 206 Partial Content"},
        {"/204", "", sha256Hex(""), "HTTP 204: 204 No Content"},
        {"/wrong", "", sha256Hex("the bytes"),
         "chunk hash mismatch: expected " + sha256Hex("the bytes") + ", got " + sha256Hex("not the bytes")},
        {"/upper", "", "", ""},  // filled below
        {"/drop", "", sha256Hex(body), "failed to read response body: *"},
        {"/short", "", sha256Hex("abc"), "failed to read response body: *"},
        {"/to-file", "", sha256Hex(""), "failed to fetch chunk: *"},
        {"/loop", "", sha256Hex(""), "failed to fetch chunk: *"},
        {"", "file:///etc/passwd", sha256Hex(""), "failed to fetch chunk: *"},
        {"", "http://127.0.0.1:1/x", sha256Hex(""), "failed to fetch chunk: *"},
        {"/slow-body", "", sha256Hex(body), "failed to read response body: *"},
        {"/slow-head", "", sha256Hex("late"), "failed to fetch chunk: *"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.path + c.url);
        if (c.path == "/upper") {
            server.serve("/upper", "UP");
            std::string digest = sha256Hex("UP");
            for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            c.digest = digest;
            c.message = "chunk hash mismatch: expected " + digest + ", got " + sha256Hex("UP");
        }
        ChunkSession& s = c.path.starts_with("/slow") ? *hurried : *session;
        const auto err = downloadChunk(job(c.path, c.url, c.digest), s);
        ASSERT_TRUE(err.has_value());
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(err->message.starts_with(c.message.substr(0, c.message.size() - 1))) << err->message;
            EXPECT_GT(err->message.size(), c.message.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(err->message, c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    }
    EXPECT_EQ(server.requests("/loop"), 11) << "one request and ten redirects";
}

TEST_F(ChunkTransferTest, LocalFailuresNameTheStep) {
    server.serve("/ok", "ok");
    const auto negative = downloadChunk(job("/ok", "", sha256Hex("ok"), -5), *session);
    ASSERT_TRUE(negative.has_value());
    EXPECT_TRUE(negative->message.starts_with("failed to seek to offset -5: ")) << negative->message;

    test::writeFile(dir / "blocker", "a file where a folder should be");
    const auto folder = downloadChunk(job("/ok", "", sha256Hex("ok"), 0, "blocker/out.bin"), *session);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->message.starts_with("failed to create directory " + (dir / "blocker").string() + ": "))
        << folder->message;

    std::filesystem::create_directory(dir / "adir");
    const auto open = downloadChunk(job("/ok", "", sha256Hex("ok"), 0, "adir"), *session);
    ASSERT_TRUE(open.has_value());
    EXPECT_TRUE(open->message.starts_with("failed to open file: ")) << open->message;
}

}  // namespace
}  // namespace tolvane
