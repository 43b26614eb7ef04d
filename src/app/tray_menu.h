#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/signal_watcher.h"
#include "common/error.h"
#include "common/task_list.h"
#include "platform/tray/tray.h"

namespace tolvane {

// What the menu's commands need beyond the controller; the defaults are the desktop
// dialogs and the real HTTPS enablement, tests answer for the user instead.
struct MenuActions {
    std::function<std::vector<std::uint8_t>()> trayIcon;
    std::function<Status(std::string& folder)> showFolderPicker;
    std::function<void(const std::string& title, const std::string& message)> showUserAlert;
    std::function<void(const std::string& title, const std::string& message)> showUserNotification;
    // Tells the user how a download ended (the desktop's: RunNotices).
    std::function<void(const RunEnd& end)> runEnded;
    std::function<Status()> enableHTTPS;
    // Shows `folder` in the desktop's file manager without waiting.
    std::function<Status(const std::string& folder)> openFolder;
    // Keeps the speed limit chosen in the menu for the next start.
    std::function<Status(std::int64_t bytesPerSecond)> saveMaxSpeed;
};
MenuActions desktopMenuActions();

// The tray menu and the tasks behind it: auto-start, click handling (one click at a
// time; clicks during a busy handler are dropped by the tray's click channel), one task
// per HTTPS click, and the signal task. `onReady` is the tray's ready callback.
class TrayMenu {
public:
    // Whether the watcher for SIGINT/SIGTERM is registered (tests of the menu alone
    // leave the process's signals alone).
    enum class Signals { watch, ignore };

    TrayMenu(platform::Tray& tray, App& app, MenuActions actions, Signals signals = Signals::watch);
    // Waits for every task (see shutdown).
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    void onReady();

    // Ends the tasks that only wait (click handling, signals) and joins every task that
    // has finished. False when a task is still busy, for example an HTTPS flow waiting
    // for the user, or a folder picker still open: the caller ends the process anyway.
    bool shutdown();

private:
    void autoStart();
    void handleClicks();
    void onStartClicked();
    void onStopClicked();
    void onChangePathClicked();
    void onOpenFolderClicked();
    void onCancelClicked();
    // Tells the user that a run left by an earlier process goes on.
    void showContinued();
    void onSpeedClicked(std::size_t choice);
    // Checks the speed item of the limit in force, and only that one.
    void showSpeedChoice();
    // The relay's observer: a download's share in the tooltip, a notification at its end.
    void showProgress(const std::string& productId, const Progress& progress);
    void showEnd(const RunEnd& end);
    void runHTTPS();
    void showRunning();
    // A start that failed, whichever command made it; `stopped`: nothing serves any more, so
    // Start is offered again.
    void showStartFailed(bool stopped);

    platform::Tray& tray_;
    App& app_;
    const MenuActions actions_;
    const Signals signals_;

    // Written by onReady before the tasks start; read-only afterwards.
    platform::TrayMenuItem status_, start_, stop_, changePath_, openFolder_, https_, quit_;
    // Enabled while a run exists: from its first report (or its being taken up) to its end.
    platform::TrayMenuItem cancel_;
    struct SpeedItem {
        platform::TrayMenuItem item;
        std::int64_t bytesPerSecond;  // 0: unlimited
    };
    std::vector<SpeedItem> speedItems_;

    // The whole percent the tooltip shows, -1 for none: touched only by the relay's
    // observer calls, which it makes one at a time.
    int tooltipPercent_ = -1;
    // The run taken up after a restart, named in the tooltip until it ends ("" for none).
    std::mutex continuedMu_;
    std::string continued_;

    TaskList autoStart_;
    // The click task and the HTTPS flows it starts.
    TaskList tasks_;
    std::unique_ptr<SignalWatcher> signalWatcher_;
};

}  // namespace tolvane
