// Prints what certificate discovery finds for this executable, so a test can run it from a
// folder layout of its choosing (the bundle folder is found from the executable's own path).
#include <cstdio>

#include "tls/cert_locations.h"

int main() {
    tolvane::CertPair pair;
    const bool found = tolvane::discoverLocalhostCerts(pair);
    std::printf("%s\n%s\n%s\n", found ? "found" : "none", pair.cert.c_str(), pair.key.c_str());
    const tolvane::CertPair bundle = tolvane::defaultBundleCertPathPair();
    std::printf("%s\n%s\n", bundle.cert.c_str(), bundle.key.c_str());
    return 0;
}
