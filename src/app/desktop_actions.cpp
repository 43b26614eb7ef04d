#include "app/dialogs.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "tls/https_enablement.h"

namespace tolvane {

MenuActions desktopMenuActions() {
    MenuActions actions;
    actions.trayIcon = trayIcon;
    actions.showFolderPicker = showFolderPicker;
    actions.showUserAlert = showUserAlert;
    actions.showUserNotification = showUserNotification;
    actions.enableHTTPS = [] {
        UserPrompts prompts;
        prompts.askUserConfirm = askUserConfirm;
        prompts.showUserAlert = showUserAlert;
        prompts.openURL = openURL;
        return enableHTTPS(prompts);
    };
    return actions;
}

}  // namespace tolvane
