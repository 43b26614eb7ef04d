#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "common/gate.h"
#include "download/chunk_fetcher.h"
#include "download/chunk_server.h"
#include "download/chunk_transfer.h"
#include "download/http_fetcher.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChunkServer;
using test::Route;
using test::sha256Hex;

// A worker's stream over a fixed list of jobs, each told of by its place in the list.
void streamAll(const std::vector<const ChunkJob*>& jobs, ChunkSession& session, const TransferReport& shared,
               const std::function<void(std::size_t, Status, const TransferReport&)>& done) {
    std::size_t next = 0;
    downloadChunks([&](std::int64_t room) -> const ChunkJob* {
                       return next < jobs.size() && jobs[next]->Chunk.Len <= room ? jobs[next++] : nullptr;
                   }, session, shared,
                   [&](const ChunkJob& job, Status err, const TransferReport& report) {
                       const auto at = std::find(jobs.begin(), jobs.end(), &job);
                       ASSERT_NE(at, jobs.end());
                       done(static_cast<std::size_t>(at - jobs.begin()), std::move(err), report);
                   });
}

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

    // `count` consecutive chunks of out.bin, served at /<stem><i> as `shape` says (with bodies of
    // their own), each job with its length; the file's bytes are appended to `content`.
    std::vector<ChunkJob> servePieces(const std::string& stem, int count, Route shape, std::string& content) {
        std::vector<ChunkJob> jobs;
        for (int i = 0; i < count; ++i) {
            shape.body = stem + "-" + std::to_string(i);
            const std::string path = "/" + stem + std::to_string(i);
            server.route(path, shape);
            jobs.push_back(job(path, "", sha256Hex(shape.body), static_cast<std::int64_t>(content.size())));
            jobs.back().Chunk.Len = static_cast<std::int64_t>(shape.body.size());
            content += shape.body;
        }
        return jobs;
    }

    // Serves `count` pieces as `shape` says and streams them all through the session: every one
    // arrives and out.bin holds them.
    void streamPieces(const std::string& stem, int count, const Route& shape) {
        std::string content;
        const std::vector<ChunkJob> jobs = servePieces(stem, count, shape, content);
        std::vector<const ChunkJob*> stream;
        for (const auto& j : jobs) stream.push_back(&j);
        int failed = 0;
        streamAll(stream, *session, TransferReport{}, [&](std::size_t, Status err, const TransferReport&) {
            if (err) ++failed;
        });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(test::readFile(dir / "out.bin"), content);
    }

    // Every file in the folder whose name marks it temporary.
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
        }
        return found;
    }

    test::TempDir dir;
    const std::string staging = (dir / ".download_t_1.json").string();
    ChunkServer server;
    // Generous: a loaded machine or a sanitizer build must not fail a transfer on time.
    std::shared_ptr<ChunkFetcher> fetcher = makeHttpFetcher({.timeout = 60s, .maxRedirects = 10});
    std::unique_ptr<ChunkSession> session = fetcher->newSession({});
    // Only for the cases that are about the time limit.
    std::unique_ptr<ChunkSession> hurried = makeHttpFetcher({.timeout = 1000ms})->newSession({});
};

TEST_F(ChunkTransferTest, WritesVerifiedChunksAtTheirOffsetsInAnyOrder) {
    server.serve("/a", "AAAA");
    server.serve("/b", "BB");
    // The later chunk first: the gap reads as zeros until the first one lands.
    ASSERT_FALSE(downloadChunk(job("/b", "", sha256Hex("BB"), 6, "sub/dir/out.bin"), *session, staging));
    EXPECT_EQ(test::readFile(dir / "sub/dir/out.bin"), std::string("\0\0\0\0\0\0BB", 8));
    ASSERT_FALSE(downloadChunk(job("/a", "", sha256Hex("AAAA"), 0, "sub/dir/out.bin"), *session, staging));
    EXPECT_EQ(test::readFile(dir / "sub/dir/out.bin"), std::string("AAAA\0\0BB", 8));

    if (const auto mode = test::posixMode(dir / "sub/dir/out.bin")) {
        EXPECT_EQ(*mode, 0644u & ~0022u & 0777);
    }
    if (const auto mode = test::posixMode(dir / "sub")) {
        EXPECT_EQ(*mode, 0755u);
    }
}

TEST_F(ChunkTransferTest, NeverTruncatesAnExistingFile) {
    test::writeFile(dir / "out.bin", "0123456789");
    server.serve("/x", "xy");
    ASSERT_FALSE(downloadChunk(job("/x", "", sha256Hex("xy"), 2), *session, staging));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "01xy456789");
}

TEST_F(ChunkTransferTest, EmptyBodyCreatesTheFileOnlyWhenItsDigestMatches) {
    server.serve("/empty", "");
    ASSERT_FALSE(downloadChunk(job("/empty", "", sha256Hex("")), *session, staging));
    EXPECT_TRUE(std::filesystem::exists(dir / "out.bin"));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "");
}

TEST_F(ChunkTransferTest, ReusesOneConnectionPerSession) {
    for (int i = 0; i < 5; ++i) server.serve("/c" + std::to_string(i), "chunk" + std::to_string(i));
    for (int i = 0; i < 5; ++i) {
        const std::string body = "chunk" + std::to_string(i);
        ASSERT_FALSE(downloadChunk(job("/c" + std::to_string(i), "", sha256Hex(body), i * 6), *session, staging));
    }
    EXPECT_EQ(server.connections(), 1);
}

// Each chunk's body in fresh memory costs a page fault per 4 KiB, more than the transfer on
// large chunks: a session hands the storage given back to it to the next fetch, run long.
TEST_F(ChunkTransferTest, ASessionKeepsReusingTheStorageGivenBack) {
    server.serve("/small", "tiny");
    std::string storage;
    storage.reserve(1 << 20);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("fetch " + std::to_string(i));
        FetchedChunk fetched;
        session->recycle(std::move(storage));
        ASSERT_FALSE(session->fetch(server.url("/small"), fetched));
        EXPECT_EQ(fetched.body, "tiny");
        ASSERT_GE(fetched.body.capacity(), 1u << 20);
        storage = std::move(fetched.body);
    }
}

TEST_F(ChunkTransferTest, FollowsRedirectsOverHttp) {
    server.serve("/real", "payload");
    server.route("/moved", Route{.status = 302, .reason = "Found", .headers = {{"Location", server.url("/real")}}});
    ASSERT_FALSE(downloadChunk(job("/moved", "", sha256Hex("payload")), *session, staging));
    EXPECT_EQ(test::readFile(dir / "out.bin"), "payload");
    EXPECT_EQ(server.requests("/real"), 1);
}

// A whole file fetched as one job can be far larger than memory allows: past the held limit
// the body is staged on disk as it arrives, and reaches the target only once it is verified.
TEST_F(ChunkTransferTest, BodiesTooLargeToHoldReachTheTargetOnlyOnceVerified) {
    std::string big(FetchedChunk::kHeldBodyLimit + FetchedChunk::kSpillBlock + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.serve("/big", big);
    server.route("/big-drop", Route{.body = big, .dropAfter = FetchedChunk::kHeldBodyLimit + 100});
    const std::string before = "existing bytes that a failure must leave alone";

    // A new file at offset 0, one at an offset, and over an existing longer file. A body of
    // unknown length is found to be too large only once the held part of it is hashed.
    server.route("/big-unsized", Route{.body = big, .unsized = true});
    ASSERT_FALSE(downloadChunk(job("/big", "", sha256Hex(big), 0, "new.bin"), *session, staging));
    EXPECT_TRUE(test::readFile(dir / "new.bin") == big);
    ASSERT_FALSE(downloadChunk(job("/big-unsized", "", sha256Hex(big), 0, "unsized.bin"), *session, staging));
    EXPECT_TRUE(test::readFile(dir / "unsized.bin") == big);
    ASSERT_FALSE(downloadChunk(job("/big", "", sha256Hex(big), 7, "at7.bin"), *session, staging));
    EXPECT_TRUE(test::readFile(dir / "at7.bin") == std::string(7, '\0') + big);
    test::writeFile(dir / "longer.bin", std::string(big.size() + 3, 'x'));
    ASSERT_FALSE(downloadChunk(job("/big", "", sha256Hex(big), 0, "longer.bin"), *session, staging));
    EXPECT_TRUE(test::readFile(dir / "longer.bin") == big + "xxx");

    test::writeFile(dir / "kept.bin", before);
    const auto mismatch = downloadChunk(job("/big", "", sha256Hex("other"), 0, "kept.bin"), *session, staging);
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->message, "chunk hash mismatch: expected " + sha256Hex("other") + ", got " + sha256Hex(big));
    EXPECT_EQ(test::readFile(dir / "kept.bin"), before);

    const auto dropped = downloadChunk(job("/big-drop", "", sha256Hex(big), 0, "kept.bin"), *session, staging);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->message.starts_with("failed to read response body: ")) << dropped->message;
    EXPECT_EQ(test::readFile(dir / "kept.bin"), before);

    // Where the staged body cannot go, the failing step's own message.
    const auto nowhere = downloadChunk(job("/big", "", sha256Hex(big), 0, "kept.bin"), *session,
                                       (dir / "missing/.download_t_1.json").string());
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_TRUE(nowhere->message.starts_with("failed to open file: open " + (dir / "missing").string()))
        << nowhere->message;
    std::filesystem::create_directory(dir / "a-folder");
    const auto folder = downloadChunk(job("/big", "", sha256Hex(big), 0, "a-folder"), *session, staging);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->message.starts_with("failed to open file: ")) << folder->message;
    if (std::filesystem::exists("/dev/full")) {
        const auto full = downloadChunk(job("/big", "", sha256Hex(big), 0, "/dev/full"), *session, staging);
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(full->message, std::string("failed to write chunk data: write /dev/full: ") + std::strerror(ENOSPC));
    }
    EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << "staged bodies are removed on every path";
}

// A service answering one small chunk with a large body must not reach the chunks around it,
// whatever the body's digest: a chunk's bytes go to its own range only.
TEST_F(ChunkTransferTest, BodiesLongerThanTheChunkAreRefused) {
    const std::string neighbours(3 * 131072, 'n');
    test::writeFile(dir / "out.bin", neighbours);
    const std::string huge(FetchedChunk::kHeldBodyLimit + 1, 'h');
    const std::string small(131073, 's');
    server.serve("/huge", huge);
    server.serve("/small", small);
    for (const auto& [path, body] : {std::pair{"/huge", huge}, std::pair{"/small", small}}) {
        SCOPED_TRACE(path);
        ChunkJob j = job(path, "", sha256Hex(body), 131072);
        j.Chunk.Len = 131072;
        const auto err = downloadChunk(j, *session, staging);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, "failed to read response body: longer than the chunk's 131072 bytes");
        EXPECT_TRUE(test::readFile(dir / "out.bin") == neighbours);
    }
    // A shorter body, or one of the exact length, is written when its digest matches.
    ChunkJob exact = job("/small", "", sha256Hex(small), 0);
    exact.Chunk.Len = static_cast<std::int64_t>(small.size());
    ASSERT_FALSE(downloadChunk(exact, *session, staging));
    exact.Chunk.Len += 1000;
    ASSERT_FALSE(downloadChunk(exact, *session, staging));
    EXPECT_EQ(tempFiles(), std::vector<std::string>{});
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
    // Statuses worth asking again, with the wait the service asks for in either form.
    char date[64];
    const std::time_t inMinute = std::time(nullptr) + 100;
    const std::tm parts = *std::gmtime(&inMinute);  // no other thread of this test reads the time
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    server.route("/503", Route{.status = 503, .reason = "Service Unavailable", .headers = {{"Retry-After", "120"}}});
    server.route("/429", Route{.status = 429, .reason = "Too Many Requests", .headers = {{"retry-after", date}}});
    server.route("/500", Route{.status = 500, .reason = "Internal Server Error", .headers = {{"Retry-After", "soon"}}});
    server.route("/408", Route{.status = 408, .reason = "Request Timeout"});
    server.route("/404-after", Route{.status = 404, .reason = "Not Found", .headers = {{"Retry-After", "5"}}});

    using Retry = TransferReport::Retry;
    struct Case {
        std::string path;
        std::string url;  // empty: the server's path
        std::string digest;
        std::string message;  // exact, or a prefix when it ends with '*'
        Retry retry;
        std::optional<std::chrono::seconds> after = std::nullopt;  // Retry-After, at most this, when routed
    };
    std::vector<Case> cases = {
        {"/404", "", sha256Hex("nope"), "HTTP 404: 404 Not Found", Retry::never},
        {"/206", "", sha256Hex(body), "HTTP 206: 206 Partial Content", Retry::never},
        {"/204", "", sha256Hex(""), "HTTP 204: 204 No Content", Retry::never},
        {"/wrong", "", sha256Hex("the bytes"),
         "chunk hash mismatch: expected " + sha256Hex("the bytes") + ", got " + sha256Hex("not the bytes"), Retry::digest},
        {"/upper", "", "", "", Retry::digest},  // filled below
        {"/drop", "", sha256Hex(body), "failed to read response body: *", Retry::transient},
        {"/short", "", sha256Hex("abc"), "failed to read response body: *", Retry::transient},
        {"/to-file", "", sha256Hex(""), "failed to fetch chunk: *", Retry::never},
        {"/loop", "", sha256Hex(""), "failed to fetch chunk: *", Retry::never},
        {"", "file:///etc/passwd", sha256Hex(""), "failed to fetch chunk: *", Retry::never},
        {"", "http://127.0.0.1:1/x", sha256Hex(""), "failed to fetch chunk: *", Retry::transient},
        {"/slow-body", "", sha256Hex(body), "failed to read response body: *", Retry::transient},
        {"/slow-head", "", sha256Hex("late"), "failed to fetch chunk: *", Retry::transient},
        {"/503", "", sha256Hex(""), "HTTP 503: 503 Service Unavailable", Retry::transient, 120s},
        {"/429", "", sha256Hex(""), "HTTP 429: 429 Too Many Requests", Retry::transient, 100s},
        {"/500", "", sha256Hex(""), "HTTP 500: 500 Internal Server Error", Retry::transient},
        {"/408", "", sha256Hex(""), "HTTP 408: 408 Request Timeout", Retry::transient},
        {"/404-after", "", sha256Hex(""), "HTTP 404: 404 Not Found", Retry::never},
    };
    for (auto& c : cases) {
        if (c.path != "/upper") continue;
        server.serve("/upper", "UP");
        std::string digest = sha256Hex("UP");
        for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        c.digest = digest;
        c.message = "chunk hash mismatch: expected " + digest + ", got " + sha256Hex("UP");
    }
    const auto check = [&](const Case& c, const Status& err, const TransferReport& report) {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(report.retry, c.retry) << err->message;
        EXPECT_EQ(report.retryAfter.has_value(), c.after.has_value());
        if (c.after && report.retryAfter) {
            // A date counts down while the cases before it run (slowly under a sanitizer).
            EXPECT_LE(*report.retryAfter, *c.after) << report.retryAfter->count();
            EXPECT_GE(*report.retryAfter, *c.after - 30s) << report.retryAfter->count();
        }
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(err->message.starts_with(c.message.substr(0, c.message.size() - 1))) << err->message;
            EXPECT_GT(err->message.size(), c.message.size()) << "the cause is missing";
        } else {
            EXPECT_EQ(err->message, c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + c.url);
        ChunkSession& s = c.path.starts_with("/slow") ? *hurried : *session;
        TransferReport report;
        const auto err = downloadChunk(job(c.path, c.url, c.digest), s, staging, &report);
        check(c, err, report);
    }
    EXPECT_EQ(server.requests("/loop"), 11) << "one request and ten redirects";

    // The same requests in flight together, as a worker's batch (more of them than a session
    // keeps in flight at once): each one is held to the same rules and told of exactly once.
    for (const bool slow : {false, true}) {
        std::vector<const Case*> of;
        std::vector<ChunkJob> jobs;
        for (const auto& c : cases) {
            if (c.path.starts_with("/slow") != slow) continue;
            of.push_back(&c);
            jobs.push_back(job(c.path, c.url, c.digest));
        }
        std::vector<const ChunkJob*> batch;
        for (const auto& j : jobs) batch.push_back(&j);
        std::vector<int> told(batch.size(), 0);
        streamAll(batch, slow ? *hurried : *session, TransferReport{},
                       [&](std::size_t i, Status err, const TransferReport& report) {
                           SCOPED_TRACE("in a batch: " + of[i]->path + of[i]->url);
                           ++told[i];
                           check(*of[i], err, report);
                       });
        EXPECT_EQ(told, std::vector<int>(batch.size(), 1));
    }
    EXPECT_EQ(server.requests("/loop"), 22);
}

// One session keeps a batch's requests in flight at once (here all held by the service
// together), writes each as it completes, and keeps its connections for the next batch.
TEST_F(ChunkTransferTest, ABatchIsInFlightTogetherOverConnectionsKeptAlive) {
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->open(); }  // a failed assertion must not leave the server's hooks waiting
    } opener{gate};
    constexpr int kChunks = 8;
    std::string content;
    const std::vector<ChunkJob> jobs = servePieces("piece", kChunks, Route{.beforeReply = [gate] { gate->wait(); }}, content);
    std::vector<const ChunkJob*> batch;
    for (const auto& j : jobs) batch.push_back(&j);
    std::vector<std::string> outcomes(kChunks, "not told");
    const auto run = [&] {
        streamAll(batch, *session, TransferReport{}, [&](std::size_t i, Status err, const TransferReport&) {
            outcomes[i] = err ? err->message : "";
        });
    };
    auto first = std::async(std::launch::async, run);
    ASSERT_TRUE(gate->waitForWaiters(kChunks, 20s)) << "every request of the batch is in flight at once";
    gate->open();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    first.get();
    EXPECT_EQ(outcomes, std::vector<std::string>(kChunks, ""));
    EXPECT_EQ(test::readFile(dir / "out.bin"), content);
    const int opened = server.connections();
    EXPECT_EQ(opened, kChunks) << "HTTP/1.1 has a connection per request in flight";

    std::filesystem::remove(dir / "out.bin");
    outcomes.assign(kChunks, "not told");
    run();
    EXPECT_EQ(outcomes, std::vector<std::string>(kChunks, ""));
    EXPECT_EQ(test::readFile(dir / "out.bin"), content);
    EXPECT_EQ(server.connections(), opened) << "the next batch goes over the same connections";
}

// A session closes the sockets of its connections itself, as they go: when the session ends,
// none of them is left open, and the service sees every one of them closed.
TEST_F(ChunkTransferTest, ASessionLeavesNoSocketOpen) {
#ifdef _WIN32
    GTEST_SKIP() << "counted through Linux's list of a process's descriptors";
#endif
    const std::filesystem::path fds = "/proc/self/fd";
    if (!std::filesystem::exists(fds)) GTEST_SKIP() << "no list of open descriptors here";
    const auto openCount = [&] {
        return std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
    };
    const auto before = openCount();
    streamPieces("s", 12, Route{.headerDelay = 20ms});
    EXPECT_GT(server.connections(), 1);
    EXPECT_GT(openCount(), before) << "the connections are kept alive while the session lives";
    session.reset();
    // The service closes its ends once it reads ours closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (openCount() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openCount(), before);
}

// A window wider than a worker's connections would only load the service: over HTTP/1.1 a
// service that answers each request after 60 ms (a long line, or a slow service: the wait
// cannot tell) still gets at most 16 connections from a session, all of them busy.
TEST_F(ChunkTransferTest, ASlowHttp1ServiceGetsNoMoreConnections) {
    streamPieces("far", 80, Route{.headerDelay = 60ms});
    EXPECT_EQ(server.connections(), 16);
}

// A stop gives up every transfer of a batch within about a second, even while none of them has
// an answer yet; a transfer over its time limit fails alone while the others complete.
TEST_F(ChunkTransferTest, AStopEndsABatchAndATimeLimitOneTransfer) {
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    server.route("/held", Route{.body = "held", .beforeReply = [gate] { gate->wait(); }});
    server.serve("/quick", "quick");
    std::vector<ChunkJob> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(job("/held", "", sha256Hex("held"), i * 4, "held.bin"));
    for (auto& j : jobs) j.Chunk.Len = 4;
    std::vector<const ChunkJob*> batch;
    for (const auto& j : jobs) batch.push_back(&j);

    std::atomic<bool> stop{false};
    TransferReport shared;
    shared.abort = &stop;
    std::vector<std::string> outcomes(batch.size(), "not told");
    auto stopped = std::async(std::launch::async, [&] {
        streamAll(batch, *session, shared, [&](std::size_t i, Status err, const TransferReport&) {
            outcomes[i] = err ? err->message : "";
        });
    });
    ASSERT_TRUE(gate->waitForWaiters(4, 20s));
    stop = true;
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(outcomes, std::vector<std::string>(batch.size(), "failed to fetch chunk: transfer stopped"));
    EXPECT_FALSE(std::filesystem::exists(dir / "held.bin"));

    ChunkJob quick = job("/quick", "", sha256Hex("quick"));
    quick.Chunk.Len = 5;
    const std::vector<const ChunkJob*> mixed = {batch[0], &quick};
    std::vector<TransferReport> reports(2);
    outcomes.assign(2, "not told");
    streamAll(mixed, *hurried, TransferReport{}, [&](std::size_t i, Status err, const TransferReport& report) {
        outcomes[i] = err ? err->message : "";
        reports[i] = report;
    });
    EXPECT_TRUE(outcomes[0].starts_with("failed to fetch chunk: Timeout was reached")) << outcomes[0];
    EXPECT_EQ(reports[0].retry, TransferReport::Retry::transient);
    EXPECT_EQ(outcomes[1], "");
    EXPECT_EQ(test::readFile(dir / "out.bin"), "quick");
}

TEST_F(ChunkTransferTest, LocalFailuresNameTheStep) {
    server.serve("/ok", "ok");
    const auto negative = downloadChunk(job("/ok", "", sha256Hex("ok"), -5), *session, staging);
    ASSERT_TRUE(negative.has_value());
    EXPECT_TRUE(negative->message.starts_with("failed to seek to offset -5: ")) << negative->message;

    test::writeFile(dir / "blocker", "a file where a folder should be");
    const auto folder = downloadChunk(job("/ok", "", sha256Hex("ok"), 0, "blocker/out.bin"), *session, staging);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->message.starts_with("failed to create directory " + (dir / "blocker").string() + ": "))
        << folder->message;

    std::filesystem::create_directory(dir / "adir");
    const auto open = downloadChunk(job("/ok", "", sha256Hex("ok"), 0, "adir"), *session, staging);
    ASSERT_TRUE(open.has_value());
    EXPECT_TRUE(open->message.starts_with("failed to open file: ")) << open->message;
}

// Retry-After as a number or a date, read against a fixed moment. Dates far outside the
// system clock's range (before 1678, after 2262) once overflowed it.
TEST(RetryAfter, ReadsSecondsAndDatesWithinRange) {
    using namespace std::chrono;
    const sys_seconds now = sys_days{2026y / December / 17} + 3h;  // Thu, 17 Dec 2026 03:00:00 GMT
    struct Case {
        std::string value;
        std::optional<seconds> wait;
    };
    std::vector<Case> cases = {
        {"120", 120s},
        {"0", 0s},
        {"000000007", 7s},
        {"12345678901234567890", 999999999s},
        {"Thu, 17 Dec 2026 03:01:40 GMT", 100s},
        {"Thu, 17 Dec 2026 02:00:00 GMT", 0s},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 999999999s},
        {"Sat, 12 Apr 2262 00:00:00 GMT", 999999999s},
        {"Sat, 01 Jan 1000 00:00:00 GMT", 0s},
        {"Mon, 01 Jan 0000 00:00:00 GMT", 0s},
        {"Thu, 17 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Thu, 30 Feb 2026 00:00:00 GMT", std::nullopt},
        {"Thursday, 17-Dec-26 03:01:40 GMT", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
    }
}

}  // namespace
}  // namespace tolvane
