#include "app/dialog_scripts.h"
#include "app/dialogs.h"
#include "common/strings.h"
#include "platform/process.h"

namespace tolvane {

// The scripts show their own dialogs; PowerShell's console would only flash up beside them.
constexpr auto kNoConsole = platform::ConsoleWindow::hidden;

Status showFolderPicker(std::string& folder) {
    folder.clear();
    std::string output;
    if (auto err = platform::runStdout("powershell", powershellArgs(folderPickerScript()), output, kNoConsole)) {
        return err;
    }
    std::string_view text = output;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark is no part of the name
    folder = std::string(trimSpace(text));
    return std::nullopt;
}

bool askUserConfirm(const std::string& question) {
    std::string output;
    // The exit status does not matter: only the script's "OK" counts.
    (void)platform::runCombined("powershell", powershellArgs(confirmScript(question)), output, kNoConsole);
    return output.find("OK") != std::string::npos;
}

void showUserAlert(const std::string& title, const std::string& message) {
    (void)platform::startDetached("powershell", powershellArgs(alertScript(title, message)), kNoConsole);
}

void showUserNotification(const std::string& title, const std::string& message) {
    (void)platform::startDetached("powershell", powershellArgs(notificationScript(title, message)), kNoConsole);
}

void showUserNotificationAndWait(const std::string& title, const std::string& message) {
    std::string output;
    (void)platform::runCombined("powershell", powershellArgs(notificationScript(title, message)), output, kNoConsole);
}

Status openURL(const std::string& address) {
    return platform::startDetached("rundll32", {"url.dll,FileProtocolHandler", address});
}

}  // namespace tolvane
