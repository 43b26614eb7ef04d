#include "tls/https_enablement.h"

#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/path_text.h"
#include "common/strings.h"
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

// The files mkcert keeps in its CAROOT: the root certificate that the trust stores hold, and
// the root's private key, which can sign a certificate for any name those stores then accept.
constexpr std::string_view kRootCertFile = "rootCA.pem";
constexpr std::string_view kRootKeyFile = "rootCA-key.pem";

// Runs share one authority folder: one run's uninstall or new root must not fall between
// another run's install and generation, so the mkcert steps of overlapping runs take turns.
std::mutex& authorityMutex() {
    static std::mutex mu;
    return mu;
}

// The mkcert steps with our own authority: the previous root leaves the trust stores and the
// folder, a fresh one is installed and signs the pair. The root's key is left for the caller
// to delete, whatever happened here.
Status makePairWithFreshRoot(const std::string& caRoot, const std::string& certPath, const std::string& keyPath) {
    const char sep = platform::pathSeparator();
    const std::string rootCert = pathtext::join({caRoot, kRootCertFile}, sep);
    const std::string rootKey = pathtext::join({caRoot, kRootKeyFile}, sep);
    const platform::EnvOverrides env = {{"CAROOT", caRoot}};
    std::string output;

    // Without a root certificate mkcert would make a new root only to uninstall it.
    if (platform::exists(rootCert)) {
        // A root that stays trusted is harmless without its key, which no earlier run left
        // behind; a store that no longer holds it (removed by hand) fails the uninstall too,
        // so a failure here must not keep the user from HTTPS.
        if (auto err = platform::runCombined("mkcert", {"-uninstall"}, env, output)) {
            log::printf("Enable HTTPS: removing the previous root from the trust stores failed: %s: %s",
                        err->message.c_str(), std::string(trimSpace(output)).c_str());
        }
        // Left in place, mkcert -install would trust the old root again, and it cannot sign.
        for (const std::string& file : {rootCert, rootKey}) {
            if (auto err = platform::removeFileIfPresent(file)) log::printf("Enable HTTPS: %s", err->message.c_str());
        }
    }

    if (auto err = platform::runCombined("mkcert", {"-install"}, env, output)) {
        return commandFailure("mkcert -install failed: ", *err, output);
    }
    if (auto err = platform::runCombined(
            "mkcert", {"-cert-file", certPath, "-key-file", keyPath, "localhost", "127.0.0.1", "::1"}, env, output)) {
        return commandFailure("mkcert generate failed: ", *err, output);
    }
    // mkcert makes the key 0600 itself; the server's key must stay the user's alone whatever
    // made it.
    if (auto err = platform::restrictToOwner(keyPath)) log::printf("Enable HTTPS: %s", err->message.c_str());
    return std::nullopt;
}

}  // namespace

Status enableHTTPS(const UserPrompts& prompts) {
    const std::string dir = supportCertDir();
    if (dir.empty()) return makeError("could not resolve Application Support directory");
    if (auto err = platform::createFolders(dir)) return makeError("failed to create cert dir: " + err->message);
    // The authority's folder lies beside the certificates and is only the user's.
    const std::string caRoot = supportCaRootDir();
    if (auto err = platform::createFolders(caRoot)) return makeError("failed to create cert dir: " + err->message);
    if (auto err = platform::restrictToOwner(caRoot)) return makeError("failed to create cert dir: " + err->message);

    const char sep = platform::pathSeparator();
    const std::string certPath = pathtext::join({dir, "localhost.pem"}, sep);
    const std::string keyPath = pathtext::join({dir, "localhost-key.pem"}, sep);

    std::string mkcertPath;
    if (failed(platform::lookPath("mkcert", mkcertPath))) {
        if (auto err = installMkcert(prompts)) return err;
    }

    std::lock_guard lock(authorityMutex());
    Status result = makePairWithFreshRoot(caRoot, certPath, keyPath);
    // The root is needed only to sign our pair; its key goes on every path, so nothing in the
    // user's files can sign for other names with a root the system trusts.
    if (auto err = platform::removeFileIfPresent(pathtext::join({caRoot, kRootKeyFile}, sep))) {
        log::printf("Enable HTTPS: the local authority's private key could not be deleted: %s", err->message.c_str());
        if (!result) result = makeError("failed to delete the local authority's private key: " + err->message);
    }
    if (result) return result;
    log::printf("Generated localhost certs: %s, %s", certPath.c_str(), keyPath.c_str());
    return std::nullopt;
}

}  // namespace tolvane
