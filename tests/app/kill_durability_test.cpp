// The built program killed (SIGKILL) at random moments while it downloads, and started again
// each time: what it recorded must hold. Every product ends byte-identical, no chunk that was
// in the resume-state file at a kill is fetched again, that file always decodes, and no
// temporary file is left once everything is done.
//
// The moments come from a seeded generator; the seed is printed, and TOLVANE_KILL_SEED=<n>
// replays a run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "common/gate.h"
#include "download/chunk_server.h"
#include "download/resume_state.h"
#include "http_probe.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

// The bridge as a headless program of its own, its home and settings under `home`, its
// standard error in a log file of the round.
test::ChildProcess::Options headlessBridge(const std::filesystem::path& home, int port, int round) {
    return test::ChildProcess::Options{{TOLVANE_BRIDGE_EXE},
                                 {{"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"BRIDGE_PORT", std::to_string(port)},
                                  {"USERPROFILE", home.string()},
                                  {"APPDATA", (home / "appdata").string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"BRIDGE_TLS_CERT", std::nullopt},
                                  {"BRIDGE_TLS_KEY", std::nullopt}},
                                 "/dev/null",
                                 (home / ("stderr-" + std::to_string(round) + ".log")).string()};
}

using namespace std::chrono_literals;
using test::ChildProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized program starts and runs several times slower: fewer rounds keep the test
// within its bound, and a wider window still lets kills land anywhere in a download.
constexpr int kRounds = 8;
constexpr int kWindowMs = 2000;
#else
constexpr int kRounds = 20;
constexpr int kWindowMs = 600;
#endif

constexpr int kFilesPerProduct = 2;
constexpr int kChunksPerFile = 24;
constexpr std::size_t kChunkSize = 16 * 1024;

struct Product {
    Manifest manifest;
    std::map<std::string, std::string> contents;  // file path -> bytes
    std::map<std::string, std::string> chunkPaths;  // chunk key -> path on the chunk server
};

// Lets a product's first `open` chunk replies through and holds the rest until release(): a
// test that must stop a run in progress then cannot find it finished, however the machine's
// load paces the run (under a sanitizer and beside other tests the whole run once fit between
// two saves).
class ReplyGate {
public:
    explicit ReplyGate(int open) : open_(open) {}
    void pass() {
        if (given_.fetch_add(1) < open_) return;
        gate_.wait();
    }
    void release() { gate_.open(); }

private:
    const int open_;
    std::atomic<int> given_{0};
    Gate gate_;
};

// Opens the gate when a test's scope ends, before its chunk server joins the held replies.
struct GateOpener {
    std::shared_ptr<ReplyGate> gate;
    ~GateOpener() { gate->release(); }
};

// Slow enough that a download spans a few hundred milliseconds, so kills land before,
// during and after chunks, saves and the final clean-up.
Product makeProduct(test::ChunkServer& server, int index, std::mt19937_64& rng,
                    std::shared_ptr<ReplyGate> gate = nullptr) {
    Product p;
    // One reply at a time, however many requests the bridge has in flight: the pace is the
    // service's, not the number of connections'.
    auto oneAtATime = std::make_shared<std::mutex>();
    p.manifest.ProductId = "game" + std::to_string(index);
    p.manifest.Version = "1.0";
    for (int f = 0; f < kFilesPerProduct; ++f) {
        const std::string name = "p" + std::to_string(index) + "/file" + std::to_string(f) + ".bin";
        std::string bytes(kChunksPerFile * kChunkSize, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        FileEntry file = test::serveChunkedFile(server, name, bytes, kChunkSize);
        for (std::size_t i = 0; i < file.Chunks.size(); ++i) {
            const std::string path = "/" + name + "/" + std::to_string(i);
            test::Route slow;
            slow.body = bytes.substr(i * kChunkSize, kChunkSize);
            slow.beforeReply = [oneAtATime, gate] {
                {
                    std::lock_guard lock(*oneAtATime);
                    std::this_thread::sleep_for(10ms);
                }
                if (gate) gate->pass();
            };
            slow.pieceSize = 4096;
            slow.pieceDelay = 4ms;
            server.route(path, slow);
            p.chunkPaths[file.Path + ":" + std::to_string(i)] = path;
        }
        p.contents[file.Path] = std::move(bytes);
        p.manifest.Files.push_back(std::move(file));
    }
    return p;
}

std::uint64_t seedFromEnvironment() {
    if (const char* text = std::getenv("TOLVANE_KILL_SEED"); text && *text) return std::stoull(text);
    return std::random_device{}();
}

TEST(KillDurability, RandomKillsNeverLoseOrRepeatRecordedWork) {
    const std::uint64_t seed = seedFromEnvironment();
    std::cout << "kill durability seed " << seed << " (replay with TOLVANE_KILL_SEED=" << seed << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);

    test::TempDir home;
    const std::filesystem::path folder = home / "Downloads" / "Tolvane";
    test::ChunkServer chunks;
    std::vector<Product> products;
    products.push_back(makeProduct(chunks, 0, rng));

    // Chunk key -> requests counted at the first kill that found it recorded.
    std::map<std::string, int> countAtRecord;
    auto startBridge = [&](int round) {
        const int port = test::freePort();
        ChildProcess::Options options = headlessBridge(home.path(), port, round);
        auto child = std::make_unique<ChildProcess>(options);
        const bool up = test::waitFor(
            [&] { return test::httpGet(port, "/health").find("\"healthy\"") != std::string::npos; }, 20s);
        return std::make_pair(std::move(child), up ? port : 0);
    };
    auto post = [&](int port, const Product& p) {
        return test::httpPostJson(port, "/download",
                                  "{\"token\":\"t\",\"manifest\":" + test::manifestJson(p.manifest) + "}");
    };
    auto resumeFile = [&](const Product& p) {
        return folder / (".download_" + p.manifest.ProductId + "_" + p.manifest.Version + ".json");
    };
    auto finished = [&](const Product& p) {
        if (std::filesystem::exists(resumeFile(p))) return false;
        for (const auto& [path, bytes] : p.contents) {
            if (test::readFile(folder / path) != bytes) return false;
        }
        return true;
    };

    int killsMidRun = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (finished(products.back())) {
            products.push_back(makeProduct(chunks, static_cast<int>(products.size()), rng));
        }
        const Product& current = products.back();
        auto [bridge, port] = startBridge(round);
        ASSERT_NE(port, 0) << "round " << round << ": the bridge did not serve";
        // A run the previous round's kill cut short has been taken up by itself.
        const std::string reply = post(port, current);
        ASSERT_TRUE(reply.find("Download started") != std::string::npos ||
                    reply.find("download already in progress") != std::string::npos)
            << "round " << round << ": " << reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % kWindowMs));
        bridge->signal(SIGKILL);
        ASSERT_TRUE(bridge->wait(10s).has_value());

        // What the disk holds at the kill.
        std::string text;
        if (std::filesystem::exists(resumeFile(current))) {
            ++killsMidRun;
            text = test::readFile(resumeFile(current));
            DownloadState state;
            ASSERT_FALSE(decodeDownloadState(text, state))
                << "round " << round << ": unreadable resume-state file: " << text;
            for (const auto& [key, done] : state.CompletedChunks) {
                if (!done) continue;
                const auto path = current.chunkPaths.find(key);
                ASSERT_NE(path, current.chunkPaths.end()) << "unknown key " << key;
                countAtRecord.try_emplace(key, chunks.requests(path->second));
            }
        }
    }

    // One last run without a kill for the product in hand; every earlier one is complete.
    if (!finished(products.back())) {
        auto [bridge, port] = startBridge(kRounds);
        ASSERT_NE(port, 0);
        const std::string reply = post(port, products.back());
        ASSERT_TRUE(reply.find("Download started") != std::string::npos ||
                    reply.find("download already in progress") != std::string::npos)
            << reply;
        EXPECT_TRUE(test::waitFor([&] { return finished(products.back()); }, 60s));
    }

    for (const Product& p : products) {
        for (const auto& [path, bytes] : p.contents) {
            EXPECT_TRUE(test::readFile(folder / path) == bytes) << p.manifest.ProductId << " " << path << " differs";
        }
        for (const auto& [key, chunkPath] : p.chunkPaths) {
            const auto recorded = countAtRecord.find(key);
            if (recorded == countAtRecord.end()) continue;
            EXPECT_EQ(chunks.requests(chunkPath), recorded->second) << key << " was fetched again after it was recorded";
        }
    }
    std::set<std::string> expected;
    for (const Product& p : products) {
        for (const auto& [path, bytes] : p.contents) expected.insert(path);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(entry.path(), folder).generic_string();
        EXPECT_TRUE(expected.count(relative)) << "left behind: " << relative;
    }
    std::cout << kRounds << " kills survived, " << killsMidRun << " with a resume-state file on disk, "
              << products.size() << " products, " << countAtRecord.size() << " chunks recorded at a kill" << std::endl;
}

// The bridge's own folder in the environment the tests give it.
std::filesystem::path recordOf(const test::TempDir& home) {
    return home / "appdata" / "Tolvane Bridge" / "current-download.json";
}

// One bridge after another on one home folder: what a user's restarts look like.
struct Restarts {
    test::TempDir home;
    std::filesystem::path folder = home / "Downloads" / "Tolvane";
    int round = 0;

    std::pair<std::unique_ptr<ChildProcess>, int> start() {
        const int port = test::freePort();
        ChildProcess::Options options = headlessBridge(home.path(), port, round++);
        auto child = std::make_unique<ChildProcess>(options);
        const bool up = test::waitFor(
            [&] { return test::httpGet(port, "/health").find("\"healthy\"") != std::string::npos; }, 20s);
        return {std::move(child), up ? port : 0};
    }
    static void kill(ChildProcess& bridge) {
        bridge.signal(SIGKILL);
        ASSERT_TRUE(bridge.wait(10s).has_value());
    }
    std::filesystem::path resumeFile(const Product& p) const {
        return folder / (".download_" + p.manifest.ProductId + "_" + p.manifest.Version + ".json");
    }
    size_t recorded(const Product& p) const {
        if (!std::filesystem::exists(resumeFile(p))) return 0;
        DownloadState state;
        if (decodeDownloadState(test::readFile(resumeFile(p)), state)) return 0;
        return state.CompletedChunks.size();
    }
    bool identical(const Product& p) const {
        for (const auto& [path, bytes] : p.contents) {
            if (test::readFile(folder / path) != bytes) return false;
        }
        return true;
    }
};

bool progressHas(int port, const std::string& text) {
    return test::httpGet(port, "/progress").find(text) != std::string::npos;
}

std::string downloadBody(const Product& p) {
    return "{\"token\":\"secret-token\",\"manifest\":" + test::manifestJson(p.manifest) + "}";
}

// Killed mid-download, the bridge takes the run up by itself at its next start, with no page
// and no request: it completes byte-identically and fetches nothing it had recorded.
TEST(RunAfterRestart, AKilledDownloadContinuesByItself) {
    std::mt19937_64 rng(7);
    Restarts r;
    test::ChunkServer chunks;
    auto gate = std::make_shared<ReplyGate>(8);
    GateOpener opener{gate};
    const Product p = makeProduct(chunks, 0, rng, gate);
    std::map<std::string, int> atKill;
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        ASSERT_NE(test::httpPostJson(port, "/download", downloadBody(p)).find("Download started"), std::string::npos);
        ASSERT_TRUE(test::waitFor([&] { return r.recorded(p) >= 4; }, 20s));
        Restarts::kill(*bridge);
    }
    gate->release();
    // The request is on record for the user alone, without its token.
    ASSERT_TRUE(std::filesystem::exists(recordOf(r.home)));
    EXPECT_EQ(std::filesystem::status(recordOf(r.home)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::readFile(recordOf(r.home)).find("secret-token"), std::string::npos);
    DownloadState state;
    ASSERT_FALSE(decodeDownloadState(test::readFile(r.resumeFile(p)), state));
    ASSERT_LT(state.CompletedChunks.size(), p.chunkPaths.size()) << "killed before the end";
    for (const auto& [key, done] : state.CompletedChunks) atKill[key] = chunks.requests(p.chunkPaths.at(key));

    auto [bridge, port] = r.start();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(test::waitFor([&] { return progressHas(port, "\"productId\":\"game0\""); }, 10s))
        << "the run is under its name on GET /progress";
    ASSERT_TRUE(test::waitFor([&] { return !std::filesystem::exists(r.resumeFile(p)); }, 60s));
    EXPECT_TRUE(r.identical(p));
    EXPECT_TRUE(test::waitFor([&] { return progressHas(port, "\"isComplete\":true"); }, 10s));
    // The record goes once the run has returned, a moment after its last report.
    EXPECT_TRUE(test::waitFor([&] { return !std::filesystem::exists(recordOf(r.home)); }, 10s))
        << "a completed run leaves no record";
    for (const auto& [key, count] : atKill) {
        EXPECT_EQ(chunks.requests(p.chunkPaths.at(key)), count) << key << " was fetched again";
    }
    EXPECT_NE(test::readFile(r.home / "stderr-1.log").find("Continuing the download of game0 1.0"),
              std::string::npos);
}

// A paused run comes back paused and a Resume continues it; a cancelled one, paused or not,
// is over for good: its record is gone, its resume-state file stays for a later download.
TEST(RunAfterRestart, PausedComesBackPausedAndCancelledStaysCancelled) {
    std::mt19937_64 rng(8);
    Restarts r;
    test::ChunkServer chunks;
    auto gate = std::make_shared<ReplyGate>(8);
    GateOpener opener{gate};
    const Product p = makeProduct(chunks, 0, rng, gate);
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        ASSERT_NE(test::httpPostJson(port, "/download", downloadBody(p)).find("Download started"), std::string::npos);
        ASSERT_TRUE(test::waitFor([&] { return r.recorded(p) >= 2; }, 20s));
        ASSERT_NE(test::httpPostJson(port, "/pause", "").find("paused"), std::string::npos);
        Restarts::kill(*bridge);
    }
    gate->release();
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(test::waitFor([&] { return progressHas(port, "\"productId\":\"game0\""); }, 10s));
        EXPECT_TRUE(progressHas(port, "\"isPaused\":true"));
        EXPECT_TRUE(progressHas(port, "\"isComplete\":false"));
        // Still paused after another restart.
        Restarts::kill(*bridge);
    }
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(test::waitFor([&] { return progressHas(port, "\"isPaused\":true"); }, 10s));
        const std::string reply = test::httpPostJson(port, "/cancel", "");
        EXPECT_NE(reply.find("{\"message\":\"Download cancelled\",\"status\":\"cancelled\"}"), std::string::npos)
            << reply;
        EXPECT_TRUE(test::waitFor([&] { return progressHas(port, "\"error\":\"download cancelled\""); }, 10s));
        EXPECT_FALSE(std::filesystem::exists(recordOf(r.home)));
        EXPECT_TRUE(std::filesystem::exists(r.resumeFile(p)));
        Restarts::kill(*bridge);
    }
    const size_t kept = r.recorded(p);
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(progressHas(port, "\"productId\":\"\"")) << "nothing was taken up";
        // A later download of the product continues from what the cancelled one fetched.
        const int before = chunks.totalRequests();
        ASSERT_NE(test::httpPostJson(port, "/download", downloadBody(p)).find("Download started"), std::string::npos);
        ASSERT_TRUE(test::waitFor([&] { return !std::filesystem::exists(r.resumeFile(p)); }, 60s));
        EXPECT_TRUE(r.identical(p));
        EXPECT_EQ(chunks.totalRequests() - before, static_cast<int>(p.chunkPaths.size() - kept));
    }
}

// Links the chunk service no longer honours end the taken-up run with the clear error.
TEST(RunAfterRestart, ExpiredLinksEndWithTheClearError) {
    std::mt19937_64 rng(9);
    Restarts r;
    test::ChunkServer chunks;
    auto gate = std::make_shared<ReplyGate>(8);
    GateOpener opener{gate};
    const Product p = makeProduct(chunks, 0, rng, gate);
    {
        auto [bridge, port] = r.start();
        ASSERT_NE(port, 0);
        ASSERT_NE(test::httpPostJson(port, "/download", downloadBody(p)).find("Download started"), std::string::npos);
        ASSERT_TRUE(test::waitFor([&] { return r.recorded(p) >= 2; }, 20s));
        Restarts::kill(*bridge);
    }
    gate->release();
    for (const auto& [key, path] : p.chunkPaths) {
        test::Route gone;
        gone.status = 410;
        gone.reason = "Gone";
        chunks.route(path, gone);
    }
    auto [bridge, port] = r.start();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(test::waitFor(
        [&] {
            return progressHas(port,
                               "\"error\":\"the store's links have expired; open the store page to continue\"");
        },
        20s));
    EXPECT_TRUE(progressHas(port, "\"productId\":\"game0\""));
    EXPECT_TRUE(test::waitFor([&] { return !std::filesystem::exists(recordOf(r.home)); }, 10s));
    EXPECT_TRUE(std::filesystem::exists(r.resumeFile(p)));
}

}  // namespace
}  // namespace tolvane
