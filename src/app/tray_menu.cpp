#include "app/tray_menu.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "common/strings.h"

namespace tolvane {

namespace {
constexpr const char* kTooltip = "Tolvane Download Bridge";
}  // namespace

TrayMenu::TrayMenu(platform::Tray& tray, App& app, MenuActions actions, Signals signals)
    : tray_(tray), app_(app), actions_(std::move(actions)), signals_(signals) {}

TrayMenu::~TrayMenu() {
    shutdown();
    // Also the HTTPS tasks the click task starts until it ends.
    tasks_.joinAll();
}

void TrayMenu::onReady() {
    // Registered before the auto-start begins: a signal sent once the start has been
    // reported must quit cleanly, not kill the process with the default action.
    if (signals_ == Signals::watch) signalWatcher_ = std::make_unique<SignalWatcher>();
    log::line("System tray onReady() called - tray should be initializing...");
    log::line("Loading tray icon bytes...");
    std::vector<std::uint8_t> icon = actions_.trayIcon();
    log::printf("Loaded tray icon (%d bytes)", static_cast<int>(icon.size()));
    log::line("Setting system tray icon...");
    tray_.setIcon(std::move(icon));
    log::line("Setting system tray tooltip...");
    tray_.setTooltip(kTooltip);
    log::line("System tray icon set successfully");

    log::line("Creating system tray menu items...");
    status_ = tray_.addMenuItem("Status: Ready", "Server status");
    status_.disable();
    tray_.addSeparator();
    start_ = tray_.addMenuItem("Start Server", "Start the bridge server");
    stop_ = tray_.addMenuItem("Stop Server", "Stop the bridge server");
    stop_.disable();
    tray_.addSeparator();
    changePath_ = tray_.addMenuItem("Change Download Path...", "Select a different download directory");
    openFolder_ = tray_.addMenuItem("Open Download Folder", "Show the download folder in the file manager");
    cancel_ = tray_.addMenuItem("Cancel Download", "Stop the current download; it does not continue by itself");
    cancel_.disable();
    const int speed = tray_.addSubmenu("Download Speed", "Limit the bandwidth downloads may take").id();
    // MB as a line's speed is sold: 10^6 bytes.
    for (const auto& [title, bytesPerSecond] : {std::pair<const char*, std::int64_t>{"Unlimited", 0},
                                               {"1 MB/s", 1'000'000},
                                               {"5 MB/s", 5'000'000},
                                               {"20 MB/s", 20'000'000}}) {
        const std::string tooltip = bytesPerSecond == 0 ? std::string("Download as fast as the line allows")
                                                        : format("Keep all downloads together to %s", title);
        speedItems_.push_back({tray_.addMenuItem(title, tooltip, speed), bytesPerSecond});
    }
    showSpeedChoice();
    tray_.addSeparator();
    https_ = tray_.addMenuItem("Enable HTTPS (recommended)", "Generate a trusted localhost certificate and enable HTTPS");
    tray_.addSeparator();
    quit_ = tray_.addMenuItem("Quit", "Quit the application");
    log::line("System tray menu items created successfully");
    app_.relay()->setObserver({[this](const std::string& productId, const Progress& p) { showProgress(productId, p); },
                               [this](const RunEnd& end) { showEnd(end); }});

    log::line("Starting server automatically...");
    autoStart_.start([this] { autoStart(); });
    log::line("Setting up menu click handlers...");
    tasks_.start([this] { handleClicks(); });
    log::line("Setting up OS signal handlers...");
    if (signalWatcher_) {
        signalWatcher_->watch([this](const std::string& name) {
            log::printf("Received OS signal: %s, quitting system tray", name.c_str());
            tray_.quit();
        });
    }
    log::line("System tray initialization complete - should be visible now");
}

void TrayMenu::showRunning() {
    status_.setTitle(format("Status: Running on port %d", app_.port()));
    start_.disable();
    stop_.enable();
}

void TrayMenu::showStartFailed(bool stopped) {
    status_.setTitle("Status: Error");
    if (stopped) {
        start_.enable();
        stop_.disable();
    }
}

void TrayMenu::autoStart() {
    if (auto err = app_.startServer()) {
        log::printf("Failed to start server: %s", err->message.c_str());
        status_.setTitle("Status: Error");
        return;
    }
    log::line("Server started successfully, updating tray status");
    showRunning();
    showContinued();
}

void TrayMenu::showContinued() {
    const auto run = app_.takeContinuedRun();
    if (!run) return;
    const std::string name = run->productId + " " + run->version;
    {
        std::lock_guard lock(continuedMu_);
        continued_ = name;
    }
    cancel_.enable();
    tray_.setTooltip("Tolvane Bridge: continuing " + name);
    if (run->paused) {
        actions_.showUserNotification("Download continues", name + " is paused; resume it from the store page");
    } else {
        actions_.showUserNotification("Download continues", name + " continues where it stopped");
    }
}

void TrayMenu::handleClicks() {
    log::line("Menu click handler started, waiting for clicks");
    while (auto id = tray_.clicks().wait()) {
        if (*id == start_.id()) {
            onStartClicked();
        } else if (*id == stop_.id()) {
            onStopClicked();
        } else if (*id == changePath_.id()) {
            onChangePathClicked();
        } else if (*id == openFolder_.id()) {
            onOpenFolderClicked();
        } else if (*id == cancel_.id()) {
            onCancelClicked();
        } else if (*id == https_.id()) {
            log::line("Enable HTTPS menu item clicked");
            // Finished flows are joined here, so the list holds only the busy ones.
            tasks_.start([this] { runHTTPS(); });
        } else if (const auto speed = std::find_if(speedItems_.begin(), speedItems_.end(),
                                                   [&](const SpeedItem& s) { return s.item.id() == *id; });
                   speed != speedItems_.end()) {
            onSpeedClicked(static_cast<std::size_t>(speed - speedItems_.begin()));
        } else if (*id == quit_.id()) {
            log::line("Quit menu item clicked");
            tray_.quit();
            return;
        }
    }
}

void TrayMenu::onStartClicked() {
    log::line("Start Server menu item clicked");
    if (auto err = app_.startServer()) {
        log::printf("Failed to start server: %s", err->message.c_str());
        status_.setTitle("Status: Error");
        return;
    }
    showRunning();
    showContinued();
}

void TrayMenu::onStopClicked() {
    log::line("Stop Server menu item clicked");
    app_.stopServer();
    status_.setTitle("Status: Stopped");
    start_.enable();
    stop_.disable();
}

void TrayMenu::onChangePathClicked() {
    log::line("Change download path clicked - opening folder picker");
    std::string folder;
    if (auto err = actions_.showFolderPicker(folder)) {
        log::printf("Error showing folder picker: %s", err->message.c_str());
        return;
    }
    if (folder.empty()) {
        log::line("Folder picker canceled by user");
        return;
    }
    const bool stopped = app_.setDownloadPath(folder).has_value();
    log::printf("Download path changed to: %s", folder.c_str());
    if (stopped) showStartFailed(true);
}

void TrayMenu::onOpenFolderClicked() {
    const std::string folder = app_.downloadPath();
    log::printf("Open download folder clicked: %s", folder.c_str());
    if (auto err = actions_.openFolder(folder)) {
        log::printf("Failed to open download folder: %s", err->message.c_str());
    }
}

void TrayMenu::onCancelClicked() {
    log::line("Cancel Download menu item clicked");
    app_.cancelDownload();
    cancel_.disable();
}

void TrayMenu::onSpeedClicked(std::size_t choice) {
    const SpeedItem& chosen = speedItems_[choice];
    const std::string what = chosen.bytesPerSecond == 0
                                 ? std::string("unlimited")
                                 : format("%lld bytes per second", static_cast<long long>(chosen.bytesPerSecond));
    log::printf("Download speed clicked: %s", what.c_str());
    // Running transfers take the new limit at their next read.
    app_.limiter()->setLimit(chosen.bytesPerSecond);
    showSpeedChoice();
    if (auto err = actions_.saveMaxSpeed(chosen.bytesPerSecond)) {
        log::printf("Failed to save the download speed: %s", err->message.c_str());
    }
}

void TrayMenu::showSpeedChoice() {
    const std::int64_t limit = app_.limiter()->limit();
    for (const auto& s : speedItems_) {
        if (s.bytesPerSecond == limit) {
            s.item.check();
        } else {
            s.item.uncheck();
        }
    }
}

void TrayMenu::showProgress(const std::string& productId, const Progress& progress) {
    // Whole percents only: a tooltip change is a round trip to the UI thread.
    const int percent = static_cast<int>(std::clamp(progress.Percent, 0.0, 100.0));
    if (percent == tooltipPercent_) return;
    if (tooltipPercent_ < 0) cancel_.enable();
    tooltipPercent_ = percent;
    std::string continued;
    {
        std::lock_guard lock(continuedMu_);
        continued = continued_;
    }
    if (!continued.empty()) {
        tray_.setTooltip(format("Tolvane Bridge: continuing %s, %d%%", continued.c_str(), percent));
    } else {
        tray_.setTooltip(format("Tolvane Bridge: %d%% of %s", percent, productId.c_str()));
    }
}

void TrayMenu::showEnd(const RunEnd& end) {
    tooltipPercent_ = -1;
    {
        std::lock_guard lock(continuedMu_);
        continued_.clear();
    }
    cancel_.disable();
    tray_.setTooltip(kTooltip);
    // The user who cancelled knows; a run the store's page must renew is worth telling.
    if (end.cause == kDownloadCancelled) return;
    actions_.runEnded(end);
}

void TrayMenu::runHTTPS() {
    if (auto err = actions_.enableHTTPS()) {
        log::printf("Enable HTTPS failed: %s", err->message.c_str());
        actions_.showUserAlert("Enable HTTPS failed", err->message);
        return;
    }
    actions_.showUserNotification("HTTPS enabled",
                                  format("Tolvane Bridge now serves on https://127.0.0.1:%d", app_.port()));
    if (!app_.isRunning()) return;
    log::line("Restarting server to enable HTTPS...");
    app_.stopServer();
    if (auto err = app_.startServer()) {
        log::printf("Failed to restart server after enabling HTTPS: %s", err->message.c_str());
        // Another command may have started it between the two calls.
        showStartFailed(!app_.isRunning());
    }
}

bool TrayMenu::shutdown() {
    // Runs may go on after the menu is gone; from here they no longer reach it.
    app_.relay()->setObserver({});
    tray_.clicks().close();
    signalWatcher_.reset();
    // The auto-start task only waits for the controller, which is bounded.
    autoStart_.joinAll();
    // A task that was only waiting needs a moment to notice the closed channel.
    return tasks_.reapUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
}

}  // namespace tolvane
