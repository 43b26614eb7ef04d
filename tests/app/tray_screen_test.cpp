// On a Linux display the tray icon really appears: the program runs under Xvfb beside a
// classic tray host (trayer), and a screenshot must show the icon's grey pixels where
// there were none before. The screenshots stay in the build folder for people to see.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/tray_icon.h"
#include "child_process.h"
#include "http_probe.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using test::waitFor;

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Sanitizer builds of the program see GTK's internals race (for want of instrumentation)
// and keep caches until exit; the suppressions name only those libraries.
std::string withSuppressions(const char* variable, const std::string& file) {
    const char* given = std::getenv(variable);
    std::string options = given ? given : "";
    if (!options.empty()) options += " ";
    return options + "suppressions=" + file;
}

struct Region {
    int count = 0;
    int sumX = 0;
    int sumY = 0;
};

// Pixels of the icon's grey (red 230, green 229, blue 232 where opaque; the tray behind
// it is black, so only near-opaque pixels keep that colour) in the top strip.
Region greyPixels(const std::string& screenshot) {
    Region r;
    std::vector<std::uint8_t> png;
    const std::string bytes = test::readFile(screenshot);
    png.assign(bytes.begin(), bytes.end());
    RgbaImage image;
    if (failed(decodePNG(png, image))) return r;
    for (int y = 0; y < std::min(image.height, 40); ++y) {
        for (int x = 0; x < std::min(image.width, 200); ++x) {
            const std::uint8_t* p = &image.pixels[static_cast<std::size_t>(y * image.width + x) * 4];
            if (p[0] >= 215 && p[0] <= 240 && p[1] >= 214 && p[1] <= 239 && p[2] >= 217 && p[2] <= 242 &&
                std::abs(p[0] - p[1]) <= 4 && std::abs(p[2] - p[0]) <= 6) {
                r.count++;
                r.sumX += x;
                r.sumY += y;
            }
        }
    }
    return r;
}

class TrayScreen : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "trayer", "import", "xdotool"}) {
            if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        xvfb_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            {"Xvfb", "-displayfd", "3", "-screen", "0", "400x300x24", "-nolisten", "tcp"}, {}, "/dev/null",
            (dir_ / "xvfb.log").string(), fds[1]});
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) GTEST_SKIP() << "no X server could be started: " << test::readFile(dir_ / "xvfb.log");
        display_ = ":" + number;
        tray_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            {"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200", "--heighttype",
             "pixel", "--height", "32", "--transparent", "true", "--alpha", "0", "--tint", "0x000000", "--expand",
             "false"},
            {{"DISPLAY", display_}}, "/dev/null", (dir_ / "trayer.log").string(), -1});
    }

    bool run(std::vector<std::string> argv) {
        ChildProcess child({std::move(argv), {{"DISPLAY", display_}}, "/dev/null", "/dev/null", -1});
        const auto status = child.wait(20s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    bool screenshot(const std::string& path) { return run({"import", "-window", "root", path}); }

    TempDir dir_;
    std::string display_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> tray_;
};

TEST_F(TrayScreen, IconAppearsInTheTrayAndItsMenuQuits) {
    const std::string shots = TOLVANE_BUILD_DIR;
    const std::string before = shots + "/tray-screenshot-before.png";
    const std::string after = shots + "/tray-screenshot.png";
    const std::string menu = shots + "/tray-menu-screenshot.png";

    // The empty tray first: nothing of the icon's colour may be there yet.
    ASSERT_TRUE(waitFor([&] { return screenshot(before); }, 10s));
    std::this_thread::sleep_for(500ms);  // trayer maps its window
    ASSERT_TRUE(screenshot(before));
    EXPECT_EQ(greyPixels(before).count, 0);

    TempDir home;
    const std::string errPath = (home / "stderr.log").string();
    ChildProcess bridge({{TOLVANE_BRIDGE_EXE},
                         {{"DISPLAY", display_},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"BRIDGE_PORT", std::to_string(test::freePort())},
                          {"USERPROFILE", home.str()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"APPDATA", (home / "appdata").string()},
                          {"TSAN_OPTIONS", withSuppressions("TSAN_OPTIONS", TOLVANE_GTK_SUPPRESSIONS "/tsan-gtk.supp")},
                          {"LSAN_OPTIONS", withSuppressions("LSAN_OPTIONS", TOLVANE_GTK_SUPPRESSIONS "/lsan-gtk.supp")}},
                         "/dev/null",
                         errPath,
                         -1});
    ASSERT_TRUE(bridge.started());

    Region icon;
    const bool shown = waitFor(
        [&] {
            icon = screenshot(after) ? greyPixels(after) : Region{};
            return icon.count >= 30;
        },
        20s);
    ASSERT_TRUE(shown) << "icon pixels: " << icon.count << "\n" << test::readFile(errPath);

    // A click opens the menu; the last item is Quit.
    const int x = icon.sumX / icon.count;
    const int y = icon.sumY / icon.count;
    ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(screenshot(menu));
    ASSERT_TRUE(run({"xdotool", "key", "Up"}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(run({"xdotool", "key", "Return"}));

    const auto status = bridge.wait(20s);
    ASSERT_TRUE(status.has_value()) << test::readFile(errPath);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string log = test::readFile(errPath);
    EXPECT_NE(log.find("Quit menu item clicked"), std::string::npos) << log;
    EXPECT_NE(log.find("Tolvane Bridge exited"), std::string::npos) << log;
    EXPECT_NE(log.find("System tray has exited"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane
