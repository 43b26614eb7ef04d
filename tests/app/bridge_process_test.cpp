// The built program as a user meets it: started with no arguments, configured by the
// environment, serving on loopback, and quitting cleanly on a signal or the menu's Quit.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "app/tray_icon.h"
#include "child_process.h"
#include "http_probe.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::freePort;
using test::httpGet;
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
    int port = freePort();
    std::string errPath = (home / "stderr.log").string();
    std::unique_ptr<ChildProcess> child;

    explicit Bridge(std::map<std::string, std::optional<std::string>> env) {
        env["BRIDGE_PORT"] = std::to_string(port);
        env["USERPROFILE"] = home.str();
        // Keep certificate discovery away from the developer's own folders.
        env["APPDATA"] = (home / "appdata").string();
        env["XDG_CONFIG_HOME"] = (home / "config").string();
        env["BRIDGE_TLS_CERT"] = std::nullopt;
        env["BRIDGE_TLS_KEY"] = std::nullopt;
        child = std::make_unique<ChildProcess>(
            ChildProcess::Options{{TOLVANE_BRIDGE_EXE}, std::move(env), "/dev/null", errPath, -1});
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

}  // namespace
}  // namespace tolvane
