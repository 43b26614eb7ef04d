#pragma once

#include <string>
#include <utility>

// Where the server looks for a localhost certificate pair. Nothing is cached: the
// environment, the executable's location, the working folder and the files are read
// at every call. None of these reports an error.
namespace tolvane {

struct CertPair {
    std::string cert;
    std::string key;
};

std::string supportCertDir();
std::string supportCertPath();
// The folder beside supportCertDir() where mkcert keeps the bridge's own local authority
// (its CAROOT): "ca" in the same product folder; empty when that is unresolved.
std::string supportCaRootDir();
CertPair defaultBundleCertPathPair();
std::string defaultLocalCertDir();
std::string defaultLocalCertPath();
bool fileExists(const std::string& path);
// Returns the first candidate pair whose two files exist.
bool discoverLocalhostCerts(CertPair& found);

// The pair a server start uses: BRIDGE_TLS_CERT and BRIDGE_TLS_KEY (white space trimmed)
// when both are non-empty, taken as they stand without an existence check; otherwise
// discoverLocalhostCerts(). False means plain HTTP.
bool resolveServerCertPair(CertPair& pair);

}  // namespace tolvane
