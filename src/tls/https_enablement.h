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

// Has mkcert (installed through a package manager when missing, after asking) write a
// localhost certificate pair into supportCertDir(), signed by a local authority of the
// bridge's own: mkcert runs with CAROOT set to supportCaRootDir(), so a user's own mkcert
// authority is never used. Each run removes the previous root from the trust stores and
// the folder, installs a fresh one, makes the pair, and deletes the root's private key on
// every path, failures included: a root trusted for every name must not be able to sign
// anything else later. Blocks the calling task until every command and question has ended;
// overlapping runs take turns at the mkcert steps. Logs "Generated localhost certs:
// <cert>, <key>".
Status enableHTTPS(const UserPrompts& prompts);

}  // namespace tolvane
