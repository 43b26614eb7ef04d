#include "app/dialogs.h"
#include "common/strings.h"
#include "platform/process.h"

// zenity stands in for the Windows dialogs, notify-send for the balloon and xdg-open for
// the URL handler. Texts go in as --text=... so none can pass for an option, and
// --no-markup keeps zenity from reading Pango markup in them.
namespace tolvane {

Status showFolderPicker(std::string& folder) {
    folder.clear();
    std::string output;
    auto err = platform::runStdout(
        "zenity", {"--file-selection", "--directory", "--title=Select download folder for Tolvane Bridge:"}, output);
    // zenity ends with status 1 when the user cancels or closes the dialog.
    if (err && err->message == "exit status 1" && trimSpace(output).empty()) return std::nullopt;
    if (err) return err;
    folder = std::string(trimSpace(output));
    return std::nullopt;
}

bool askUserConfirm(const std::string& question) {
    std::string output;
    return !platform::runCombined("zenity",
                                  {"--question", "--title=Tolvane Bridge", "--no-markup", "--ok-label=OK",
                                   "--cancel-label=Cancel", "--text=" + question},
                                  output);
}

void showUserAlert(const std::string& title, const std::string& message) {
    (void)platform::startDetached("zenity", {"--info", "--title=" + title, "--no-markup", "--text=" + message});
}

void showUserNotification(const std::string& title, const std::string& message) {
    (void)platform::startDetached("notify-send",
                                  {"--app-name=Tolvane Bridge", "--expire-time=3000", "--", title, message});
}

void showUserNotificationAndWait(const std::string& title, const std::string& message) {
    std::string output;
    (void)platform::runCombined("notify-send",
                                {"--app-name=Tolvane Bridge", "--expire-time=3000", "--", title, message}, output);
}

Status openURL(const std::string& address) { return platform::startDetached("xdg-open", {address}); }

}  // namespace tolvane
