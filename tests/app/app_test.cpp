#include "app/app.h"

#include <gtest/gtest.h>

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
        return [refuse = refuse, built = built](std::shared_ptr<Downloader> d) -> std::shared_ptr<BridgeService> {
            auto real = realServerFactory()(std::move(d));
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
    app.setDownloadPath(env.folder("second"));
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

    app.setDownloadPath(env.folder("second"));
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

    app.setDownloadPath(env.folder("second"));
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

TEST(App, FailedRevertIsLoggedAndTheStateStaysRunning) {
    Env env;
    LogCapture log;
    const int port = test::freePort();
    Factory factory{{2, 3}};
    auto owned = std::make_unique<App>(env.folder("first"), port, factory.make());
    App& app = *owned;
    ASSERT_FALSE(app.startServer());
    app.setDownloadPath(env.folder("second"));
    EXPECT_TRUE(log.contains("Failed to restart server with new path: refused by test"));
    EXPECT_TRUE(log.contains("Failed to start server after reverting path: refused by test"));
    EXPECT_EQ(app.downloadPath(), env.folder("first"));
    EXPECT_TRUE(app.isRunning());
    EXPECT_NE(app.server(), nullptr);  // the last server made, though it never started
    EXPECT_FALSE(healthy(port));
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

}  // namespace
}  // namespace tolvane
