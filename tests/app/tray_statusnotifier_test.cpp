// The real program on a desktop whose panel shows status notifier items, played by a host on
// a private session bus: it reads the icon, the tooltip and the menu as a panel would and
// clicks every command through D-Bus. No display is set: the bus alone decides.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/tray_icon.h"
#include "dbus_panel.h"
#include "http_probe.h"
#include "support/fixtures.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::MenuNode;
using test::Panel;
using test::TempDir;

// Stand-ins for the desktop programs the menu commands start, on a PATH of their own: the
// folder picker answers `folder`, everything else only succeeds.
void installDesktopFakes(const TempDir& bin, const std::string& folder) {
    const std::string zenity = "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --directory ] && echo '" + folder +
                               "'; done\nexit 0\n";
    test::writeFile(bin / "zenity", zenity);
    test::writeFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    test::writeFile(bin / "notify-send", "#!/bin/sh\nexit 0\n");
    for (const char* name : {"zenity", "xdg-open", "notify-send"}) ::chmod((bin / name).c_str(), 0755);
}

struct BridgeOnBus {
    TempDir home;
    TempDir bin;
    int port = test::freePort();
    std::string errPath = (home / "stderr.log").string();
    std::unique_ptr<ChildProcess> child;

    explicit BridgeOnBus(const std::string& address) {
        installDesktopFakes(bin, (home / "chosen").string());
        child = std::make_unique<ChildProcess>(ChildProcess::Options{
            {TOLVANE_BRIDGE_EXE},
            {{"DBUS_SESSION_BUS_ADDRESS", address},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"PATH", bin.str()},
             {"BRIDGE_PORT", std::to_string(port)},
             {"USERPROFILE", home.str()},
             {"HOME", home.str()},
             {"APPDATA", (home / "appdata").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"BRIDGE_TLS_CERT", std::nullopt},
             {"BRIDGE_TLS_KEY", std::nullopt}},
            "/dev/null",
            errPath,
            -1});
    }
    std::string err() const { return test::readFile(errPath); }
    int count(const std::string& line) const {
        const std::string log = err();
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
};

// Titles (separators as "-") and enabled states of the top level, in order.
std::vector<std::string> describe(const MenuNode& menu) {
    std::vector<std::string> out;
    for (const auto& c : menu.children) {
        out.push_back(c.separator() ? "-" : c.label() + (c.enabled() ? "" : " (disabled)"));
    }
    return out;
}

// Every entry of `wanted` appears in `items`, in that order (other entries may sit between).
bool inOrder(const std::vector<std::string>& items, const std::vector<std::string>& wanted) {
    auto it = items.begin();
    for (const auto& w : wanted) {
        it = std::find(it, items.end(), w);
        if (it == items.end()) return false;
        ++it;
    }
    return true;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += "[" + s + "] ";
    return out;
}

class StatusNotifierBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    }

    // Clicks `title` until the program logs `line` once more: a click while the handler is
    // still busy with the previous one is dropped by design, and then nothing is logged.
    void clickUntilLogged(Panel& panel, BridgeOnBus& bridge, const std::string& title, const std::string& line) {
        const int before = bridge.count(line);
        for (int attempt = 0; attempt < 5; ++attempt) {
            const MenuNode menu = panel.menu();
            const MenuNode* item = menu.find(title);
            ASSERT_NE(item, nullptr) << title << " is not in the menu";
            ASSERT_TRUE(panel.click(item->id)) << title;
            if (panel.pumpUntil([&] { return bridge.count(line) > before; }, 3s)) return;
        }
        FAIL() << "no \"" << line << "\" after clicks on " << title << "\n" << bridge.err();
    }

    test::PrivateSessionBus bus_;
};

TEST_F(StatusNotifierBridge, PanelShowsIconTooltipAndMenuAndEveryCommandWorks) {
    Panel panel(bus_.address);
    ASSERT_TRUE(panel.ok());
    BridgeOnBus bridge(bus_.address);
    ASSERT_TRUE(bridge.child->started());
    ASSERT_TRUE(panel.pumpUntil([&] { return !panel.registered.empty(); })) << bridge.err();
    EXPECT_NE(panel.item().find(std::to_string(bridge.child->pid())), std::string::npos) << panel.item();
    EXPECT_NE(bridge.err().find("Tray: status notifier item on the session bus"), std::string::npos) << bridge.err();

    // The menu once the automatic start is through.
    const std::string running = "Status: Running on port " + std::to_string(bridge.port) + " (disabled)";
    const std::vector<std::string> whenRunning = {
        running, "-", "Start Server (disabled)", "Stop Server", "-", "Change Download Path...", "-",
        "Enable HTTPS (recommended)", "-", "Quit"};
    ASSERT_TRUE(panel.pumpUntil([&] { return inOrder(describe(panel.menu()), whenRunning); }))
        << joined(describe(panel.menu())) << "\n" << bridge.err();
    EXPECT_TRUE(panel.pumpUntil([&] { return panel.signals["LayoutUpdated"] > 0 && panel.signals["NewIcon"] > 0; }));

    EXPECT_EQ(panel.tooltip(), "Tolvane Download Bridge");
    EXPECT_EQ(panel.stringProperty("Status"), "Active");
    EXPECT_EQ(panel.stringProperty("Menu", "o"), "/MenuBar");

    // The icon: the built-in picture pixel for pixel at its own size, the others scaled.
    RgbaImage builtin;
    std::vector<std::uint8_t> png;
    ASSERT_FALSE(failed(readBuiltinIcon(png)));
    ASSERT_FALSE(failed(decodePNG(png, builtin)));
    const auto pixmaps = panel.icon();
    std::vector<int> sizes;
    for (const auto& p : pixmaps) {
        sizes.push_back(p.width);
        EXPECT_EQ(p.width, p.height);
        ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(p.width * p.height * 4));
        // Scaled, the symbol still shows, and at sizes above the picture's own its grey stays pure.
        int shown = 0;
        int grey = 0;
        for (std::size_t i = 0; i < p.argb.size(); i += 4) {
            if (p.argb[i] >= 64) ++shown;
            if (p.argb[i] == 255 && p.argb[i + 1] == 230 && p.argb[i + 2] == 229 && p.argb[i + 3] == 232) ++grey;
        }
        EXPECT_GE(shown, p.width) << p.width << "x" << p.height;
        if (p.width >= builtin.width) {
            EXPECT_GT(grey, 0) << p.width << "x" << p.height;
        }
        if (p.width != builtin.width) continue;
        for (std::size_t px = 0; px < p.argb.size() / 4; ++px) {
            const std::uint8_t* rgba = &builtin.pixels[px * 4];
            const std::uint8_t* argb = &p.argb[px * 4];
            ASSERT_EQ(argb[0], rgba[3]) << "alpha of pixel " << px;
            if (rgba[3] == 0) continue;
            ASSERT_EQ(argb[1], rgba[0]) << "red of pixel " << px;
            ASSERT_EQ(argb[2], rgba[1]) << "green of pixel " << px;
            ASSERT_EQ(argb[3], rgba[2]) << "blue of pixel " << px;
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48}));

    // Stop and Start through clicks, each change announced to the panel.
    const int updates = panel.signals["ItemsPropertiesUpdated"];
    clickUntilLogged(panel, bridge, "Stop Server", "Stop Server menu item clicked");
    EXPECT_TRUE(panel.pumpUntil([&] { return panel.signals["ItemsPropertiesUpdated"] > updates; }));
    const std::vector<std::string> whenStopped = {"Status: Stopped (disabled)", "-", "Start Server",
                                                  "Stop Server (disabled)"};
    ASSERT_TRUE(panel.pumpUntil([&] { return inOrder(describe(panel.menu()), whenStopped); }))
        << joined(describe(panel.menu()));
    clickUntilLogged(panel, bridge, "Start Server", "Start Server menu item clicked");
    ASSERT_TRUE(panel.pumpUntil([&] { return inOrder(describe(panel.menu()), whenRunning); }))
        << joined(describe(panel.menu()));

    // The folder picker answers with a folder; HTTPS fails for want of mkcert, as it should here.
    clickUntilLogged(panel, bridge, "Change Download Path...", "Change download path clicked - opening folder picker");
    ASSERT_TRUE(panel.pumpUntil([&] { return bridge.count("Download path changed to: " + (bridge.home / "chosen").string()) == 1; }))
        << bridge.err();
    clickUntilLogged(panel, bridge, "Enable HTTPS (recommended)", "Enable HTTPS menu item clicked");
    ASSERT_TRUE(panel.pumpUntil([&] { return bridge.count("Enable HTTPS failed: mkcert not installed") == 1; }))
        << bridge.err();

    // A panel restarted: the new watcher hears of the item again.
    const std::string item = panel.item();
    ASSERT_TRUE(panel.dropWatcherName());
    ASSERT_TRUE(panel.takeWatcherName());
    ASSERT_TRUE(panel.pumpUntil([&] { return panel.registered.size() == 2; })) << bridge.err();
    EXPECT_EQ(panel.registered[1], item);

    // Quit ends the program with status 0, and the item leaves the panel.
    clickUntilLogged(panel, bridge, "Quit", "Quit menu item clicked");
    ASSERT_TRUE(panel.pumpUntil(
        [&] { return std::find(panel.vanished.begin(), panel.vanished.end(), item) != panel.vanished.end(); }))
        << bridge.err();
    const auto status = bridge.child->wait(15s);
    ASSERT_TRUE(status.has_value()) << bridge.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge.err();
    EXPECT_NE(bridge.err().find("System tray has exited"), std::string::npos) << bridge.err();
}

// A session bus without a panel that shows such items, and no display: the stand-in, saying
// why, with the module that asked the bus unloaded again.
TEST_F(StatusNotifierBridge, WithoutAWatcherOrDisplayRunsHeadless) {
    BridgeOnBus bridge(bus_.address);
    ASSERT_TRUE(bridge.child->started());
    ASSERT_TRUE(test::waitFor(
        [&] { return bridge.count("No display found and no status notifier watcher on the session bus") == 1; }, 15s))
        << bridge.err();
    ASSERT_TRUE(test::waitFor([&] { return bridge.count("System tray initialization complete") == 1; }, 15s));
    const std::string maps = test::readFile("/proc/" + std::to_string(bridge.child->pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* library : {"tolvane-tray-", "libsystemd.so"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " stays mapped:\n" << maps;
    }
    bridge.child->signal(SIGTERM);
    const auto status = bridge.child->wait(15s);
    ASSERT_TRUE(status.has_value()) << bridge.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge.err();
    EXPECT_EQ(bridge.err().find("Tray: "), std::string::npos) << bridge.err();
}

// The module on its own, loaded into the test, with a menu the program does not have (yet):
// a submenu, check marks, a title with an underscore.
TEST_F(StatusNotifierBridge, ModuleShowsSubmenusAndCheckMarksAndHandsOverOnlyRealClicks) {
    using namespace platform;
    Panel panel(bus_.address);
    ASSERT_TRUE(panel.ok());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str());
    void* module = ::dlopen(TOLVANE_BUILD_DIR "/tolvane-tray-statusnotifier.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto create = reinterpret_cast<StatusNotifierCreate>(::dlsym(module, kStatusNotifierEntry));
    ASSERT_NE(create, nullptr);
    std::string why;
    std::unique_ptr<Tray> tray(create(kTrayModuleAbi, sizeof(Tray), &why));
    ASSERT_NE(tray, nullptr) << why;
    EXPECT_EQ(create(kTrayModuleAbi + 1, sizeof(Tray), &why), nullptr);

    TrayMenuItem status, unlimited, capped, quit;
    int speed = 0;
    std::promise<void> built;  // the handles above are the ready thread's until then
    std::future<void> handles = built.get_future();
    std::atomic<bool> exited = false;
    std::jthread loop([&] {
        tray->run(
            [&] {
                status = tray->addMenuItem("Status_Ready", "");
                status.disable();
                tray->addSeparator();
                speed = tray->addSubmenu("Download Speed", "").id();
                unlimited = tray->addMenuItem("Unlimited", "", speed);
                unlimited.check();
                capped = tray->addMenuItem("1 MB/s", "", speed);
                tray->addSeparator(speed);
                quit = tray->addMenuItem("Quit", "");
                built.set_value();
            },
            [&] { exited = true; });
    });
    ASSERT_TRUE(panel.pumpUntil([&] { return !panel.registered.empty(); }));
    ASSERT_TRUE(panel.pumpUntil([&] { return panel.menu().find("Quit") != nullptr; }));
    handles.wait();

    MenuNode menu = panel.menu();
    ASSERT_EQ(menu.children.size(), 4u) << joined(describe(menu));
    EXPECT_EQ(menu.children[0].label(), "Status__Ready");  // '_' alone would mark a mnemonic
    EXPECT_FALSE(menu.children[0].enabled());
    EXPECT_TRUE(menu.children[1].separator());
    const MenuNode& sub = menu.children[2];
    EXPECT_EQ(sub.label(), "Download Speed");
    EXPECT_EQ(sub.text.at("children-display"), "submenu");
    EXPECT_EQ(describe(sub), (std::vector<std::string>{"Unlimited", "1 MB/s", "-"}));
    ASSERT_EQ(sub.children.size(), 3u);
    EXPECT_EQ(sub.children[0].text.at("toggle-type"), "checkmark");
    EXPECT_EQ(sub.children[0].number.at("toggle-state"), 1);
    EXPECT_EQ(sub.children[1].text.count("toggle-type"), 0u);  // never checked: a plain item
    EXPECT_EQ(menu.children[3].label(), "Quit");

    // Moving the check: the panel hears of both items, and the old one keeps an empty box.
    const int updates = panel.signals["ItemsPropertiesUpdated"];
    capped.check();
    unlimited.uncheck();
    ASSERT_TRUE(panel.pumpUntil([&] {
        const MenuNode now = panel.menu();
        const MenuNode* was = now.find("Unlimited");
        return panel.signals["ItemsPropertiesUpdated"] > updates && was && was->number.at("toggle-state") == 0;
    }));
    menu = panel.menu();
    EXPECT_EQ(menu.find("Unlimited")->text.at("toggle-type"), "checkmark");
    EXPECT_EQ(menu.find("1 MB/s")->number.at("toggle-state"), 1);

    // The submenu's own entry and a disabled item are never handed over; a real click is.
    std::optional<int> got;
    std::jthread receiver([&] { got = tray->clicks().wait(); });
    ASSERT_TRUE(test::waitFor([&] { return tray->clicks().receiverWaiting(); }));
    EXPECT_TRUE(panel.click(speed));
    EXPECT_TRUE(panel.click(status.id()));
    EXPECT_FALSE(panel.click(999));
    EXPECT_TRUE(panel.click(capped.id()));
    receiver.join();
    EXPECT_EQ(got, capped.id());

    const std::string item = panel.item();
    tray->quit();
    ASSERT_TRUE(panel.pumpUntil(
        [&] { return std::find(panel.vanished.begin(), panel.vanished.end(), item) != panel.vanished.end(); }));
    loop.join();
    EXPECT_TRUE(exited);
    tray.reset();
    ::dlclose(module);
}

}  // namespace
}  // namespace tolvane
