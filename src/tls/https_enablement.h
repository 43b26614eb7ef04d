#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace tolvane {

// The desktop dialogs that HTTPS enablement needs, injected by the application shell so
// this layer has no window code of its own (and tests can answer for the user).
struct UserPrompts {
    // Shows a yes/no question and waits; true means the user chose OK.
    std::function<bool(const std::string& question)> askUserConfirm;
    // Shows an information box and returns at once.
    std::function<void(const std::string& title, const std::string& message)> showUserAlert;
    // Opens an address in the user's browser and returns at once.
    std::function<Status(const std::string& address)> openURL;
};

// Has mkcert (installed through a package manager when missing, after asking) trust its
// local authority and write a localhost certificate pair into supportCertDir(). Blocks the
// calling task until every command and question has ended; takes no lock, so two runs may
// overlap (both write the same two files). Logs "Generated localhost certs: <cert>, <key>".
Status enableHTTPS(const UserPrompts& prompts);

}  // namespace tolvane
