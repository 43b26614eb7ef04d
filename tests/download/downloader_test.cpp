#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "common/gate.h"
#include "download/chunk_server.h"
#include "download/fake_fetcher.h"
#include "download/downloader.h"
#include "download/http_fetcher.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

// Engines live on the heap in these tests: ThreadSanitizer forgets a mutex only when its
// memory is freed, and engines reusing one stack slot would look like lock-order cycles.

using namespace std::chrono_literals;
using test::ChunkServer;
using test::Route;
using test::sha256Hex;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Collects every snapshot handed to the progress callback.
struct Snapshots {
    std::mutex mu;
    std::vector<Progress> all;
    ProgressCallback callback() {
        return [this](const Progress& p) {
            std::lock_guard lock(mu);
            all.push_back(p);
        };
    }
    std::vector<Progress> get() {
        std::lock_guard lock(mu);
        return all;
    }
};

// Tells a test how many workers wait at the closed pause gate.
struct HeldWorkers {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    std::function<void(int)> callback() {
        return [this](int n) {
            {
                std::lock_guard lock(mu);
                held = n;
            }
            cv.notify_all();
        };
    }
    bool waitFor(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return held == n; });
    }
};

// A steady clock the test moves by hand.
class ManualClock {
public:
    SteadyClock source() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load())); };
    }
    void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

private:
    std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

DownloadState readState(const std::filesystem::path& path) {
    DownloadState state;
    const auto err = decodeDownloadState(test::readFile(path), state);
    EXPECT_FALSE(err.has_value()) << (err ? err->message : "");
    return state;
}

// Compares by content without printing megabytes of binary on failure.
::testing::AssertionResult sameFile(const std::filesystem::path& path, const std::string& want) {
    const std::string got = test::readFile(path);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " has " << got.size() << " bytes (sha256 " << sha256Hex(got)
                                         << "), want " << want.size() << " bytes (sha256 " << sha256Hex(want) << ")";
}

std::vector<std::string> tempFilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
}

// The real HTTP fetcher, with chosen URLs held back until they are let through.
class GatedFetcher : public ChunkFetcher {
public:
    explicit GatedFetcher(std::set<std::string> held) : real_(makeHttpFetcher({.timeout = std::chrono::seconds(60)})), held_(std::move(held)) {}

    void open(const std::string& url) {
        std::lock_guard lock(mu_);
        held_.erase(url);
        cv_.notify_all();
    }

    std::unique_ptr<ChunkSession> newSession(const SessionLimits& limits) override {
        struct Session : ChunkSession {
            GatedFetcher& owner;
            std::unique_ptr<ChunkSession> real;
            Session(GatedFetcher& o, std::unique_ptr<ChunkSession> r) : owner(o), real(std::move(r)) {}
            Status fetch(const std::string& url, FetchedChunk& out) override {
                std::unique_lock lock(owner.mu_);
                owner.cv_.wait(lock, [&] { return !owner.held_.contains(url); });
                lock.unlock();
                return real->fetch(url, out);
            }
        };
        return std::make_unique<Session>(*this, real_->newSession(limits));
    }

private:
    std::shared_ptr<ChunkFetcher> real_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> held_;
};

// Product abc 1.0 with the files given; resumeFile below is its record.
Manifest productAbc(std::vector<FileEntry> files) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files = std::move(files);
    return m;
}

class DownloaderTest : public ::testing::Test {
protected:
    DownloaderOptions fastOptions() {
        DownloaderOptions o;
        o.fetcher = makeHttpFetcher({.timeout = 5s});
        o.reportInterval = 50ms;
        o.retryBase = 1ms;
        return o;
    }

    Manifest twoFiles() {
        return productAbc({test::serveChunkedFile(server, "a.bin", a, 4096),
                           test::serveChunkedFile(server, "sub/b.bin", b, 1000)});
    }

    test::TempDir dir;
    ChunkServer server;
    const std::string a = pattern(10 * 4096 + 17, 1);
    const std::string b = pattern(5000, 2);
    const std::filesystem::path resumeFile = dir / ".download_abc_1.0.json";
};

TEST_F(DownloaderTest, DownloadsSeveralFilesByteIdentically) {
    Manifest m = twoFiles();
    m.VendorId = "ven";
    const std::string whole = pattern(3000, 3);
    FileEntry w{"deep/../whole.bin", static_cast<std::int64_t>(whole.size()), sha256Hex(whole), {}};
    server.serve("/api/chunk/ven/unknown/" + w.Sha256 + "/0", whole);
    m.Files.push_back(w);

    Snapshots snaps;
    auto engineOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, server.base() + "/", snaps.callback()));

    EXPECT_TRUE(sameFile(dir / "a.bin", a));
    EXPECT_TRUE(sameFile(dir / "sub/b.bin", b));
    EXPECT_TRUE(sameFile(dir / "whole.bin", whole));
    EXPECT_EQ(server.totalRequests(), 11 + 5 + 1) << "every chunk fetched exactly once";
    EXPECT_FALSE(std::filesystem::exists(resumeFile)) << "a finished run leaves no resume file";
    EXPECT_TRUE(tempFilesIn(dir.path()).empty());
    const auto perWorker = static_cast<int>(makeHttpFetcher()->newSession({})->maxInFlight());
    EXPECT_LE(server.connections(), 4 * perWorker) << "connections are kept alive per worker";

    const Progress end = engine.GetProgress();
    EXPECT_TRUE(end.IsComplete);
    EXPECT_EQ(end.Percent, 100);
    EXPECT_EQ(end.TotalBytes, static_cast<std::int64_t>(a.size() + b.size() + whole.size()));
    EXPECT_EQ(end.BytesDownloaded, end.TotalBytes);
    EXPECT_EQ(end.ActiveConnections, 0);
    EXPECT_EQ(end.Error, "");
    ASSERT_FALSE(snaps.get().empty());
    EXPECT_TRUE(snaps.get().back().IsComplete || snaps.get().size() > 1);
}

TEST_F(DownloaderTest, SkipsChunksRecordedAsCompleteAndOnlyThose) {
    Manifest m = twoFiles();
    test::writeFile(dir / "a.bin", a);  // the bytes of the recorded chunks are on disk
    std::filesystem::create_directory(dir / "sub");
    test::writeFile(dir / "sub/b.bin", b);
    test::writeFile(resumeFile,
                    R"({"completedChunks":{"a.bin:0":true,"a.bin:3":true,"sub/b.bin:4":true,"a.bin:5":false,)"
                    R"("gone.bin:0":true},"timestamp":1})");
    Snapshots snaps;
    auto engineOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, "", snaps.callback()));

    EXPECT_EQ(server.requests("/a.bin/0"), 0);
    EXPECT_EQ(server.requests("/a.bin/3"), 0);
    EXPECT_EQ(server.requests("/sub/b.bin/4"), 0);
    EXPECT_EQ(server.requests("/a.bin/5"), 1) << "false does not count as complete";
    EXPECT_EQ(server.totalRequests(), 16 - 3);
    EXPECT_TRUE(sameFile(dir / "a.bin", a));
    EXPECT_TRUE(sameFile(dir / "sub/b.bin", b));
    EXPECT_EQ(engine.GetProgress().BytesDownloaded, engine.GetProgress().TotalBytes);
}

TEST_F(DownloaderTest, NothingPendingReportsOnceAndKeepsTheFile) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files.push_back(FileEntry{"x.bin", 10, "", {{0, 4, "h0", server.url("/x0")}, {4, 6, "h1", server.url("/x1")}}});
    const std::string state = R"({"completedChunks":{"x.bin:0":true,"x.bin:1":true},"timestamp":7})";
    test::writeFile(resumeFile, state);

    Snapshots snaps;
    auto engineOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, "", snaps.callback()));
    ASSERT_EQ(snaps.get().size(), 1u);
    const Progress p = snaps.get()[0];
    EXPECT_TRUE(p.IsComplete);
    EXPECT_EQ(p.Percent, 100);
    EXPECT_EQ(p.BytesDownloaded, 10);
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_EQ(test::readFile(resumeFile), state);

    // A manifest without files: total 0, one final report, no resume file made.
    Snapshots empty;
    Manifest none;
    none.ProductId = "p";
    none.Version = "v";
    ASSERT_FALSE(engine.StartDownload(none, "", empty.callback()));
    ASSERT_EQ(empty.get().size(), 1u);
    EXPECT_EQ(empty.get()[0].TotalBytes, 0);
    EXPECT_EQ(empty.get()[0].Percent, 100);
    EXPECT_FALSE(std::filesystem::exists(dir / ".download_p_v.json"));
}

// Unusable resume files are ignored, and the first save replaces them.
TEST_F(DownloaderTest, BrokenResumeFilesSkipNothing) {
    const std::vector<std::string> broken = {
        R"({"completedChunks":{"a.bin:0":tr)",  // cut short
        "not json at all",
        R"({"completedChunks":null,"timestamp":1})",
        R"({"timestamp":1})",
        R"({"completedChunks":["a.bin:0"]})",
        R"({"completedChunks":{"a.bin:0":1}})",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        ChunkServer local;
        Manifest m;
        m.ProductId = "abc";
        m.Version = "1.0";
        m.Files.push_back(test::serveChunkedFile(local, "a.bin", a, 8192));
        local.route("/a.bin/1", Route{.status = 500, .reason = "Internal Server Error"});  // keeps the file
        test::writeFile(resumeFile, text);
        auto engineOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
        Downloader& engine = *engineOwner;
        const auto err = engine.StartDownload(m, "", nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(local.requests("/a.bin/0"), 1);
        const DownloadState state = readState(resumeFile);
        EXPECT_EQ(state.CompletedChunks.size(), 5u);
        EXPECT_TRUE(state.CompletedChunks.at("a.bin:0"));
        EXPECT_FALSE(state.CompletedChunks.contains("a.bin:1"));
    }
}

// A failed chunk is not a success: the run reports it, keeps the resume file, and a rerun
// fetches only what is missing.
TEST_F(DownloaderTest, FailedChunksMakeTheRunIncompleteAndResumable) {
    Manifest m = twoFiles();
    server.serve("/a.bin/2", "wrong bytes");
    Snapshots snaps;
    DownloaderOptions options = fastOptions();
    options.now = [] { return std::int64_t{1700000000}; };
    auto engineOwner = std::make_unique<Downloader>(dir.str(), options);
    Downloader& engine = *engineOwner;
    const auto err = engine.StartDownload(m, "", snaps.callback());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "download incomplete: 1 of 16 chunks failed");

    const Progress p = engine.GetProgress();
    EXPECT_TRUE(p.IsComplete);
    const std::int64_t expectBytes = p.TotalBytes - 4096;
    EXPECT_EQ(p.BytesDownloaded, expectBytes);
    EXPECT_DOUBLE_EQ(p.Percent, static_cast<double>(expectBytes) / static_cast<double>(p.TotalBytes) * 100);
    EXPECT_EQ(p.Error, "Failed to download a.bin: chunk hash mismatch: expected " + m.Files[0].Chunks.entry(2).Sha256 +
                           ", got " + sha256Hex("wrong bytes"));
    EXPECT_NE(encodeJson(snaps.get().back()).find("\"error\":\"Failed to download a.bin"), std::string::npos);

    // Every good chunk is on record at once, not 250 ms later.
    const DownloadState state = readState(resumeFile);
    EXPECT_EQ(state.CompletedChunks.size(), 15u);
    EXPECT_FALSE(state.CompletedChunks.contains("a.bin:2"));
    EXPECT_EQ(state.Timestamp, 1700000000);
    EXPECT_TRUE(tempFilesIn(dir.path()).empty());

    server.serve("/a.bin/2", a.substr(2 * 4096, 4096));
    const int before = server.totalRequests();
    auto againOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
    Downloader& again = *againOwner;
    ASSERT_FALSE(again.StartDownload(m, "", nullptr));
    EXPECT_EQ(server.totalRequests() - before, 1);
    EXPECT_TRUE(sameFile(dir / "a.bin", a));
    EXPECT_FALSE(std::filesystem::exists(resumeFile));
}

TEST_F(DownloaderTest, RefusesASecondRunAndPausesBetweenJobs) {
    auto fetcher = std::make_shared<test::FakeFetcher>();
    const std::string content = pattern(40 * 1000, 4);
    Manifest m = productAbc({fetcher->serveChunkedFile("slow.bin", content, 1000)});

    std::atomic<int> saves{0};
    HeldWorkers held;
    DownloaderOptions options = fastOptions();
    options.fetcher = fetcher;
    options.saveWindow = 10s;  // only the first save, a pause or the end may save
    options.onSaved = [&](const DownloadState&) { ++saves; };
    options.onHeld = held.callback();
    auto engineOwner = std::make_unique<Downloader>(dir.str(), options);
    Downloader& engine = *engineOwner;
    engine.Pause();
    EXPECT_TRUE(engine.GetProgress().IsPaused);

    fetcher->hold();
    auto run = std::async(std::launch::async, [&] { return engine.StartDownload(m, "", nullptr); });
    const test::FakeFetcher::Opener opener(*fetcher);  // a failed assertion must not leave the run waiting
    ASSERT_TRUE(fetcher->waitForStarted(4)) << "every worker has a chunk in hand";
    EXPECT_FALSE(engine.GetProgress().IsPaused) << "a run starts unpaused";

    const auto refused = engine.StartDownload(m, "", nullptr);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "download already in progress");

    // The first chunk is saved at once.
    fetcher->letThrough(1);
    ASSERT_TRUE(test::waitFor([&] { return saves.load() == 1; }));
    ASSERT_TRUE(fetcher->waitForStarted(5));

    // The chunks in hand finish; then each worker waits at the gate with its next job.
    engine.Pause();
    fetcher->release();
    ASSERT_TRUE(held.waitFor(4));
    EXPECT_EQ(fetcher->started(), 5) << "no chunk starts while paused";
    const Progress paused = engine.GetProgress();
    EXPECT_TRUE(paused.IsPaused);
    EXPECT_EQ(paused.BytesDownloaded, 5000);
    EXPECT_EQ(paused.ActiveConnections, 0);
    // The chunks that finished after the pause are on record without waiting for the window.
    ASSERT_TRUE(test::waitFor([&] {
        // Read while the engine may be replacing it: under Wine a read can land between the
        // two steps of the replacement and find the file empty; the next look sees it whole.
        DownloadState state;
        return std::filesystem::exists(resumeFile) && !decodeDownloadState(test::readFile(resumeFile), state) &&
               state.CompletedChunks.size() == 5;
    }, 2s));

    engine.Resume();
    EXPECT_FALSE(engine.GetProgress().IsPaused);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(run.get().has_value());
    EXPECT_TRUE(held.waitFor(0));
    EXPECT_TRUE(sameFile(dir / "slow.bin", content));
    EXPECT_EQ(fetcher->started(), 40);
    EXPECT_GE(saves.load(), 2) << "the first chunk and the pause each save at once";
}

// Saves are merged, yet never skipped and never older than an earlier one.
TEST_F(DownloaderTest, MergesSavesWithoutLosingOrReorderingThem) {
    auto fetcher = std::make_shared<test::FakeFetcher>();
    const std::string content = pattern(300 * 512, 5);
    Manifest m = productAbc({fetcher->serveChunkedFile("many.bin", content, 512)});
    ChunkEntry gone = m.Files[0].Chunks.entry(299);
    gone.Url += "-gone";  // keeps the file
    m.Files[0].Chunks.set(299, gone);

    std::mutex mu;
    std::condition_variable saved;
    std::vector<size_t> sizes;
    ManualClock clock;
    DownloaderOptions options = fastOptions();
    options.fetcher = fetcher;
    options.clock = clock.source();
    options.saveWindow = 100ms;
    options.onSaved = [&](const DownloadState& s) {
        std::lock_guard lock(mu);
        for (const auto& [key, done] : s.CompletedChunks) EXPECT_TRUE(done) << key;
        sizes.push_back(s.CompletedChunks.size());
        saved.notify_all();
    };
    const auto savesMade = [&](size_t n) {
        std::unique_lock lock(mu);
        return saved.wait_for(lock, 10s, [&] { return sizes.size() >= n; });
    };
    auto engineOwner = std::make_unique<Downloader>(dir.str(), options);
    Downloader& engine = *engineOwner;
    fetcher->hold();
    auto run = std::async(std::launch::async, [&] { return engine.StartDownload(m, "", nullptr); });
    const test::FakeFetcher::Opener opener(*fetcher);  // a failed assertion must not leave the run waiting

    // The first chunk is saved at once; the next hundred, all within the window, merge into
    // the one save made when the window has passed.
    fetcher->letThrough(1);
    ASSERT_TRUE(savesMade(1));
    fetcher->letThrough(100);
    ASSERT_TRUE(fetcher->waitForStarted(105));
    clock.advance(100ms);
    ASSERT_TRUE(savesMade(2));
    fetcher->release();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(run.get().has_value());

    std::lock_guard lock(mu);
    EXPECT_EQ(sizes.size(), 3u) << "the rest of the run, within one window, merges into the save at its end";
    EXPECT_EQ(sizes.front(), 1u);
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << "a later save never writes an older table";
    EXPECT_EQ(sizes[1], 101u);
    EXPECT_EQ(sizes.back(), 299u) << "the end of a kept run saves every chunk";
    EXPECT_EQ(readState(resumeFile).CompletedChunks.size(), 299u);
}

// The end of a completed run removes its record at once and does not wait for the flush of
// a save still under way, of the data files or of the new record, which then writes nothing;
// the engine waits for it when it goes.
TEST_F(DownloaderTest, ACompletedRunDoesNotWaitForAFlushUnderWay) {
    for (const bool inRecord : {false, true}) {
        SCOPED_TRACE(inRecord ? "held in the record's flush" : "held in the data files' flush");
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        auto fetcher = std::make_shared<test::FakeFetcher>();
        const std::string content = pattern(8 * 512, 6);
        Manifest m = productAbc({fetcher->serveChunkedFile("eight.bin", content, 512)});

        Gate flushing;
        std::atomic<int> saves{0};
        std::atomic<bool> stopSeen{false};
        DownloaderOptions options = fastOptions();
        options.fetcher = fetcher;
        options.flushFiles = [&](const std::vector<std::string>& paths, const std::atomic<bool>& stop) {
            if (!inRecord) flushing.wait();
            stopSeen = stop.load();
            return syncFiles(paths, &stop);
        };
        if (inRecord) options.onStaged = [&] { flushing.wait(); };
        options.onSaved = [&](const DownloadState&) { ++saves; };
        auto engine = std::make_unique<Downloader>(dir.str(), options);
        fetcher->hold();
        auto run = std::async(std::launch::async, [&] { return engine->StartDownload(m, "", nullptr); });
        const test::FakeFetcher::Opener opener(*fetcher);
        struct OpenAtExit {
            Gate& gate;
            ~OpenAtExit() { gate.open(); }
        } openAtExit{flushing};

        fetcher->letThrough(1);
        ASSERT_TRUE(flushing.waitForWaiters(1, 10s)) << "the first chunk's save flushes at once";
        fetcher->release();
        ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the run's end waited for the flush";
        const Status result = run.get();
        ASSERT_FALSE(result.has_value()) << result->message;
        EXPECT_TRUE(sameFile(dir / "eight.bin", content));
        EXPECT_FALSE(std::filesystem::exists(resumeFile));

        flushing.open();
        engine.reset();
        if (!inRecord) {
            EXPECT_TRUE(stopSeen) << "the flush was told its record is no longer wanted";
        }
        EXPECT_EQ(saves.load(), 0) << "the save under way wrote its record after the run had removed it";
        EXPECT_FALSE(std::filesystem::exists(resumeFile));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"eight.bin"}) << "the save left its temporary file";
    }
}

// Speed and ETA are the bytes received over the time the engine's clock says has passed.
TEST_F(DownloaderTest, SpeedAndEtaFollowTheClock) {
    auto fetcher = std::make_shared<test::FakeFetcher>();
    Manifest m = productAbc({fetcher->serveChunkedFile("timed.bin", pattern(40 * 1000, 6), 1000)});
    ManualClock clock;
    Snapshots snapshots;
    DownloaderOptions options = fastOptions();
    options.fetcher = fetcher;
    options.clock = clock.source();
    options.reportInterval = 5ms;
    auto engine = std::make_unique<Downloader>(dir.str(), options);
    fetcher->hold();
    auto run = std::async(std::launch::async, [&] { return engine->StartDownload(m, "", snapshots.callback()); });
    const test::FakeFetcher::Opener opener(*fetcher);  // a failed assertion must not leave the run waiting

    // Four chunks arrive; the workers' next transfers show that they were counted.
    ASSERT_TRUE(fetcher->waitForStarted(4));
    fetcher->letThrough(4);
    ASSERT_TRUE(fetcher->waitForStarted(8));
    clock.advance(2s);
    ASSERT_TRUE(test::waitFor([&] { return engine->GetProgress().Speed == 2000; }));
    EXPECT_EQ(engine->GetProgress().ETA, 18) << "36,000 bytes left at 2,000 a second";

    // Paused, nothing moves; after Resume the speed is measured afresh, not averaged with the pause.
    engine->Pause();
    ASSERT_TRUE(test::waitFor([&] { return engine->GetProgress().Speed == 0; }));
    EXPECT_EQ(engine->GetProgress().ETA, 0);
    clock.advance(60s);
    engine->Resume();
    fetcher->letThrough(4);
    ASSERT_TRUE(fetcher->waitForStarted(12));
    clock.advance(1s);
    ASSERT_TRUE(test::waitFor([&] { return engine->GetProgress().Speed == 4000; }));
    EXPECT_EQ(engine->GetProgress().ETA, 8) << "32,000 bytes left at 4,000 a second";

    fetcher->release();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(run.get().has_value());
    const Progress end = snapshots.get().back();
    EXPECT_EQ(end.Speed, 0);
    EXPECT_EQ(end.ETA, 0);
}

// With no size to divide by, the share stays 0 until the end: never NaN or infinity.
TEST_F(DownloaderTest, ZeroTotalKeepsPercentFinite) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    FileEntry f = test::serveChunkedFile(server, "nosize.bin", a, 8192);
    f.Size = 0;
    server.route("/nosize.bin/4", Route{.body = a.substr(4 * 8192, 8192), .headerDelay = 300ms});
    m.Files.push_back(f);
    Snapshots snaps;
    auto engineOwner = std::make_unique<Downloader>(dir.str(), fastOptions());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, "", snaps.callback()));
    const auto all = snaps.get();
    ASSERT_GE(all.size(), 2u);
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].IsComplete) continue;  // a late tick may follow the final report
        EXPECT_EQ(all[i].Percent, 0) << encodeJson(all[i]);
    }
    EXPECT_TRUE(std::isfinite(engine.GetProgress().Percent));
    EXPECT_EQ(engine.GetProgress().Percent, 100);
}

TEST_F(DownloaderTest, RefusedManifestsChangeNothing) {
    const auto base = [&] {
        Manifest m;
        m.ProductId = "abc";
        m.Version = "1.0";
        return m;
    };
    const auto withPath = [&](const std::string& path) {
        Manifest m = base();
        m.Files.push_back(FileEntry{path, 1, "", {{0, 1, "", server.url("/x")}}});
        return m;
    };
    struct Case {
        Manifest manifest;
        std::string message;
    };
    std::vector<Case> cases = {
        {withPath("../a.bin"), "invalid file path \"../a.bin\": outside the download folder"},
        {withPath("sub/../../a.bin"), "invalid file path \"sub/../../a.bin\": outside the download folder"},
        {withPath(""), "invalid file path \"\": outside the download folder"},
        {withPath("sub/.."), "invalid file path \"sub/..\": outside the download folder"},
        {withPath("..\\..\\a.bin"), "invalid file path \"..\\\\..\\\\a.bin\": outside the download folder"},
        {withPath("C:\\x"), "invalid file path \"C:\\\\x\": a colon (drive letter or stream name) is not allowed"},
        {withPath(std::string("a\0b", 3)), "invalid file path \"a\\x00b\": contains a NUL byte"},
    };
    Manifest id = base();
    id.ProductId = "x/../../y";
    cases.push_back({id, "invalid product id \"x/../../y\": must not contain a path separator"});
    Manifest version = base();
    version.Version = "1\\2";
    cases.push_back({version, "invalid version \"1\\\\2\": must not contain a path separator"});
    Manifest negative = withPath("n.bin");
    negative.Files[0].Chunks.set(0, {-5, 1, "", server.url("/x")});
    cases.push_back({negative, "invalid chunk 0 of file \"n.bin\": negative offset or length (off -5, len 1)"});
    Manifest huge = withPath("h1.bin");
    huge.Files[0].Size = INT64_MAX;
    huge.Files.push_back(FileEntry{"h2.bin", INT64_MAX, "", {}});
    cases.push_back({huge, "invalid manifest: the file sizes add up to more than 9223372036854775807 bytes"});
    Manifest lengths = withPath("l.bin");
    lengths.Files[0].Chunks = {{0, INT64_MAX / 2 + 1, "", server.url("/x")}, {1, INT64_MAX / 2 + 1, "", server.url("/x")}};
    cases.push_back({lengths, "invalid manifest: the job lengths add up to more than 9223372036854775807 bytes"});
    Manifest end = withPath("e.bin");
    end.Files[0].Chunks.set(0, {INT64_MAX, 1, "", server.url("/x")});
    cases.push_back({end, "invalid chunk 0 of file \"e.bin\": range overflows"});
    Manifest longName = base();
    longName.ProductId = std::string(200, 'p');
    longName.Version = "1.0-with-a-long-build-tag";
    cases.push_back({longName, "invalid product id or version: resume file name \".download_" + longName.ProductId +
                                   "_1.0-with-a-long-build-tag.json\" is 241 bytes long, at most 229 fit"});

    const std::string folder = (dir / "dl").string();
    auto engineOwner = std::make_unique<Downloader>(folder, fastOptions());
    Downloader& engine = *engineOwner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        bool called = false;
        const auto err = engine.StartDownload(c.manifest, "", [&](const Progress&) { called = true; });
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.message);
        EXPECT_FALSE(called);
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing is written, not even the folder";
    EXPECT_EQ(server.totalRequests(), 0);
}

// Chunks are written where they say, whatever the declared size: past it the file grows, and
// overlapping chunks each land whole.
TEST_F(DownloaderTest, ChunksPastTheSizeOrOverlappingAreWritten) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    server.serve("/head", "abcd");
    server.serve("/mid", "cdef");
    server.serve("/tail", "ghij");
    m.Files.push_back(FileEntry{"x.bin", 4, "", {{0, 4, sha256Hex("abcd"), server.url("/head")},
                                                 {2, 4, sha256Hex("cdef"), server.url("/mid")},
                                                 {6, 4, sha256Hex("ghij"), server.url("/tail")}}});
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    ASSERT_FALSE(engine->StartDownload(m, "", nullptr));
    EXPECT_EQ(test::readFile(dir / "x.bin"), "abcdefghij");
    EXPECT_EQ(engine->GetProgress().BytesDownloaded, 12);
}

// A crash leaves the temporary files of a save or of a staged body behind; the next run of
// the product removes them, and only names its own pattern could have made: no other
// number forms, no number a process id cannot be (these once made the parse throw).
TEST_F(DownloaderTest, TemporaryFilesLeftByACrashAreRemovedAtTheNextStart) {
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> stale = {".download_abc_1.0.json.tmp-4194305-3", ".download_abc_1.0.json.tmp-1-0",
                                            ".download_abc_1.0.json.tmp-4294967295-4294967295"};
    const std::vector<std::string> kept = {
        ".download_abc_1.0.json.tmp-" + self + "-77",  // this process's own may be in use
        ".download_abc_1.0.json.tmp-x-1", ".download_abc_1.0.json.tmp-1-",
        ".download_abc_1.1.json.tmp-1-0", ".download_abcd_1.0.json.tmp-1-0",
        ".download_abc_1.0.json.tmp-9999999999-1", ".download_abc_1.0.json.tmp-4294967296-1",
        ".download_abc_1.0.json.tmp-12345678901-1", ".download_abc_1.0.json.tmp-1-99999999999",
        ".download_abc_1.0.json.tmp-0-1", ".download_abc_1.0.json.tmp-01-1", ".download_abc_1.0.json.tmp-1-01",
        ".download_abc_1.0.json.tmp-+1-1", ".download_abc_1.0.json.tmp- 1-1"};
    for (const auto& name : stale) test::writeFile(dir / name, "left over");
    for (const auto& name : kept) test::writeFile(dir / name, "not ours to remove");
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    ASSERT_FALSE(engine->StartDownload(twoFiles(), "", nullptr));
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// No product file may carry the name of a temporary file, of its own product or another's: the
// sweep at a run's start would delete it while its chunks stay on record as done. Such a
// manifest is refused before anything is written, and the file already there stays.
TEST_F(DownloaderTest, AProductFileNamedLikeATemporaryIsRefused) {
    server.serve("/x", "data");
    const std::vector<std::string> names = {".download_abc_1.0.json.tmp-1-0", "./.download_abc_1.0.json.tmp-7-7",
                                            "sub/../.download_other_2.json.tmp-123-4",
                                            ".download_abc_1.0.json.tmp-5-6. ."};
    test::writeFile(dir / ".download_abc_1.0.json.tmp-1-0", "someone's file");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Manifest m;
        m.ProductId = "abc";
        m.Version = "1.0";
        m.Files.push_back(FileEntry{name, 4, "", {{0, 4, sha256Hex("data"), server.url("/x")}}});
        auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
        const auto err = engine->StartDownload(m, "", nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, "invalid file path \"" + name + "\": the name of a temporary file");
    }
    EXPECT_EQ(test::readFile(dir / ".download_abc_1.0.json.tmp-1-0"), "someone's file");
    EXPECT_EQ(server.totalRequests(), 0);

    // Names that only resemble one are product files like any other.
    Manifest fine;
    fine.ProductId = "abc";
    fine.Version = "1.0";
    for (const char* name : {"sub/.download_abc_1.0.json.tmp-1-0", ".download_abc_1.0.json.tmp-01-0", "a.json.tmp-1-2"}) {
        fine.Files.push_back(FileEntry{name, 4, "", {{0, 4, sha256Hex("data"), server.url("/x")}}});
    }
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    ASSERT_FALSE(engine->StartDownload(fine, "", nullptr));
    EXPECT_EQ(test::readFile(dir / ".download_abc_1.0.json.tmp-01-0"), "data");
}

// A data file deleted during a run has nothing left to flush: the saves after it go on.
TEST_F(DownloaderTest, ADataFileDeletedDuringARunDoesNotStopLaterSaves) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    server.serve("/a", "first");
    server.serve("/b", "second");
    server.serve("/c", "third");
    m.Files.push_back(FileEntry{"a.bin", 5, "", {{0, 5, sha256Hex("first"), server.url("/a")}}});
    m.Files.push_back(FileEntry{"b.bin", 6, "", {{0, 6, sha256Hex("second"), server.url("/b")}}});
    m.Files.push_back(FileEntry{"c.bin", 5, "", {{0, 5, sha256Hex("third"), server.url("/c")},
                                                 {5, 1, sha256Hex("x"), server.url("/missing")}}});
    auto fetcher = std::make_shared<GatedFetcher>(std::set<std::string>{server.url("/b"), server.url("/c")});
    std::atomic<int> saves{0};
    DownloaderOptions options = fastOptions();
    options.fetcher = fetcher;
    options.saveWindow = std::chrono::hours(1);  // after the first save, only the end of the run saves
    options.onSaved = [&](const DownloadState&) { ++saves; };
    auto engine = std::make_unique<Downloader>(dir.str(), options);
    auto run = std::async(std::launch::async, [&] { return engine->StartDownload(m, "", nullptr); });

    ASSERT_TRUE(test::waitFor([&] { return saves.load() == 1; }));
    fetcher->open(server.url("/b"));
    ASSERT_TRUE(test::waitFor([&] { return engine->GetProgress().BytesDownloaded == 11; }));
    std::filesystem::remove(dir / "b.bin");
    fetcher->open(server.url("/c"));
    const auto err = run.get();
    ASSERT_TRUE(err.has_value()) << "the missing chunk keeps the resume file";
    const DownloadState state = readState(resumeFile);
    EXPECT_EQ(state.CompletedChunks, (CompletedTable{{"a.bin:0", true}, {"b.bin:0", true}, {"c.bin:0", true}}));
    EXPECT_EQ(saves.load(), 2);
}

// Whenever a Pause lands, even between a run's reset and its start, the record says what the
// workers do.
TEST_F(DownloaderTest, APauseDuringTheStartIsWhatTheRecordSays) {
    server.serve("/x", "x");
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files.push_back(FileEntry{"x.bin", 1, "", {{0, 1, sha256Hex("x"), server.url("/x")}}});
    for (int round = 0; round < 200; ++round) {
        auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
        auto run = std::async(std::launch::async, [&] { return engine->StartDownload(m, "", nullptr); });
        // Pause until the run has counted its total: the last Pause lands around its start.
        while (engine->GetProgress().TotalBytes == 0) engine->Pause();
        if (engine->GetProgress().IsPaused) engine->Resume();
        // Unpaused by the record: the run must end without another Resume.
        const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended) engine->Resume();
        ASSERT_TRUE(ended) << "round " << round << ": the workers waited at a gate the record called open";
        ASSERT_FALSE(run.get());
    }
}

// A fault inside the engine (no memory, no thread) ends that download with an error; the
// program goes on.
TEST_F(DownloaderTest, FaultsInsideTheEngineEndTheDownloadWithAnError) {
    struct Throwing : ChunkFetcher {
        bool inSession;
        explicit Throwing(bool s) : inSession(s) {}
        std::unique_ptr<ChunkSession> newSession(const SessionLimits&) override {
            struct Session : ChunkSession {
                Status fetch(const std::string&, FetchedChunk&) override { throw std::bad_alloc(); }
            };
            if (!inSession) throw std::bad_alloc();
            return std::make_unique<Session>();
        }
    };
    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "fetch" : "newSession");
        DownloaderOptions options = fastOptions();
        options.fetcher = std::make_shared<Throwing>(inSession);
        auto engine = std::make_unique<Downloader>(dir.str(), options);
        const auto err = engine->StartDownload(twoFiles(), "", nullptr);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, "download incomplete: 16 of 16 chunks failed");
        const std::string error = engine->GetProgress().Error;
        EXPECT_TRUE(error.starts_with("Failed to download ") && error.ends_with(".bin: std::bad_alloc")) << error;
        EXPECT_EQ(engine->GetProgress().ActiveConnections, 0);
    }

#if defined(__GLIBC__)
    // No thread to be had: threads made from here on ask for more stack than there is.
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t(1) << 46);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    bool refused = false;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        refused = true;
    }
    Status err;
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    if (refused) err = engine->StartDownload(twoFiles(), "", nullptr);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (!refused) GTEST_SKIP() << "this build makes threads whatever the default attributes say";
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->message.starts_with("download failed: ")) << err->message;
    EXPECT_EQ(engine->GetProgress().Error, err->message);
    EXPECT_TRUE(engine->GetProgress().IsComplete);
    // The engine is free for the next download.
    EXPECT_FALSE(engine->StartDownload(twoFiles(), "", nullptr));
#else
    GTEST_SKIP() << "refusing new threads needs glibc's default thread attributes";
#endif
}

TEST_F(DownloaderTest, RootedAndUncPathsLandInsideTheFolder) {
    Manifest m;
    m.ProductId = "..";  // its name has no separator: a file in the folder
    m.Version = "1";
    server.serve("/x", "x");
    server.serve("/y", "y");
    m.Files.push_back(FileEntry{"/a.bin", 1, "", {{0, 1, sha256Hex("x"), server.url("/x")}}});
    m.Files.push_back(FileEntry{"\\\\server\\share\\y", 1, "", {{0, 1, sha256Hex("y"), server.url("/y")}}});
    auto engineOwner = std::make_unique<Downloader>((dir / "dl").string(), fastOptions());
    Downloader& engine = *engineOwner;
    ASSERT_FALSE(engine.StartDownload(m, "", nullptr));
    EXPECT_EQ(test::readFile(dir / "dl/a.bin"), "x");
    EXPECT_EQ(test::readFile(dir / "dl/server/share/y"), "y");
}

TEST_F(DownloaderTest, FolderThatCannotBeMadeRefusesTheRunWithoutCallback) {
    test::writeFile(dir / "file", "x");
    auto engineOwner = std::make_unique<Downloader>((dir / "file/dl").string(), fastOptions());
    Downloader& engine = *engineOwner;
    bool called = false;
    const auto err = engine.StartDownload(twoFiles(), "", [&](const Progress&) { called = true; });
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->message.starts_with("failed to create download directory: ")) << err->message;
    EXPECT_FALSE(called);
    EXPECT_EQ(engine.GetProgress().TotalBytes, static_cast<std::int64_t>(a.size() + b.size()));
    // The engine is free again.
    Manifest none;
    EXPECT_FALSE(std::make_unique<Downloader>(dir.str(), fastOptions())->StartDownload(none, "", nullptr));
    const auto again = engine.StartDownload(twoFiles(), "", nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->message, "download already in progress");
}

TEST(RetryDelayTest, TransientFailuresThreeTimesGrowingDigestOnceOthersNever) {
    using Retry = TransferReport::Retry;
    const auto base = 500ms;
    const auto limit = 30s;
    struct Case {
        Retry retry;
        std::optional<std::chrono::seconds> retryAfter;
        int retries, digestRetries;
        std::optional<std::chrono::milliseconds> want;
    } cases[] = {
        {Retry::never, std::nullopt, 0, 0, std::nullopt},
        {Retry::transient, std::nullopt, 0, 0, 500ms},
        {Retry::transient, std::nullopt, 1, 0, 1000ms},
        {Retry::transient, std::nullopt, 2, 1, 2000ms},
        {Retry::transient, std::nullopt, 3, 0, std::nullopt},
        {Retry::transient, 7s, 1, 0, 7000ms},
        {Retry::transient, 0s, 0, 0, 0ms},
        {Retry::transient, 3600s, 0, 0, 30000ms},
        {Retry::transient, 7s, 3, 0, std::nullopt},
        {Retry::digest, std::nullopt, 0, 0, 500ms},
        {Retry::digest, std::nullopt, 1, 0, 1000ms},
        {Retry::digest, std::nullopt, 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        TransferReport report;
        report.retry = c.retry;
        report.retryAfter = c.retryAfter;
        EXPECT_EQ(retryDelay(report, c.retries, c.digestRetries, base, limit), c.want)
            << static_cast<int>(c.retry) << " after " << c.retries << "/" << c.digestRetries;
    }
}

// A service that resets the first attempt of every third chunk still yields the whole
// product, with one logged retry per reset and nothing counted against the run.
TEST_F(DownloaderTest, ResetsAreRetriedAndTheProductIsComplete) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    const std::string content = pattern(30 * 1000, 5);
    m.Files.push_back(test::serveChunkedFile(server, "r.bin", content, 1000));
    for (size_t i = 0; i < 30; i += 3) {
        Route r{.body = content.substr(i * 1000, 1000)};
        r.vary = [](int nth, Route& answer) {
            if (nth != 1) return;
            answer.dropAfter = 300;
            answer.reset = true;
        };
        server.route("/r.bin/" + std::to_string(i), r);
    }
    test::LogCapture log;
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    ASSERT_FALSE(engine->StartDownload(m, "", nullptr));
    EXPECT_TRUE(sameFile(dir / "r.bin", content));
    EXPECT_EQ(engine->GetProgress().Error, "");
    EXPECT_EQ(log.count("Retrying chunk"), 10u);
    for (size_t i = 0; i < 30; ++i) {
        const std::string key = "r.bin:" + std::to_string(i);
        EXPECT_EQ(server.requests("/r.bin/" + std::to_string(i)), i % 3 == 0 ? 2 : 1) << key;
        EXPECT_EQ(log.count("Retrying chunk " + key + " in 1 ms (retry 1 of 3): failed to read response body: "),
                  i % 3 == 0 ? 1u : 0u)
            << key;
    }
    EXPECT_EQ(log.count("Chunk r.bin"), 0u);
    EXPECT_EQ(log.count("Download started: abc 1.0 into " + dir.str() + ", 1 files, 30000 bytes, 0 of 30 chunks already done"),
              1u);
    EXPECT_EQ(log.count("Download complete: abc 1.0, 30000 bytes fetched in "), 1u);
}

// A chunk that keeps failing ends the run as before, after its retries; only its last
// failure is reported, and statuses that will not change are not asked again.
TEST_F(DownloaderTest, LastingFailuresEndTheRunAfterTheirRetries) {
    struct Case {
        const char* name;
        Route route;
        int requests;
        const char* retryLine;  // how each retry is logged
        const char* cause;
    } cases[] = {
        {"503", Route{.status = 503, .reason = "Service Unavailable", .body = "busy"}, 4,
         "Retrying chunk a.bin:1 in ", "HTTP 503: 503 Service Unavailable"},
        {"429 with Retry-After", Route{.status = 429, .reason = "Too Many Requests", .headers = {{"Retry-After", "3600"}}},
         4, "Retrying chunk a.bin:1 in 20 ms", "HTTP 429: 429 Too Many Requests"},
        {"404", Route{.status = 404, .reason = "Not Found"}, 1, "Retrying", "HTTP 404: 404 Not Found"},
        {"408", Route{.status = 408, .reason = "Request Timeout"}, 4, "Retrying chunk a.bin:1", "HTTP 408: 408 Request Timeout"},
        {"wrong bytes", Route{.body = "wrong bytes"}, 2, "Retrying chunk a.bin:1 in 1 ms (retry 1 of 1): chunk hash mismatch",
         "chunk hash mismatch"},
        {"cut every time", Route{.body = a.substr(4096, 4096), .dropAfter = 100, .reset = true}, 4,
         "Retrying chunk a.bin:1", "failed to read response body: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        ChunkServer chunks;
        Manifest m;
        m.ProductId = "abc";
        m.Version = "1.0";
        m.Files.push_back(test::serveChunkedFile(chunks, "a.bin", a, 4096));
        chunks.route("/a.bin/1", c.route);
        test::LogCapture log;
        DownloaderOptions options = fastOptions();
        options.retryAfterLimit = 20ms;
        auto engine = std::make_unique<Downloader>(folder.str(), options);
        const auto err = engine->StartDownload(m, "", nullptr);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "download incomplete: 1 of 11 chunks failed");
        EXPECT_EQ(chunks.requests("/a.bin/1"), c.requests);
        EXPECT_EQ(log.count(c.retryLine), static_cast<size_t>(c.requests - 1));
        const std::string error = engine->GetProgress().Error;
        EXPECT_EQ(error.rfind(std::string("Failed to download a.bin: ") + c.cause, 0), 0u) << error;
        EXPECT_EQ(log.count("Chunk a.bin:1 failed: " + std::string(c.cause)), 1u);
        EXPECT_EQ(log.count("Download failed: abc 1.0, 1 of 11 chunks failed, 36881 bytes fetched in "), 1u);
        EXPECT_EQ(readState(folder / ".download_abc_1.0.json").CompletedChunks.size(), 10u);
    }
}

// A retry waits at the pause gate like a new job.
TEST_F(DownloaderTest, APauseHoldsRetries) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files.push_back(test::serveChunkedFile(server, "one.bin", b, 5000));
    auto engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    std::atomic<bool> retriedWhilePaused{false};
    Route r{.body = b};
    r.vary = [&](int nth, Route& answer) {
        if (nth == 1) {
            engine->Pause();  // while the first attempt is in hand
            answer.status = 502;
            answer.reason = "Bad Gateway";
        } else if (engine->GetProgress().IsPaused) {
            retriedWhilePaused = true;
        }
    };
    server.route("/one.bin/0", r);
    test::LogCapture log;
    auto run = std::async(std::launch::async, [&] { return engine->StartDownload(m, "", nullptr); });
    ASSERT_TRUE(log.waitFor("Retrying chunk one.bin:0 in 1 ms"));
    ASSERT_TRUE(test::waitFor([&] { return engine->GetProgress().ActiveConnections == 0; }));
    engine->Resume();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    EXPECT_FALSE(retriedWhilePaused);
    EXPECT_EQ(server.requests("/one.bin/0"), 2);
    EXPECT_TRUE(sameFile(dir / "one.bin", b));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A file whose first chunk is served at once and whose others wait at `gate`.
Manifest gatedProduct(ChunkServer& server, const std::string& content, const std::shared_ptr<Gate>& gate) {
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files.push_back(test::serveChunkedFile(server, "big.bin", content, 1000));
    for (size_t i = 1; i < m.Files[0].Chunks.size(); ++i) {
        Route held;
        held.body = content.substr(i * 1000, 1000);
        held.beforeReply = [gate] { gate->wait(); };
        server.route("/big.bin/" + std::to_string(i), held);
    }
    return m;
}

// Cancelled with four transfers waiting for their replies, or at the pause gate of a run that
// began paused: the run ends at once with "download cancelled", the replies still held, and
// what was fetched stays on record.
TEST_F(DownloaderTest, CancelEndsTheRunWithTransfersInFlightOrPaused) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "transferring");
        test::TempDir folder;
        ChunkServer chunks;
        auto gate = std::make_shared<Gate>();
        const std::string content = pattern(10 * 1000, 7);
        const Manifest m = gatedProduct(chunks, content, gate);
        std::atomic<int> saves{0};
        HeldWorkers held;
        DownloaderOptions options = fastOptions();
        options.fetcher = makeHttpFetcher({.timeout = 60s});
        options.onSaved = [&](const DownloadState&) { ++saves; };
        options.onHeld = held.callback();
        auto engine = std::make_unique<Downloader>(folder.str(), options);
        Snapshots snapshots;
        auto claim = engine->claimRun();
        ASSERT_TRUE(claim);
        RunSummary summary;
        RunOptions runOptions;
        runOptions.startPaused = paused;
        auto run = std::async(std::launch::async, [&] {
            return engine->StartDownload(std::move(*claim), m, "", snapshots.callback(), &summary, runOptions);
        });
        if (paused) {
            ASSERT_TRUE(held.waitFor(4));
            EXPECT_TRUE(engine->GetProgress().IsPaused);
        } else {
            ASSERT_TRUE(gate->waitForWaiters(4, 10s)) << "four transfers wait for their replies";
            ASSERT_TRUE(test::waitFor([&] { return saves.load() >= 1; }));
        }
        engine->Cancel();
        const bool ended = run.wait_for(20s) == std::future_status::ready;
        gate->open();
        ASSERT_TRUE(ended);
        const auto err = run.get();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "download cancelled");
        EXPECT_EQ(summary.firstFailure, "download cancelled");
        const Progress last = engine->GetProgress();
        EXPECT_TRUE(last.IsComplete);
        EXPECT_EQ(last.Error, "download cancelled");
        EXPECT_EQ(last.ActiveConnections, 0);
        ASSERT_FALSE(snapshots.get().empty());
        EXPECT_EQ(snapshots.get().back().Error, "download cancelled");
        EXPECT_FALSE(engine->isDownloading());
        if (paused) {
            EXPECT_EQ(chunks.totalRequests(), 0);
        } else {
            EXPECT_EQ(readState(folder / ".download_abc_1.0.json").CompletedChunks.count("big.bin:0"), 1u);
        }
        // The engine takes the next run as usual, and a Cancel without a run changes nothing.
        engine->Cancel();
        EXPECT_FALSE(engine->StartDownload(m, "", nullptr));
        EXPECT_TRUE(sameFile(folder / "big.bin", content));
    }
}

// A run taken up after a restart ends with the clear error when its links are too old or
// the chunk service no longer honours them; a fresh run treats a 410 as a failed chunk.
TEST_F(DownloaderTest, ExpiredLinksEndATakenUpRunWithTheClearError) {
    struct Case {
        const char* name;
        std::int64_t expiresIn;  // seconds from now
        int status;
        bool takenUp;
        const char* error;
    };
    const Case cases[] = {
        {"too old", -1, 200, true, kLinksExpired},
        {"410", 3600, 410, true, kLinksExpired},
        {"403", 3600, 403, true, kLinksExpired},
        {"410 in a fresh run", 0, 410, false, "download incomplete: 1 of 5 chunks failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        ChunkServer chunks;
        Manifest m;
        m.ProductId = "abc";
        m.Version = "1.0";
        const std::string content = pattern(5 * 1000, 8);
        m.Files.push_back(test::serveChunkedFile(chunks, "f.bin", content, 1000));
        Route refused;
        refused.status = c.status;
        refused.reason = "Refused";
        chunks.route("/f.bin/2", refused);

        auto engine = std::make_unique<Downloader>(folder.str(), fastOptions());
        auto claim = engine->claimRun();
        ASSERT_TRUE(claim);
        RunOptions options;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        if (c.takenUp) options.linksExpireAt = now + c.expiresIn;
        const auto err = engine->StartDownload(std::move(*claim), m, "", nullptr, nullptr, options);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, c.error);
        EXPECT_TRUE(engine->GetProgress().IsComplete);
        if (c.takenUp) {
            EXPECT_EQ(engine->GetProgress().Error, kLinksExpired);
        }
        if (c.expiresIn < 0) {
            EXPECT_EQ(chunks.totalRequests(), 0) << "nothing is fetched on old links";
        }
        EXPECT_EQ(chunks.requests("/f.bin/2"), c.expiresIn < 0 ? 0 : 1) << "a refused link is not retried";
    }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Holds each request until `want` are held at once, and tells the most there were. A plan
// that never gets there is let go after a while, so the run still ends and the count fails.
class Rendezvous {
public:
    explicit Rendezvous(int want) : want_(want) {}
    // Runs `atMeeting` once, when `want` requests are held together.
    void arrive(const std::function<void()>& atMeeting) {
        std::unique_lock lock(mu_);
        most_ = std::max(most_, ++now_);
        if (now_ >= want_ && !met_) {
            met_ = true;
            atMeeting();
            cv_.notify_all();
        }
        cv_.wait_for(lock, 10s, [&] { return met_; });
        --now_;
    }
    int most() {
        std::lock_guard lock(mu_);
        return most_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const int want_;
    int now_ = 0;
    int most_ = 0;
    bool met_ = false;
};

// A run of one file whose every chunk the service holds at a gate until the test opens it, with
// the workers waiting at the pause gate counted. Whatever the test asserts, the gate opens and
// the run is resumed before it is left.
struct GatedRun {
    GatedRun(ChunkServer& server, const std::string& dir, DownloaderOptions options, const std::string& name,
             const std::string& content, std::size_t chunkSize) {
        m = productAbc({test::serveChunkedFile(server, name, content, chunkSize)});
        for (std::size_t at = 0, i = 0; at < content.size(); at += chunkSize, ++i) {
            Route r{.body = content.substr(at, chunkSize)};
            r.beforeReply = [g = gate] { g->wait(); };
            server.route("/" + name + "/" + std::to_string(i), r);
        }
        options.onHeld = held.callback();
        engine = std::make_unique<Downloader>(dir, options);
        // Started paused: a stream takes only what is queued already, so workers that began
        // before the feeder had queued every job would keep fewer in flight than the tests count.
        run = std::async(std::launch::async, [this]() -> Status {
            auto claim = engine->claimRun();
            if (!claim) return makeError("engine busy");
            RunOptions start;
            start.startPaused = true;
            return engine->StartDownload(std::move(*claim), m, "", nullptr, nullptr, start);
        });
        if (held.waitFor(4)) engine->Resume();
    }
    ~GatedRun() {
        gate->open();
        engine->Resume();
    }

    Manifest m;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    HeldWorkers held;
    std::unique_ptr<Downloader> engine;
    std::future<Status> run;
};

// A pause while a batch is in flight lets its transfers finish and starts no more of it: the
// workers wait at the gate with every chunk they asked for written, and after Resume the rest
// is fetched, each chunk once.
TEST_F(DownloaderTest, APauseDuringABatchStartsNoMoreOfIt) {
    // More than four workers' batches, so every worker has a job left to wait with.
    constexpr int kChunks = 1000;
    const std::string content = pattern(kChunks * 1000, 9);
    GatedRun gated(server, dir.str(), fastOptions(), "held.bin", content, 1000);

    ASSERT_TRUE(gated.gate->waitForWaiters(8, 20s));
    gated.engine->Pause();
    gated.gate->open();
    ASSERT_TRUE(gated.held.waitFor(4));
    const int asked = server.totalRequests();
    const Progress paused = gated.engine->GetProgress();
    EXPECT_LT(asked, kChunks);
    EXPECT_EQ(paused.BytesDownloaded, asked * 1000) << "every chunk asked for before the pause is written";
    EXPECT_EQ(paused.ActiveConnections, 0);

    gated.engine->Resume();
    ASSERT_EQ(gated.run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(gated.run.get());
    EXPECT_TRUE(sameFile(dir / "held.bin", content));
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(server.requests("/held.bin/" + std::to_string(i)), 1) << i;
}

// Chunks that fill a worker's window by their bytes (three of 600 KiB in 2 MiB): the fourth is
// neither asked for nor kept back by the worker, so a pause while the three are in flight
// starts nothing more, not even the one that had waited for room.
TEST_F(DownloaderTest, APauseStartsNoChunkThatWaitedForRoom) {
    constexpr int kChunks = 20;
    constexpr std::size_t kSize = 600 * 1024;
    const std::string content = pattern(kChunks * kSize, 5);
    GatedRun gated(server, dir.str(), fastOptions(), "wide.bin", content, kSize);

    ASSERT_TRUE(gated.gate->waitForWaiters(12, 20s)) << "three requests in flight per worker";
    gated.engine->Pause();
    gated.gate->open();
    ASSERT_TRUE(gated.held.waitFor(4));
    EXPECT_EQ(server.totalRequests(), 12) << "nothing asked for after the pause";
    EXPECT_EQ(gated.engine->GetProgress().BytesDownloaded, static_cast<std::int64_t>(12 * kSize));

    gated.engine->Resume();
    ASSERT_EQ(gated.run.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(gated.run.get());
    EXPECT_TRUE(sameFile(dir / "wide.bin", content));
    EXPECT_EQ(server.totalRequests(), kChunks);
}

// Small chunks go several at a time per worker, so more requests are in flight at once than
// there are workers; the page still sees one active connection per busy worker, and every
// chunk is fetched once.
TEST_F(DownloaderTest, SmallChunksAreInFlightSeveralPerWorker) {
    constexpr int kChunks = 64;
    const std::string content = pattern(kChunks * 1000, 8);
    Manifest m;
    m.ProductId = "abc";
    m.Version = "1.0";
    m.Files.push_back(test::serveChunkedFile(server, "small.bin", content, 1000));
    auto meet = std::make_shared<Rendezvous>(12);
    std::unique_ptr<Downloader> engine;
    std::atomic<std::int64_t> activeAtMeeting{-1};
    for (int i = 0; i < kChunks; ++i) {
        Route r{.body = content.substr(static_cast<size_t>(i) * 1000, 1000)};
        r.beforeReply = [&, meet] {
            meet->arrive([&] { activeAtMeeting = engine->GetProgress().ActiveConnections; });
        };
        server.route("/small.bin/" + std::to_string(i), r);
    }
    Snapshots snaps;
    engine = std::make_unique<Downloader>(dir.str(), fastOptions());
    ASSERT_FALSE(engine->StartDownload(m, "", snaps.callback()));

    EXPECT_GE(meet->most(), 12) << "twelve requests in flight at once, from four workers";
    EXPECT_GE(activeAtMeeting.load(), 1);
    EXPECT_LE(activeAtMeeting.load(), 4);
    for (const auto& p : snaps.get()) EXPECT_LE(p.ActiveConnections, 4);
    EXPECT_TRUE(sameFile(dir / "small.bin", content));
    EXPECT_EQ(server.totalRequests(), kChunks);
    EXPECT_EQ(engine->GetProgress().ActiveConnections, 0);
}

}  // namespace
}  // namespace tolvane
