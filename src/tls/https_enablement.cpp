#include "tls/https_enablement.h"

#include <vector>

#include "common/log.h"
#include "common/path_text.h"
#include "platform/file_io.h"
#include "platform/os_paths.h"
#include "platform/process.h"
#include "tls/cert_locations.h"

namespace tolvane {
namespace {

constexpr const char* kMkcertProjectPage = "https://github.com/FiloSottile/mkcert";

struct PackageManager {
    const char* program;
    const char* question;
    std::vector<std::string> installArgs;
    const char* failurePrefix;  // then the failure, a line break and the output
};

// Tried in this order; the first one found is the only one used.
const std::vector<PackageManager>& packageManagers() {
    static const std::vector<PackageManager> managers = {
        {"brew", "Enable HTTPS requires mkcert. Install it via Homebrew now?", {"install", "mkcert"},
         "brew install mkcert failed: "},
        {"choco", "Enable HTTPS requires mkcert. Install it via Chocolatey now?", {"install", "mkcert", "-y"},
         "choco install mkcert failed: "},
        {"winget", "Enable HTTPS requires mkcert. Install it via Winget now?",
         {"install", "--id", "FiloSottile.mkcert", "-e"}, "winget install mkcert failed: "},
    };
    return managers;
}

// Joined as text rather than through printf, so output holding NUL bytes arrives whole.
Error commandFailure(std::string_view prefix, const Error& cause, const std::string& output) {
    std::string message(prefix);
    message += cause.message;
    message += '\n';
    message += output;
    return makeError(std::move(message));
}

Status installMkcert(const UserPrompts& prompts) {
    for (const PackageManager& manager : packageManagers()) {
        std::string path;
        if (failed(platform::lookPath(manager.program, path))) continue;
        if (!prompts.askUserConfirm || !prompts.askUserConfirm(manager.question)) {
            return makeError("mkcert not installed");
        }
        std::string output;
        if (auto err = platform::runCombined(path, manager.installArgs, output)) {
            return commandFailure(manager.failurePrefix, *err, output);
        }
        // mkcert is not looked up again here: the next command reports it if it is still missing.
        return std::nullopt;
    }
    if (prompts.showUserAlert) {
        prompts.showUserAlert("mkcert required",
                              std::string("Please install mkcert from ") + kMkcertProjectPage + " and try again.");
    }
    if (prompts.openURL) (void)prompts.openURL(kMkcertProjectPage);
    return makeError("mkcert not installed");
}

}  // namespace

Status enableHTTPS(const UserPrompts& prompts) {
    const std::string dir = supportCertDir();
    if (dir.empty()) return makeError("could not resolve Application Support directory");
    if (auto err = platform::createFolders(dir)) return makeError("failed to create cert dir: " + err->message);

    const char sep = platform::pathSeparator();
    const std::string certPath = pathtext::join({dir, "localhost.pem"}, sep);
    const std::string keyPath = pathtext::join({dir, "localhost-key.pem"}, sep);

    std::string mkcertPath;
    if (failed(platform::lookPath("mkcert", mkcertPath))) {
        if (auto err = installMkcert(prompts)) return err;
    }

    std::string output;
    if (auto err = platform::runCombined("mkcert", {"-install"}, output)) {
        return commandFailure("mkcert -install failed: ", *err, output);
    }
    if (auto err = platform::runCombined(
            "mkcert", {"-cert-file", certPath, "-key-file", keyPath, "localhost", "127.0.0.1", "::1"}, output)) {
        return commandFailure("mkcert generate failed: ", *err, output);
    }
    log::printf("Generated localhost certs: %s, %s", certPath.c_str(), keyPath.c_str());
    return std::nullopt;
}

}  // namespace tolvane
