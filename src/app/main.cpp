#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/app_data.h"
#include "app/dialogs.h"
#include "app/instance_probe.h"
#include "app/settings.h"
#include "app/tray_menu.h"
#include "common/log.h"
#include "platform/log_destination.h"
#include "platform/tray/tray.h"

// The process entry: no arguments, configuration from the environment only. The main
// thread belongs to the tray loop from set-up until the user quits.
int main() {
    using namespace tolvane;
    platform::routeLogWithoutStderr();
    const std::string downloadPath = getDefaultDownloadPath();
    const int port = getPortFromEnv();
    // A download in progress is recorded here, and the next start takes it up.
    auto runs = std::make_shared<RunStore>(runRecordPath());
    App app(downloadPath, port, realServerFactory(runs), runs);
    // The variable, when set, overrules the tray's choice for this session.
    const std::string settingsPath = userSettingsPath();
    const std::int64_t maxSpeed = getMaxSpeedFromEnv().value_or(loadUserSettings(settingsPath).maxSpeed);
    app.limiter()->setLimit(maxSpeed);

    log::line("Starting Tolvane Bridge...");
    log::printf("Download path: %s", downloadPath.c_str());
    if (maxSpeed > 0) log::printf("Download speed limit: %lld bytes per second", static_cast<long long>(maxSpeed));
    if (bridgeAnswersOn(port)) {
        // A second icon would only show a server that cannot bind the port.
        log::printf("Tolvane Bridge is already running on port %d", port);
        showUserNotification("Tolvane Bridge", "Tolvane Bridge is already running");
        return 0;
    }
    log::line("Initializing system tray...");

    std::unique_ptr<platform::Tray> tray = platform::makeTray();
    TrayMenu menu(*tray, app, desktopMenuActions());
    tray->run([&] { menu.onReady(); }, [&] { app.onExit(); });

    log::line("System tray has exited");
    if (!menu.shutdown()) {
        // A task still waits for the user (an open dialog) or for an installer; the
        // process ends without it, as it would with any other task still running. _Exit,
        // not quick_exit: nothing is registered to run at exit, and the Windows C runtime
        // the program links has no quick_exit.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
