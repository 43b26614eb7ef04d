#include "tls/cert_locations.h"

#include <system_error>

#include "common/path_text.h"
#include "common/strings.h"
#include "platform/environment.h"
#include "platform/os_paths.h"

namespace tolvane {
namespace {

constexpr std::string_view kProductFolder = "Tolvane Bridge";
constexpr std::string_view kCertFile = "localhost.pem";
constexpr std::string_view kKeyFile = "localhost-key.pem";

std::string join(std::initializer_list<std::string_view> elements) {
    return pathtext::join(elements, platform::pathSeparator());
}

// A folder in the product's folder of the user's roaming application data.
std::string supportDir(std::string_view name) {
    // APPDATA is taken as it stands, white space included, on every OS so it can be steered.
    const std::string appData = platform::getEnv("APPDATA");
    if (!appData.empty()) return join({appData, kProductFolder, name});
    const std::string roaming = platform::roamingAppDataDir();
    if (roaming.empty()) return {};
    return join({roaming, kProductFolder, name});
}

}  // namespace

std::string supportCertDir() { return supportDir("certs"); }

std::string supportCaRootDir() { return supportDir("ca"); }

std::string supportCertPath() { return join({supportCertDir(), kCertFile}); }

CertPair defaultBundleCertPathPair() {
    const std::string exe = platform::executablePath();
    if (exe.empty()) return {};
    const char sep = platform::pathSeparator();
    const std::string parent = pathtext::parent(pathtext::parent(exe, sep), sep);
    const std::string folder = join({parent, "Resources", "certs"});
    return CertPair{join({folder, kCertFile}), join({folder, kKeyFile})};
}

std::string defaultLocalCertDir() {
    const std::string cwd = platform::workingDir();
    if (cwd.empty()) return "certs";
    return join({cwd, "certs"});
}

std::string defaultLocalCertPath() { return join({defaultLocalCertDir(), kCertFile}); }

bool fileExists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const auto status = std::filesystem::status(platform::pathFromUtf8(path), ec);
    if (ec || !std::filesystem::exists(status)) return false;
    return !std::filesystem::is_directory(status);
}

bool discoverLocalhostCerts(CertPair& found) {
    const std::string support = supportCertDir();
    const std::string local = defaultLocalCertDir();
    const CertPair candidates[] = {
        {join({support, kCertFile}), join({support, kKeyFile})},
        defaultBundleCertPathPair(),
        {join({local, kCertFile}), join({local, kKeyFile})},
    };
    for (const CertPair& candidate : candidates) {
        if (fileExists(candidate.cert) && fileExists(candidate.key)) {
            found = candidate;
            return true;
        }
    }
    found = CertPair{};
    return false;
}

bool resolveServerCertPair(CertPair& pair) {
    const std::string cert(trimSpace(platform::getEnv("BRIDGE_TLS_CERT")));
    const std::string key(trimSpace(platform::getEnv("BRIDGE_TLS_KEY")));
    if (!cert.empty() && !key.empty()) {
        pair = CertPair{cert, key};
        return true;
    }
    // A single variable on its own is ignored.
    return discoverLocalhostCerts(pair);
}

}  // namespace tolvane
