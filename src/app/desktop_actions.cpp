#include "app/dialogs.h"
#include "app/run_notices.h"
#include "app/settings.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "platform/file_io.h"
#include "tls/https_enablement.h"

namespace tolvane {

MenuActions desktopMenuActions() {
    MenuActions actions;
    actions.trayIcon = trayIcon;
    actions.showFolderPicker = showFolderPicker;
    actions.showUserAlert = showUserAlert;
    actions.showUserNotification = showUserNotification;
    // Lives as long as the menu's actions; its thread shows one notification at a time.
    auto notices = std::make_shared<RunNotices>(showUserNotificationAndWait);
    actions.runEnded = [notices](const RunEnd& end) { notices->ended(end); };
    actions.openFolder = [](const std::string& folder) -> Status {
        // Before the first download the folder may not exist yet; it is where files will go.
        (void)platform::createFolders(folder);
        // The URL handler opens a folder in the file manager, on Windows as with xdg-open.
        return openURL(folder);
    };
    actions.enableHTTPS = [] {
        UserPrompts prompts;
        prompts.askUserConfirm = askUserConfirm;
        prompts.showUserAlert = showUserAlert;
        prompts.openURL = openURL;
        return enableHTTPS(prompts);
    };
    actions.saveMaxSpeed = [](std::int64_t bytesPerSecond) {
        const std::string path = userSettingsPath();
        UserSettings settings = loadUserSettings(path);
        settings.maxSpeed = bytesPerSecond;
        return saveUserSettings(path, settings);
    };
    return actions;
}

}  // namespace tolvane
