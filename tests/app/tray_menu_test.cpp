#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#include "app/signal_watcher.h"
#include "app/tray_icon.h"
#include "download/chunk_server.h"
#include "fakes.h"

namespace tolvane {
namespace {

using test::FakeTray;
using test::Gate;
using test::LogCapture;
using test::ServerJournal;
using test::waitFor;

constexpr const char* kRunning = "Status: Running on port 9000";

// The menu on a scripted tray, over a controller whose servers are fakes.
struct MenuFixture {
    LogCapture log;
    std::shared_ptr<ServerJournal> journal = std::make_shared<ServerJournal>();
    FakeTray tray;
    std::unique_ptr<App> app;
    std::unique_ptr<TrayMenu> menu;

    std::mutex mu;
    std::vector<std::string> dialogs;  // what the user saw, in order
    std::function<Status(std::string&)> picker = [](std::string&) { return Status{}; };
    std::function<Status()> https = [] { return Status{}; };
    std::function<Status(const std::string&)> openFolder = [](const std::string&) { return Status{}; };

    MenuFixture() : app(std::make_unique<App>("/downloads/first", 9000, test::fakeServerFactory(journal))) {}

    void start(TrayMenu::Signals signals = TrayMenu::Signals::ignore) {
        MenuActions actions;
        actions.trayIcon = trayIcon;
        actions.showFolderPicker = [this](std::string& folder) { return picker(folder); };
        actions.showUserAlert = [this](const std::string& t, const std::string& m) { saw("alert " + t + ": " + m); };
        actions.showUserNotification = [this](const std::string& t, const std::string& m) {
            saw("notification " + t + ": " + m);
        };
        actions.runEnded = [this](const RunEnd& e) {
            saw("ended " + e.productId + " " + e.version + (e.complete ? " in " + e.folder : " with " + e.cause));
        };
        actions.enableHTTPS = [this] { return https(); };
        actions.saveMaxSpeed = [this](std::int64_t bytesPerSecond) {
            saw("save speed " + std::to_string(bytesPerSecond));
            return Status{};
        };
        actions.openFolder = [this](const std::string& folder) {
            saw("open " + folder);
            return openFolder(folder);
        };
        menu = std::make_unique<TrayMenu>(tray, *app, std::move(actions), signals);
        menu->onReady();
    }
    void saw(std::string what) {
        std::lock_guard lock(mu);
        dialogs.push_back(std::move(what));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return dialogs;
    }
    bool startEnabled() { return tray.entry("Start Server").enabled; }
    bool stopEnabled() { return tray.entry("Stop Server").enabled; }
    void waitRunning() {
        ASSERT_TRUE(waitFor([&] { return tray.status() == kRunning; }));
        // The status title changes before the Stop item is enabled.
        ASSERT_TRUE(waitFor([&] { return tray.entry("Stop Server").enabled; }));
        ASSERT_TRUE(waitFor([&] { return tray.clicks().receiverWaiting(); }));
    }
    ~MenuFixture() {
        if (menu) tray.quit();
    }
};

TEST(TrayMenu, ReadyBuildsTheMenuAndStartsTheServer) {
    MenuFixture f;
    f.start();
    f.waitRunning();

    const std::vector<std::string> order = {
        "System tray onReady() called - tray should be initializing...",
        "Loading tray icon bytes...",
        "Loaded tray icon (" + std::to_string(trayIcon().size()) + " bytes)",
        "Setting system tray icon...",
        "Setting system tray tooltip...",
        "System tray icon set successfully",
        "Creating system tray menu items...",
        "System tray menu items created successfully",
        "Starting server automatically...",
        "Setting up menu click handlers...",
        "Setting up OS signal handlers...",
        "System tray initialization complete - should be visible now",
    };
    std::vector<std::string> lines = f.log.lines();
    std::erase_if(lines, [&](const std::string& l) { return std::find(order.begin(), order.end(), l) == order.end(); });
    EXPECT_EQ(lines, order);
    EXPECT_TRUE(f.log.contains("Bridge server started on port 9000"));
    EXPECT_TRUE(f.log.contains("Server started successfully, updating tray status"));

    EXPECT_EQ(f.tray.icon(), trayIcon());
    EXPECT_EQ(f.tray.tooltip(), "Tolvane Download Bridge");
    struct Row {
        bool separator;
        std::string title, tooltip;
        bool enabled;
    };
    const std::vector<Row> expected = {
        {false, kRunning, "Server status", false},
        {true, "", "", false},
        {false, "Start Server", "Start the bridge server", false},
        {false, "Stop Server", "Stop the bridge server", true},
        {true, "", "", false},
        {false, "Change Download Path...", "Select a different download directory", true},
        {false, "Open Download Folder", "Show the download folder in the file manager", true},
        {false, "Cancel Download", "Stop the current download; it does not continue by itself", false},
        {false, "Download Speed", "Limit the bandwidth downloads may take", true},
        {false, "Unlimited", "Download as fast as the line allows", true},
        {false, "1 MB/s", "Keep all downloads together to 1 MB/s", true},
        {false, "5 MB/s", "Keep all downloads together to 5 MB/s", true},
        {false, "20 MB/s", "Keep all downloads together to 20 MB/s", true},
        {true, "", "", false},
        {false, "Enable HTTPS (recommended)", "Generate a trusted localhost certificate and enable HTTPS", true},
        {true, "", "", false},
        {false, "Quit", "Quit the application", true},
    };
    const auto menu = f.tray.menu();
    ASSERT_EQ(menu.size(), expected.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].separator, expected[i].separator) << i;
        EXPECT_EQ(menu[i].title, expected[i].title) << i;
        EXPECT_EQ(menu[i].tooltip, expected[i].tooltip) << i;
        if (!menu[i].separator) {
            EXPECT_EQ(menu[i].enabled, expected[i].enabled) << i;
        }
    }
}

TEST(TrayMenu, DownloadSpeedSubmenuSetsTheSharedLimitChecksItAndKeepsIt) {
    MenuFixture f;
    f.app->limiter()->setLimit(5'000'000);  // as the settings file or BRIDGE_MAX_SPEED left it
    f.start();
    f.waitRunning();
    const int submenu = f.tray.idOf("Download Speed");
    EXPECT_TRUE(f.tray.entry("Download Speed").submenu);
    const std::vector<std::pair<std::string, std::int64_t>> choices = {
        {"Unlimited", 0}, {"1 MB/s", 1'000'000}, {"5 MB/s", 5'000'000}, {"20 MB/s", 20'000'000}};
    const auto checked = [&] {
        std::vector<std::string> on;
        for (const auto& [title, value] : choices) {
            EXPECT_EQ(f.tray.entry(title).parent, submenu) << title;
            if (f.tray.entry(title).checked) on.push_back(title);
        }
        return on;
    };
    EXPECT_EQ(checked(), std::vector<std::string>{"5 MB/s"});

    std::vector<std::string> saved;
    for (const auto& [title, value] : {choices[2], choices[1], choices[3], choices[0]}) {
        ASSERT_TRUE(f.tray.clickWhenIdle(title));
        ASSERT_TRUE(waitFor([&] { return f.seen().size() == saved.size() + 1; })) << title;
        saved.push_back("save speed " + std::to_string(value));
        EXPECT_EQ(f.seen(), saved);
        EXPECT_EQ(f.app->limiter()->limit(), value);
        EXPECT_EQ(checked(), std::vector<std::string>{title});
    }
}

TEST(TrayMenu, StopStartAndAFailedStartMoveTitlesAndStates) {
    MenuFixture f;
    f.start();
    f.waitRunning();

    ASSERT_TRUE(f.tray.clickWhenIdle("Stop Server"));
    ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Stopped"; }));
    EXPECT_TRUE(f.startEnabled());
    EXPECT_FALSE(f.stopEnabled());
    EXPECT_FALSE(f.tray.click("Stop Server"));  // disabled: no click reaches the handler

    {
        std::lock_guard lock(f.journal->mu);
        f.journal->failStarts = 1;
    }
    ASSERT_TRUE(f.tray.clickWhenIdle("Start Server"));
    ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Error"; }));
    EXPECT_TRUE(f.log.waitFor("Failed to start server: listen tcp 127.0.0.1:9000: refused by test"));
    EXPECT_TRUE(f.startEnabled());
    EXPECT_FALSE(f.stopEnabled());

    ASSERT_TRUE(f.tray.clickWhenIdle("Start Server"));
    f.waitRunning();
    EXPECT_FALSE(f.startEnabled());
    EXPECT_TRUE(f.stopEnabled());
    EXPECT_EQ(f.log.count("Start Server menu item clicked"), 2u);
    EXPECT_EQ(f.log.count("Stop Server menu item clicked"), 1u);
}

TEST(TrayMenu, AutoStartFailureShowsErrorAndLeavesStartClickable) {
    MenuFixture f;
    f.journal->failStarts = 1;
    f.start();
    ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Error"; }));
    EXPECT_TRUE(f.log.waitFor("Failed to start server: listen tcp"));
    EXPECT_TRUE(f.startEnabled());
    EXPECT_FALSE(f.stopEnabled());
    EXPECT_FALSE(f.app->isRunning());
}

TEST(TrayMenu, StartClickedWhileTheAutoStartRunsEndsInError) {
    MenuFixture f;
    f.journal->startGate = std::make_shared<Gate>();
    f.start();
    // The auto-start holds the controller; "Start Server" is still enabled on screen.
    ASSERT_TRUE(f.journal->startGate->waitForWaiters(1, std::chrono::seconds(10)));
    ASSERT_TRUE(f.tray.clickWhenIdle("Start Server"));
    ASSERT_TRUE(f.log.waitFor("Start Server menu item clicked"));
    f.journal->startGate->open();
    EXPECT_TRUE(f.log.waitFor("Failed to start server: server already running"));
    EXPECT_TRUE(f.log.waitFor("Server started successfully, updating tray status"));
    ASSERT_TRUE(waitFor([&] { return f.tray.clicks().receiverWaiting(); }));
    // Both tasks set the status title once the controller's lock is released, in no fixed
    // order, so either title may be the last one; the server runs either way.
    const std::string status = f.tray.status();
    EXPECT_TRUE(status == "Status: Error" || status == "Status: Running on port 9000") << status;
    EXPECT_TRUE(f.app->isRunning());
}

TEST(TrayMenu, FolderPickerOutcomes) {
    MenuFixture f;
    std::vector<std::pair<Status, std::string>> answers = {
        {makeError("exec: \"powershell\": executable file not found in $PATH"), ""},
        {std::nullopt, ""},
        {std::nullopt, "/downloads/second"},
    };
    std::atomic<std::size_t> next = 0;
    f.picker = [&](std::string& folder) {
        const auto& answer = answers[next++];
        folder = answer.second;
        return answer.first;
    };
    f.start();
    f.waitRunning();

    ASSERT_TRUE(f.tray.clickWhenIdle("Change Download Path..."));
    EXPECT_TRUE(f.log.waitFor(
        "Error showing folder picker: exec: \"powershell\": executable file not found in $PATH"));
    ASSERT_TRUE(f.tray.clickWhenIdle("Change Download Path..."));
    EXPECT_TRUE(f.log.waitFor("Folder picker canceled by user"));
    EXPECT_EQ(f.app->downloadPath(), "/downloads/first");

    ASSERT_TRUE(f.tray.clickWhenIdle("Change Download Path..."));
    EXPECT_TRUE(f.log.waitFor("Download path changed to: /downloads/second"));
    EXPECT_EQ(f.log.count("Change download path clicked - opening folder picker"), 3u);
    EXPECT_EQ(f.app->downloadPath(), "/downloads/second");
    EXPECT_EQ(f.journal->snapshot(), (std::vector<std::string>{"start 9000 /downloads/first", "stop /downloads/first",
                                                               "start 9000 /downloads/second"}));
    EXPECT_EQ(f.tray.status(), kRunning);  // a folder change leaves the menu alone
    EXPECT_FALSE(f.startEnabled());
}

TEST(TrayMenu, OpenDownloadFolderOpensTheCurrentFolder) {
    MenuFixture f;
    f.openFolder = [](const std::string& folder) -> Status {
        if (folder == "/downloads/second") return makeError("exec: \"xdg-open\": executable file not found in $PATH");
        return std::nullopt;
    };
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Open Download Folder"));
    ASSERT_TRUE(f.log.waitFor("Open download folder clicked: /downloads/first"));
    (void)f.app->setDownloadPath("/downloads/second");
    ASSERT_TRUE(f.tray.clickWhenIdle("Open Download Folder"));
    ASSERT_TRUE(f.log.waitFor(
        "Failed to open download folder: exec: \"xdg-open\": executable file not found in $PATH"));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{"open /downloads/first", "open /downloads/second"}));
}

// A download shows its share in the tooltip, changed only when the whole percent moves, and
// its end goes to the notices; then the tooltip is the usual one again. Reports of a run that
// come after its end, and any report once the menu has shut down, change nothing.
TEST(TrayMenu, DownloadsShowInTheTooltipAndTheirEndsAreTold) {
    MenuFixture f;
    f.start();
    f.waitRunning();
    ProgressRelay& relay = *f.app->relay();
    const auto report = [&](ProgressRelay::Run& run, double percent) {
        Progress p;
        p.Percent = percent;
        relay.progress(run, "game", p);
    };
    ProgressRelay::Run first;
    for (double percent : {0.0, 0.4, 1.0, 1.9, 45.2, 45.7, 100.0}) report(first, percent);
    relay.ended(first, RunEnd{"game", "1.2", "/downloads/first", true, {}});
    report(first, 99.0);  // a late tick

    ProgressRelay::Run second;
    report(second, 12.0);
    relay.ended(second, RunEnd{"game", "1.3", "/downloads/first", false,
                               "Failed to download data.bin: HTTP 404: 404 Not Found"});

    EXPECT_EQ(f.tray.tooltips(),
              (std::vector<std::string>{"Tolvane Download Bridge", "Tolvane Bridge: 0% of game",
                                        "Tolvane Bridge: 1% of game", "Tolvane Bridge: 45% of game",
                                        "Tolvane Bridge: 100% of game", "Tolvane Download Bridge",
                                        "Tolvane Bridge: 12% of game", "Tolvane Download Bridge"}));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{
                            "ended game 1.2 in /downloads/first",
                            "ended game 1.3 with Failed to download data.bin: HTTP 404: 404 Not Found"}));

    ASSERT_TRUE(f.menu->shutdown());
    ProgressRelay::Run third;
    report(third, 50.0);
    relay.ended(third, RunEnd{"game", "1.4", "/downloads/first", true, {}});
    EXPECT_EQ(f.tray.tooltips().size(), 8u);
    EXPECT_EQ(f.seen().size(), 2u);
}

// Cancel Download is there while a run exists: clicked while four transfers wait for their
// replies, it ends the run (the replies still held), with no "failed" notification.
TEST(TrayMenu, CancelDownloadEndsTheRunInProgress) {
    using namespace std::chrono_literals;
    MenuFixture f;
    f.start();
    f.waitRunning();
    EXPECT_FALSE(f.tray.entry("Cancel Download").enabled);

    test::ChunkServer chunks;
    auto gate = std::make_shared<Gate>();
    const std::string content(10 * 1000, 'x');
    Manifest m;
    m.ProductId = "game";
    m.Version = "1.2";
    m.Files.push_back(test::serveChunkedFile(chunks, "g.bin", content, 1000));
    for (int i = 0; i < 10; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.beforeReply = [gate] { gate->wait(); };
        chunks.route("/g.bin/" + std::to_string(i), r);
    }
    test::TempDir folder;
    auto engine = f.app->downloader();
    auto relay = f.app->relay();
    auto claim = engine->claimRun();
    ASSERT_TRUE(claim);
    auto run = std::async(std::launch::async, [&, claim = std::move(*claim)]() mutable {
        ProgressRelay::Run reported;
        RunSummary summary;
        RunOptions options;
        options.folder = folder.str();
        const auto err = engine->StartDownload(
            std::move(claim), m, "", [&](const Progress& p) { relay->progress(reported, "game", p); }, &summary,
            options);
        relay->ended(reported, RunEnd{"game", "1.2", summary.folder, !err, err ? summary.firstFailure : ""});
        return err;
    });
    ASSERT_TRUE(gate->waitForWaiters(4, 10s));
    ASSERT_TRUE(waitFor([&] { return f.tray.entry("Cancel Download").enabled; }));
    ASSERT_TRUE(f.tray.clickWhenIdle("Cancel Download"));
    const bool ended = run.wait_for(20s) == std::future_status::ready;
    gate->open();
    ASSERT_TRUE(ended);
    const auto err = run.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "download cancelled");
    EXPECT_TRUE(f.log.contains("Cancel Download menu item clicked"));
    EXPECT_TRUE(waitFor([&] { return !f.tray.entry("Cancel Download").enabled; }));
    EXPECT_TRUE(f.seen().empty());
}

TEST(TrayMenu, ClicksWhileTheHandlerIsBusyAreDropped) {
    MenuFixture f;
    Gate pickerOpen;
    f.picker = [&](std::string&) {
        pickerOpen.wait();
        return Status{};
    };
    f.start();
    f.waitRunning();

    ASSERT_TRUE(f.tray.clickWhenIdle("Change Download Path..."));
    ASSERT_TRUE(pickerOpen.waitForWaiters(1, std::chrono::seconds(10)));
    for (const char* title : {"Stop Server", "Quit", "Enable HTTPS (recommended)", "Change Download Path..."}) {
        EXPECT_FALSE(f.tray.click(title)) << title;
    }
    pickerOpen.open();
    EXPECT_TRUE(f.log.waitFor("Folder picker canceled by user"));

    // Dropped, not queued: nothing of the above happens later, and the menu reacts again.
    ASSERT_TRUE(f.tray.clickWhenIdle("Stop Server"));
    ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Stopped"; }));
    EXPECT_FALSE(f.tray.quitRequested());
    EXPECT_FALSE(f.log.contains("Enable HTTPS menu item clicked"));
    EXPECT_EQ(f.log.count("Change download path clicked - opening folder picker"), 1u);
}

// A restart that leaves nothing serving shows like any failed start, whichever command made
// it, and offers Start again; a folder change whose start fails but whose return to the old
// folder serves again leaves the menu as it was.
TEST(TrayMenu, FailedRestartsShowTheErrorStatus) {
    struct Case {
        const char* name;
        const char* click;
        int failStarts;
        std::string logLine;
        bool serving;
    };
    const std::vector<Case> cases = {
        {"https", "Enable HTTPS (recommended)", 1,
         "Failed to restart server after enabling HTTPS: listen tcp 127.0.0.1:9000: refused by test", false},
        {"folder and its revert", "Change Download Path...", 2,
         "Failed to start server after reverting path: listen tcp 127.0.0.1:9000: refused by test", false},
        {"folder only", "Change Download Path...", 1,
         "Failed to restart server with new path: listen tcp 127.0.0.1:9000: refused by test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuFixture f;
        f.picker = [](std::string& folder) {
            folder = "/downloads/second";
            return Status{};
        };
        f.start();
        f.waitRunning();
        {
            std::lock_guard lock(f.journal->mu);
            f.journal->failStarts = c.failStarts;
        }
        ASSERT_TRUE(f.tray.clickWhenIdle(c.click));
        ASSERT_TRUE(f.log.waitFor(c.logLine));
        if (c.serving) {
            ASSERT_TRUE(f.log.waitFor("Download path changed to: /downloads/second"));
            ASSERT_TRUE(waitFor([&] { return f.tray.clicks().receiverWaiting(); }));
            EXPECT_EQ(f.tray.status(), kRunning);
            EXPECT_TRUE(f.app->isRunning());
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Error"; }));
        ASSERT_TRUE(waitFor([&] { return f.startEnabled() && !f.stopEnabled(); }));
        EXPECT_FALSE(f.app->isRunning());
        // Start works again once the port is free.
        ASSERT_TRUE(f.tray.clickWhenIdle("Start Server"));
        f.waitRunning();
    }
}

TEST(TrayMenu, HttpsSuccessNotifiesAndRestartsARunningServer) {
    MenuFixture f;
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Enable HTTPS (recommended)"));
    EXPECT_TRUE(f.log.waitFor("Bridge server started on port 9000"));
    ASSERT_TRUE(waitFor([&] { return f.journal->snapshot().size() == 3; }));
    EXPECT_EQ(f.journal->snapshot(), (std::vector<std::string>{"start 9000 /downloads/first", "stop /downloads/first",
                                                               "start 9000 /downloads/first"}));
    EXPECT_TRUE(f.log.contains("Enable HTTPS menu item clicked"));
    EXPECT_TRUE(f.log.contains("Restarting server to enable HTTPS..."));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{
                            "notification HTTPS enabled: Tolvane Bridge now serves on https://127.0.0.1:9000"}));
    EXPECT_EQ(f.tray.status(), kRunning);
}

TEST(TrayMenu, HttpsWhileStoppedOnlyNotifies) {
    MenuFixture f;
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Stop Server"));
    ASSERT_TRUE(waitFor([&] { return f.tray.status() == "Status: Stopped"; }));
    ASSERT_TRUE(f.tray.clickWhenIdle("Enable HTTPS (recommended)"));
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 1; }));
    EXPECT_EQ(f.seen()[0], "notification HTTPS enabled: Tolvane Bridge now serves on https://127.0.0.1:9000");
    ASSERT_TRUE(f.menu->shutdown());
    EXPECT_FALSE(f.app->isRunning());
    EXPECT_FALSE(f.log.contains("Restarting server to enable HTTPS..."));
    EXPECT_EQ(f.journal->snapshot().size(), 2u);
}

TEST(TrayMenu, HttpsFailureAlertsWithTheErrorAndChangesNothing) {
    MenuFixture f;
    const std::string output = "mkcert not installed\n$ brew said: 'no' `really`";
    f.https = [&] { return Status{makeError(output)}; };
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Enable HTTPS (recommended)"));
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 1; }));
    EXPECT_EQ(f.seen()[0], "alert Enable HTTPS failed: " + output);
    EXPECT_TRUE(f.log.contains("Enable HTTPS failed: " + output));
    EXPECT_EQ(f.journal->snapshot().size(), 1u);
}

TEST(TrayMenu, TwoHttpsClicksRunTwoFlowsAtOnce) {
    MenuFixture f;
    Gate bothInside;
    f.https = [&] {
        bothInside.wait();
        return Status{};
    };
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Enable HTTPS (recommended)"));
    ASSERT_TRUE(f.tray.clickWhenIdle("Enable HTTPS (recommended)"));  // the click handler is free again
    ASSERT_TRUE(bothInside.waitForWaiters(2, std::chrono::seconds(10)));
    bothInside.open();
    ASSERT_TRUE(waitFor([&] { return f.seen().size() == 2; }));
    ASSERT_TRUE(f.menu->shutdown());
    // Each flow restarted the server; the controller's lock kept it one server at a time.
    EXPECT_TRUE(f.app->isRunning());
    int running = 0;
    for (const auto& e : f.journal->snapshot()) running += e.starts_with("start") ? 1 : -1;
    EXPECT_EQ(running, 1);
}

TEST(TrayMenu, QuitClickEndsTheLoopOnce) {
    MenuFixture f;
    f.start();
    f.waitRunning();
    ASSERT_TRUE(f.tray.clickWhenIdle("Quit"));
    ASSERT_TRUE(waitFor([&] { return f.tray.quitRequested(); }));
    EXPECT_TRUE(f.log.contains("Quit menu item clicked"));
    EXPECT_TRUE(f.menu->shutdown());
    EXPECT_FALSE(f.tray.click("Start Server"));
}

// The menu registers for signals before its auto-start runs and handles them only later:
// a signal in between is held for the handler instead of killing the process.
TEST(SignalWatcher, ASignalBeforeTheHandlerIsHeldAndHandedOver) {
    SignalWatcher watcher;
    ASSERT_EQ(std::raise(SIGTERM), 0);
    std::promise<std::string> got;
    watcher.watch([&](const std::string& name) { got.set_value(name); });
    auto name = got.get_future();
    ASSERT_EQ(name.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(name.get(), "terminated");
}

TEST(TrayMenu, InterruptSignalQuitsAndALaterQuitClickChangesNothing) {
    MenuFixture f;
    FakeTray& tray = f.tray;
    std::atomic<int> exits = 0;
    std::jthread loop([&] {
        tray.run([&] { f.start(TrayMenu::Signals::watch); },
                 [&] {
                     exits++;
                     f.app->onExit();
                 });
    });
    ASSERT_TRUE(f.log.waitFor("System tray initialization complete - should be visible now"));
    ASSERT_TRUE(waitFor([&] { return tray.status() == kRunning; }));
    ASSERT_EQ(std::raise(SIGINT), 0);
    loop.join();
    EXPECT_TRUE(f.log.contains("Received OS signal: interrupt, quitting system tray"));
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(f.log.contains("System tray onExit() called - cleaning up..."));
    EXPECT_TRUE(f.log.contains("Bridge server stopped"));
    EXPECT_TRUE(f.log.contains("Tolvane Bridge exited"));

    // The click handler still runs until shutdown; a Quit click now has no further effect.
    ASSERT_TRUE(tray.clickWhenIdle("Quit"));
    EXPECT_TRUE(f.log.waitFor("Quit menu item clicked"));
    EXPECT_EQ(exits.load(), 1);
    // A second signal is taken by the still-registered watcher instead of killing us.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(f.menu->shutdown());
    EXPECT_EQ(f.log.count("Received OS signal"), 1u);
}

}  // namespace
}  // namespace tolvane
