#pragma once

#include <string>

#include "common/error.h"

// Desktop dialogs and URL opening. Windows shows them through short PowerShell scripts
// (see dialog_scripts.h) and opens addresses through rundll32; Linux uses zenity,
// notify-send and xdg-open. No started program gets standard input or a time limit.
namespace tolvane {

// Waits for the user. An empty folder with no error means the user cancelled.
Status showFolderPicker(std::string& folder);
// Waits for the user; true when they chose OK. A dialog that cannot be shown is a no.
bool askUserConfirm(const std::string& question);
// Started and left to run; nothing is observed.
void showUserAlert(const std::string& title, const std::string& message);
void showUserNotification(const std::string& title, const std::string& message);
// The same notification, waiting until its program has ended (on Windows, until the balloon
// is gone), so a caller can keep to one at a time.
void showUserNotificationAndWait(const std::string& title, const std::string& message);
// Opens `address` in the default browser without waiting; only a failure to start the
// handler is reported.
Status openURL(const std::string& address);

}  // namespace tolvane
