#include "app/app.h"

#include <gtest/gtest.h>

#include "download/chunk_server.h"
#include "server/test_client.h"
#include "fakes.h"
#include "http_probe.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::waitFor;

bool healthy(int port) {
    return test::httpGet(port, "/health").find("\"status\":\"healthy\"") != std::string::npos;
}

// The real server, except that chosen starts fail before anything is started.
class Refusing final : public BridgeService {
public:
    explicit Refusing(std::shared_ptr<BridgeService> real) : real_(std::move(real)) {}
    Status Start(int) override { return makeError("refused by test"); }
    void Stop() override { real_->Stop(); }

private:
    std::shared_ptr<BridgeService> real_;
};

// Builds real servers; the starts whose numbers (1-based) are listed are refused.
struct Factory {
    std::vector<int> refuse;
    std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
    ServerFactory make() {
        return [refuse = refuse, built = built](std::shared_ptr<Downloader> d,
                                                std::shared_ptr<ProgressRelay> relay) -> std::shared_ptr<BridgeService> {
            auto real = realServerFactory()(std::move(d), std::move(relay));
            const int n = ++*built;
            if (std::find(refuse.begin(), refuse.end(), n) != refuse.end()) return std::make_shared<Refusing>(real);
            return real;
        };
    }
};

// Controllers live on the heap: std::mutex never tells ThreadSanitizer it is gone, so a
// lock at a reused stack address would pair with another test's locks in its lock graph.

struct Env {
    // The server reads these at each start; keep it in plain HTTP in a sandbox.
    TempDir dir;
    test::ScopedEnv appdata{"APPDATA", (dir / "appdata").string().c_str()};
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string().c_str()};
    test::ScopedEnv cert{"BRIDGE_TLS_CERT", nullptr};
    test::ScopedEnv key{"BRIDGE_TLS_KEY", nullptr};
    std::string folder(const char* name) const { return (dir / name).string(); }
};

TEST(App, StartsAndStopsTheRealServer) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    auto owned = std::make_unique<App>(env.folder("first"), port);
    App& app = *owned;

    ASSERT_FALSE(app.startServer());
    EXPECT_TRUE(app.isRunning());
    EXPECT_TRUE(log.contains("Bridge server started on port " + std::to_string(port)));
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));
    EXPECT_EQ(app.downloader()->downloadPath(), env.folder("first"));

    const auto server = app.server();
    const auto downloader = app.downloader();
    const auto again = app.startServer();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "server already running");
    EXPECT_EQ(app.server(), server);
    EXPECT_EQ(app.downloader(), downloader);

    app.stopServer();
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(app.server(), nullptr);
    EXPECT_EQ(app.downloader(), downloader);  // kept: a running download is not cancelled
    EXPECT_EQ(log.count("Bridge server stopped"), 1u);
    EXPECT_FALSE(healthy(port));

    app.stopServer();  // while stopped: nothing, not even a line
    EXPECT_EQ(log.count("Bridge server stopped"), 1u);

    ASSERT_FALSE(app.startServer());  // every start builds a fresh engine
    EXPECT_NE(app.downloader(), downloader);
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));
    app.onExit();
    EXPECT_FALSE(healthy(port));
    const auto lines = log.lines();
    const auto exitAt = std::find(lines.begin(), lines.end(), "System tray onExit() called - cleaning up...");
    ASSERT_NE(exitAt, lines.end());
    EXPECT_NE(std::find(exitAt, lines.end(), "Bridge server stopped"), lines.end());
    EXPECT_EQ(lines.back(), "Tolvane Bridge exited");
}

TEST(App, FolderChangeWhileStoppedWaitsForTheNextStart) {
    Env env;
    LogCapture log;
    auto owned = std::make_unique<App>(env.folder("first"), test::freePort());
    App& app = *owned;
    (void)app.setDownloadPath(env.folder("second"));
    EXPECT_EQ(app.downloadPath(), env.folder("second"));
    EXPECT_EQ(app.server(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    ASSERT_FALSE(app.startServer());
    EXPECT_EQ(app.downloader()->downloadPath(), env.folder("second"));
    app.stopServer();
}

TEST(App, FolderChangeWhileRunningRestartsWithANewEngine) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    auto owned = std::make_unique<App>(env.folder("first"), port);
    App& app = *owned;
    ASSERT_FALSE(app.startServer());
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));
    const auto oldServer = app.server();
    const auto oldEngine = app.downloader();

    (void)app.setDownloadPath(env.folder("second"));
    EXPECT_TRUE(log.contains("Restarting server with new download path..."));
    EXPECT_TRUE(log.contains("Server restarted successfully with new download path: " + env.folder("second")));
    EXPECT_TRUE(app.isRunning());
    EXPECT_NE(app.server(), oldServer);
    EXPECT_NE(app.downloader(), oldEngine);
    EXPECT_EQ(app.downloader()->downloadPath(), env.folder("second"));
    EXPECT_TRUE(waitFor([&] { return healthy(port); }));  // the new server has the port
    app.stopServer();
    EXPECT_FALSE(healthy(port));
}

TEST(App, FailedRestartGoesBackToThePreviousFolder) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    Factory factory{{2}};
    auto owned = std::make_unique<App>(env.folder("first"), port, factory.make());
    App& app = *owned;
    ASSERT_FALSE(app.startServer());
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));

    (void)app.setDownloadPath(env.folder("second"));
    EXPECT_TRUE(log.contains("Failed to restart server with new path: refused by test"));
    EXPECT_FALSE(log.contains("Server restarted successfully"));
    EXPECT_FALSE(log.contains("Failed to start server after reverting path"));
    EXPECT_EQ(app.downloadPath(), env.folder("first"));
    EXPECT_EQ(app.downloader()->downloadPath(), env.folder("first"));
    EXPECT_EQ(factory.built->load(), 3);
    EXPECT_TRUE(app.isRunning());
    EXPECT_TRUE(waitFor([&] { return healthy(port); }));  // served again, from the old folder
    app.stopServer();
    EXPECT_FALSE(healthy(port));
}

// When the return to the old folder fails too, nothing listens: the controller says so and
// counts as stopped, so a Start is accepted again.
TEST(App, FailedRevertIsLoggedAndLeavesTheControllerStopped) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    Factory factory{{2, 3}};
    auto owned = std::make_unique<App>(env.folder("first"), port, factory.make());
    App& app = *owned;
    ASSERT_FALSE(app.startServer());
    const auto err = app.setDownloadPath(env.folder("second"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "refused by test");
    EXPECT_TRUE(log.contains("Failed to restart server with new path: refused by test"));
    EXPECT_TRUE(log.contains("Failed to start server after reverting path: refused by test"));
    EXPECT_EQ(app.downloadPath(), env.folder("first"));
    EXPECT_FALSE(app.isRunning());
    EXPECT_NE(app.server(), nullptr);  // the last server made, though it never started
    EXPECT_FALSE(healthy(port));
    ASSERT_FALSE(app.startServer());
    EXPECT_TRUE(healthy(port));
    app.stopServer();
    EXPECT_FALSE(app.isRunning());
}

TEST(App, FailedStartStaysStoppedAndKeepsWhatItBuilt) {
    Env env;
    LogCapture log;
    Factory factory{{1}};
    auto owned = std::make_unique<App>(env.folder("first"), test::freePort(), factory.make());
    App& app = *owned;
    const auto err = app.startServer();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "refused by test");
    EXPECT_FALSE(app.isRunning());
    EXPECT_NE(app.server(), nullptr);
    EXPECT_NE(app.downloader(), nullptr);
    EXPECT_FALSE(log.contains("Bridge server started"));
    ASSERT_FALSE(app.startServer());  // the next click can still start it
    EXPECT_TRUE(app.isRunning());
    app.stopServer();
}

TEST(App, PortInUseIsAFailedStart) {
    Env env;
    LogCapture log;
    test::ChunkServer other;  // any program listening on the port
    auto owned = std::make_unique<App>(env.folder("first"), other.port());
    App& app = *owned;
    const auto err = app.startServer();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("listen tcp 127.0.0.1:" + std::to_string(other.port()) + ": bind: ", 0), 0u)
        << err->message;
    EXPECT_FALSE(app.isRunning());
    EXPECT_FALSE(log.contains("Bridge server started"));
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string progressOf(int port) { return test::httpGet(port, "/progress"); }

std::string downloadRequest(const Manifest& manifest) {
    return "{\"token\":\"t\",\"manifest\":" + test::manifestJson(manifest) + "}";
}

// A run caught mid-way by every kind of restart stays the run the page sees: progress,
// pause and resume go to it through the new server, a second request for the same product
// does not start another run on the same files, and a new folder waits for the next run.
TEST(App, RestartsDuringADownloadKeepTheRunningEngine) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    auto owned = std::make_unique<App>(env.folder("first"), port);
    App& app = *owned;

    test::ChunkServer chunks;
    std::string content;
    // Chunks of 1 MiB, which a worker takes one at a time (smaller ones go several at once).
    constexpr size_t kChunk = size_t(1) << 20;
    for (size_t i = 0; i < 12 * kChunk; ++i) content += static_cast<char>('a' + i * 7 % 26);
    Manifest manifest;
    manifest.ProductId = "game";
    manifest.Version = "1";
    manifest.Files = {test::serveChunkedFile(chunks, "data.bin", content, kChunk)};
    // The first four chunks wait at the gate, so every worker is busy and eight jobs wait.
    auto gate = std::make_shared<test::Gate>();
    // Whatever fails, the run must be able to end before the servers are torn down.
    struct Release {
        std::shared_ptr<test::Gate> gate;
        App& app;
        ~Release() {
            gate->open();
            if (auto engine = app.downloader()) engine->Resume();
        }
    } release{gate, app};
    for (int i = 0; i < 4; ++i) {
        test::Route held;
        held.body = content.substr(static_cast<size_t>(i) * kChunk, kChunk);
        held.beforeReply = [gate] { gate->wait(); };
        chunks.route("/data.bin/" + std::to_string(i), held);
    }

    ASSERT_FALSE(app.startServer());
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));
    ASSERT_TRUE(has(test::httpPostJson(port, "/download", downloadRequest(manifest)), "Download started"));
    ASSERT_TRUE(gate->waitForWaiters(4, std::chrono::seconds(10)));
    const auto engine = app.downloader();
    ASSERT_TRUE(has(test::httpPostJson(port, "/pause", ""), "paused"));

    app.stopServer();  // Stop/Start, as the menu and an HTTPS restart do
    ASSERT_FALSE(app.startServer());
    EXPECT_EQ(app.downloader(), engine);
    (void)app.setDownloadPath(env.folder("second"));
    EXPECT_EQ(app.downloader(), engine);
    ASSERT_TRUE(waitFor([&] { return healthy(port); }));
    // A page of the current server hears of the run started through an earlier one.
    test::WsTestClient page;
    ASSERT_EQ(page.connect(port), 101);
    ASSERT_TRUE(page.readType("connected"));
    const std::string seen = progressOf(port);
    EXPECT_TRUE(has(seen, "\"totalBytes\":12582912")) << seen;
    EXPECT_TRUE(has(seen, "\"isPaused\":true")) << seen;

    const std::string again = test::httpPostJson(port, "/download", downloadRequest(manifest));
    EXPECT_TRUE(has(again, " 409 ") || log.waitFor("Download error: download already in progress")) << again;

    gate->open();  // the chunks in hand finish; the paused workers take nothing more
    ASSERT_TRUE(waitFor([&] { return has(progressOf(port), "\"bytesDownloaded\":4194304,"); })) << progressOf(port);
    EXPECT_TRUE(has(test::httpPostJson(port, "/resume", ""), "resumed"));
    ASSERT_TRUE(waitFor([&] { return has(progressOf(port), "\"isComplete\":true"); })) << progressOf(port);
    int progressMessages = 0;
    for (;;) {
        const auto message = page.read(10s);
        ASSERT_TRUE(message) << "no end message on the current server's channel";
        ASSERT_FALSE(has(*message, "\"type\":\"error\""));
        if (has(*message, "\"type\":\"progress\"")) ++progressMessages;
        if (has(*message, "\"type\":\"complete\"")) break;
    }
    EXPECT_GT(progressMessages, 0);
    EXPECT_TRUE(has(progressOf(port), "\"bytesDownloaded\":12582912,"));
    EXPECT_EQ(test::readFile(env.dir / "first" / "data.bin"), content);  // the run kept its folder
    for (int i = 0; i < 12; ++i) EXPECT_EQ(chunks.requests("/data.bin/" + std::to_string(i)), 1) << i;

    // The next download goes to the folder chosen meanwhile.
    manifest.ProductId = "other";
    ASSERT_TRUE(waitFor([&] { return !engine->isDownloading(); }));
    ASSERT_TRUE(has(test::httpPostJson(port, "/download", downloadRequest(manifest)), "Download started"));
    EXPECT_TRUE(waitFor([&] { return test::readFile(env.dir / "second" / "data.bin") == content; }));
    app.stopServer();
    // An idle engine is replaced at the next start, as before.
    ASSERT_TRUE(waitFor([&] { return !engine->isDownloading(); }));
    ASSERT_FALSE(app.startServer());
    EXPECT_NE(app.downloader(), engine);
    app.stopServer();
}

}  // namespace
}  // namespace tolvane
