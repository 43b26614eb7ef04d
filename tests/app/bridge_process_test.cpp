// The built program as a user meets it: started with no arguments, configured by the
// environment, serving on loopback, and quitting cleanly on a signal or the menu's Quit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "app/tray_icon.h"
#include "child_process.h"
#include "download/chunk_server.h"
#include "http_probe.h"
#include "support/fixtures.h"
#include "support/other_user.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::freePort;
using test::httpGet;
using test::httpPostJson;
using test::TempDir;
using test::waitFor;

std::vector<std::string> linesWithout(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "YYYY/MM/DD HH:MM:SS " prefix off, so lines compare as texts.
        if (line.size() > 20 && line[4] == '/' && line[13] == ':') line = line.substr(20);
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

bool hasInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto it = lines.begin();
    for (const auto& w : wanted) {
        it = std::find(it, lines.end(), w);
        if (it == lines.end()) return false;
    }
    return true;
}

struct Bridge {
    TempDir home;
    int port;
    std::string errPath = (home / "stderr.log").string();
    std::unique_ptr<ChildProcess> child;

    // `runner`: a command that runs the program, as another user for instance.
    explicit Bridge(std::map<std::string, std::optional<std::string>> env, std::string exe = TOLVANE_BRIDGE_EXE,
                    int onPort = freePort(), std::vector<std::string> runner = {})
        : port(onPort) {
        env["BRIDGE_PORT"] = std::to_string(port);
        env["USERPROFILE"] = home.str();
        // Keep certificate discovery away from the developer's own folders.
        env["APPDATA"] = (home / "appdata").string();
        env["XDG_CONFIG_HOME"] = (home / "config").string();
        env["BRIDGE_TLS_CERT"] = std::nullopt;
        env["BRIDGE_TLS_KEY"] = std::nullopt;
        runner.push_back(std::move(exe));
        child = std::make_unique<ChildProcess>(
            ChildProcess::Options{std::move(runner), std::move(env), "/dev/null", errPath, -1});
    }
    std::string err() const { return test::readFile(errPath); }
    bool serving() {
        return waitFor([&] { return httpGet(port, "/health").find("\"version\":\"1.2.27\"") != std::string::npos; },
                       15s);
    }
};

TEST(BridgeProcess, HeadlessServesAndQuitsWithStatusZeroOnEachSignal) {
    for (auto [sig, name] : {std::pair{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
        Bridge bridge({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        ASSERT_TRUE(bridge.child->started());
        ASSERT_TRUE(bridge.serving()) << bridge.err();
        EXPECT_NE(httpGet(bridge.port, "/health").find("HTTP/1.1 200"), std::string::npos);

        bridge.child->signal(sig);
        const auto status = bridge.child->wait(15s);
        ASSERT_TRUE(status.has_value()) << "still running after " << name;
        EXPECT_TRUE(WIFEXITED(*status)) << name;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << name;
        EXPECT_TRUE(httpGet(bridge.port, "/health").empty()) << "still serving after " << name;

        const auto lines = linesWithout(bridge.err());
        EXPECT_TRUE(hasInOrder(lines, {
                                          "Starting Tolvane Bridge...",
                                          "Download path: " + bridge.home.str() + "/Downloads/Tolvane",
                                          "Initializing system tray...",
                                          "System tray onReady() called - tray should be initializing...",
                                          "System tray initialization complete - should be visible now",
                                          "Received OS signal: " + std::string(name) + ", quitting system tray",
                                          "System tray onExit() called - cleaning up...",
                                          "Bridge server stopped",
                                          "Tolvane Bridge exited",
                                          "System tray has exited",
                                      }))
            << bridge.err();
        EXPECT_TRUE(hasInOrder(lines, {"Bridge server started on port " + std::to_string(bridge.port),
                                       "Server started successfully, updating tray status"}));
    }
}

const std::map<std::string, std::optional<std::string>> kHeadless = {{"DISPLAY", std::nullopt},
                                                                     {"WAYLAND_DISPLAY", std::nullopt}};

// A second program on the port of a running bridge says so through the notification
// dialog and leaves, instead of showing a second icon over a server that cannot bind.
TEST(BridgeProcess, SecondBridgeOnTheSamePortNotifiesAndExitsWithStatusZero) {
    Bridge first(kHeadless);
    ASSERT_TRUE(first.child->started());
    ASSERT_TRUE(first.serving()) << first.err();

    TempDir bin;
    const auto recorded = bin / "notify-send.args";
    test::writeFile(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                              recorded.string() + ".tmp' && mv '" + recorded.string() + ".tmp' '" +
                                              recorded.string() + "'\n");
    ::chmod((bin / "notify-send").c_str(), 0755);
    auto env = kHeadless;
    env["PATH"] = bin.str() + ":" + std::getenv("PATH");
    Bridge second(env, TOLVANE_BRIDGE_EXE, first.port);
    ASSERT_TRUE(second.child->started());
    const auto status = second.child->wait(15s);
    ASSERT_TRUE(status.has_value()) << second.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.err();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(recorded); }));
    const std::string args = test::readFile(recorded);
    EXPECT_NE(args.find("\nTolvane Bridge is already running\n"), std::string::npos) << args;
    EXPECT_EQ(second.err().find("Bridge server started"), std::string::npos) << second.err();
    EXPECT_NE(httpGet(first.port, "/health").find("\"healthy\""), std::string::npos);  // the first goes on
}

// Another program on the port: the start fails visibly, and the program stays for a retry.
TEST(BridgeProcess, PortHeldByAnotherProgramIsAFailedStart) {
    test::ChunkServer other;  // answers 404 to /health: not a bridge
    Bridge bridge(kHeadless, TOLVANE_BRIDGE_EXE, other.port());
    ASSERT_TRUE(bridge.child->started());
    const std::string failure = "Failed to start server: listen tcp 127.0.0.1:" + std::to_string(bridge.port) +
                                ": bind: Address already in use";
    ASSERT_TRUE(waitFor([&] { return bridge.err().find(failure) != std::string::npos; }, 15s)) << bridge.err();
    EXPECT_TRUE(bridge.child->running());
    bridge.child->signal(SIGTERM);
    const auto status = bridge.child->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge.err();
    const std::string err = bridge.err();
    EXPECT_EQ(err.find("Server started successfully"), std::string::npos) << err;
    EXPECT_EQ(err.find("Bridge server started on port"), std::string::npos) << err;
}

// Another user's bridge on the port, either way round: neither takes the other for itself
// and leaves quietly (it would hand the user's pages to the other user); the later start
// fails and says why, and the earlier bridge keeps serving its own user.
TEST(BridgeProcess, AnotherUsersBridgeOnThePortIsAFailedStartEitherWay) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to run a bridge as another user";
    const std::vector<std::string> asOther = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (bool otherFirst : {true, false}) {
        Bridge first(kHeadless, TOLVANE_BRIDGE_EXE, freePort(), otherFirst ? asOther : std::vector<std::string>{});
        ASSERT_TRUE(first.child->started());
        const std::string started = "Bridge server started on port " + std::to_string(first.port);
        ASSERT_TRUE(waitFor([&] { return first.err().find(started) != std::string::npos; }, 15s)) << first.err();

        Bridge second(kHeadless, TOLVANE_BRIDGE_EXE, first.port, otherFirst ? std::vector<std::string>{} : asOther);
        ASSERT_TRUE(second.child->started());
        const std::string failure = "Failed to start server: listen tcp 127.0.0.1:" + std::to_string(first.port) +
                                    ": bind: Address already in use (the port is held by another program or another "
                                    "user)";
        EXPECT_TRUE(waitFor([&] { return second.err().find(failure) != std::string::npos; }, 15s))
            << "other first: " << otherFirst << "\n" << second.err();
        EXPECT_TRUE(second.child->running()) << second.err();
        EXPECT_EQ(second.err().find("already running"), std::string::npos) << second.err();
        if (!otherFirst) {
            // Our bridge turned the other user's probe away, and serves us as before.
            EXPECT_NE(first.err().find("Refused a connection from another user's program"), std::string::npos)
                << first.err();
            EXPECT_NE(httpGet(first.port, "/health").find("\"healthy\""), std::string::npos);
        } else {
            EXPECT_TRUE(httpGet(first.port, "/health").empty());  // the other user's bridge serves us nothing
        }
    }
}

std::string mapsOf(const ChildProcess& child) {
    return test::readFile("/proc/" + std::to_string(child.pid()) + "/maps");
}

// An idle bridge stays small: the desktop tray and everything under it stay out of a
// headless process, and libcurl with its thirty-odd libraries waits for the first download,
// which then runs as usual.
TEST(BridgeProcess, IdleHeadlessMapsNoTrayNorLibcurlAndADownloadStillWorks) {
    Bridge bridge({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_TRUE(bridge.child->started());
    ASSERT_TRUE(bridge.serving()) << bridge.err();
    const std::string idle = mapsOf(*bridge.child);
    ASSERT_FALSE(idle.empty());
    for (const char* library :
         {"libgtk-3.so", "libgdk-3.so", "libayatana-appindicator3.so", "tolvane-tray-", "libcurl.so"}) {
        EXPECT_EQ(idle.find(library), std::string::npos) << library << " is mapped at idle:\n" << idle;
    }

    test::ChunkServer chunks;
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    const FileEntry file = test::serveChunkedFile(chunks, "payload.bin", content, 1000);
    Manifest manifest;
    manifest.ProductId = "p";
    manifest.Version = "1";
    manifest.Files = {file};
    const std::string reply =
        httpPostJson(bridge.port, "/download", "{\"token\":\"t\",\"manifest\":" + test::manifestJson(manifest) + "}");
    ASSERT_NE(reply.find("Download started successfully"), std::string::npos) << reply;

    const auto saved = bridge.home / "Downloads" / "Tolvane" / "payload.bin";
    EXPECT_TRUE(waitFor([&] { return test::readFile(saved) == content; }, 15s)) << bridge.err();
    EXPECT_EQ(bridge.err().find("Download error"), std::string::npos) << bridge.err();
    EXPECT_NE(mapsOf(*bridge.child).find("libcurl.so"), std::string::npos);
}

#ifdef TOLVANE_TRAY_MODULE
// A program whose tray module is missing (copied elsewhere without it, or a broken
// install) still serves on a display, says why there is no icon, and quits cleanly.
TEST(BridgeProcess, WithoutItsTrayModuleRunsHeadlessOnADisplay) {
    TempDir bin;
    const auto exe = bin / "tolvane-bridge";
    std::error_code ec;
    std::filesystem::create_hard_link(TOLVANE_BRIDGE_EXE, exe, ec);
    if (ec) std::filesystem::copy_file(TOLVANE_BRIDGE_EXE, exe, ec);
    ASSERT_FALSE(ec) << ec.message();

    // The display is never opened: the module that would open it is not there.
    Bridge bridge({{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}}, exe.string());
    ASSERT_TRUE(bridge.child->started());
    ASSERT_TRUE(bridge.serving()) << bridge.err();
    bridge.child->signal(SIGTERM);
    const auto status = bridge.child->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge.err();

    const std::string err = bridge.err();
    const std::string missing = "Cannot load the tray module: " + bin.str() + "/tolvane-tray-appindicator.so";
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    EXPECT_TRUE(hasInOrder(linesWithout(err), {"Initializing system tray...",
                                                "Running without a tray icon; send SIGINT or SIGTERM to quit",
                                                "Received OS signal: terminated, quitting system tray",
                                                "System tray has exited"}))
        << err;
}
#endif

}  // namespace
}  // namespace tolvane
