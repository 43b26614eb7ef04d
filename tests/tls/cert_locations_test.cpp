#include "tls/cert_locations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/fixtures.h"
#include "tls/cwd_guard.h"

namespace tolvane {
namespace {

using test::CwdGuard;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

void writePair(const std::filesystem::path& folder) {
    writeFile(folder / "localhost.pem", "cert");
    writeFile(folder / "localhost-key.pem", "key");
}

TEST(CertLocations, SupportFolderFollowsTheEnvironment) {
    struct Case {
        const char* appData;
        const char* xdg;
        const char* home;
        std::string want;
    };
    const Case cases[] = {
        {"/srv/roaming", "/cfg", "/home/u", "/srv/roaming/Tolvane Bridge/certs"},
        {" /srv/roaming", nullptr, "/home/u", " /srv/roaming/Tolvane Bridge/certs"},  // used as it stands
        {"", "/cfg", "/home/u", "/cfg/Tolvane Bridge/certs"},
        {nullptr, nullptr, "/home/u/", "/home/u/.config/Tolvane Bridge/certs"},
        {nullptr, "relative/cfg", "/home/u", "/home/u/.config/Tolvane Bridge/certs"},
        {nullptr, nullptr, "", ""},  // no home folder: unresolved
    };
    for (const auto& c : cases) {
        ScopedEnv appData("APPDATA", c.appData);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(supportCertDir(), c.want) << (c.appData ? c.appData : "(unset)");
        const std::string wantPath = c.want.empty() ? "localhost.pem" : c.want + "/localhost.pem";
        EXPECT_EQ(supportCertPath(), wantPath);
    }
}

TEST(CertLocations, FileExistsCountsOnlyNonFolders) {
    TempDir tmp;
    writeFile(tmp / "file", "x");
    std::filesystem::create_directory(tmp / "folder");
    std::filesystem::create_symlink(tmp / "file", tmp / "link");
    std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
    EXPECT_TRUE(fileExists((tmp / "file").string()));
    EXPECT_TRUE(fileExists((tmp / "link").string()));
    EXPECT_FALSE(fileExists((tmp / "dangling").string()));
    EXPECT_FALSE(fileExists((tmp / "folder").string()));
    EXPECT_FALSE(fileExists((tmp / "missing").string()));
    EXPECT_FALSE(fileExists((tmp / "file" / "below").string()));
    EXPECT_FALSE(fileExists(""));
}

// A sandbox with its own support folder and working folder; the bundle folder of the test
// executable holds no certificates.
class Discovery : public ::testing::Test {
protected:
    TempDir tmp_;
    std::filesystem::path support_ = tmp_ / "roaming" / "Tolvane Bridge" / "certs";
    std::filesystem::path work_ = tmp_ / "work";
    std::filesystem::path local_ = work_ / "certs";
    ScopedEnv appData_{"APPDATA", (tmp_ / "roaming").string().c_str()};

    void SetUp() override {
        std::filesystem::create_directories(work_);
        ASSERT_FALSE(fileExists(defaultBundleCertPathPair().cert));
    }
};

TEST_F(Discovery, SupportPairComesFirst) {
    CwdGuard cwd(work_);
    writePair(support_);
    writePair(local_);
    CertPair found;
    ASSERT_TRUE(discoverLocalhostCerts(found));
    EXPECT_EQ(found.cert, (support_ / "localhost.pem").string());
    EXPECT_EQ(found.key, (support_ / "localhost-key.pem").string());
}

TEST_F(Discovery, IncompleteSupportPairIsSkipped) {
    CwdGuard cwd(work_);
    writeFile(support_ / "localhost.pem", "cert only");
    writePair(local_);
    CertPair found;
    ASSERT_TRUE(discoverLocalhostCerts(found));
    EXPECT_EQ(found.cert, (local_ / "localhost.pem").string());
    EXPECT_EQ(found.key, (local_ / "localhost-key.pem").string());
    EXPECT_EQ(defaultLocalCertPath(), (local_ / "localhost.pem").string());
}

TEST_F(Discovery, FoldersNamedLikeCertificatesDoNotCount) {
    CwdGuard cwd(work_);
    std::filesystem::create_directories(support_ / "localhost.pem");
    writeFile(support_ / "localhost-key.pem", "key");
    std::filesystem::create_directories(local_ / "localhost.pem");
    std::filesystem::create_directories(local_ / "localhost-key.pem");
    CertPair found{"stale", "stale"};
    EXPECT_FALSE(discoverLocalhostCerts(found));
    EXPECT_EQ(found.cert, "");
    EXPECT_EQ(found.key, "");
}

TEST_F(Discovery, WithoutHomeTheFirstCandidateIsTheWorkingFolderItself) {
    ScopedEnv noAppData("APPDATA", nullptr);
    ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv noHome("HOME", "");
    CwdGuard cwd(work_);
    writePair(work_);
    writePair(local_);
    CertPair found;
    ASSERT_TRUE(discoverLocalhostCerts(found));
    EXPECT_EQ(found.cert, "localhost.pem");
    EXPECT_EQ(found.key, "localhost-key.pem");
}

TEST_F(Discovery, UnknownWorkingFolderMeansRelativeCerts) {
    const auto gone = tmp_ / "gone";
    std::filesystem::create_directories(gone / "certs");
    CwdGuard cwd(gone);
    std::filesystem::remove_all(gone);
    EXPECT_EQ(defaultLocalCertDir(), "certs");
    EXPECT_EQ(defaultLocalCertPath(), "certs/localhost.pem");
    CertPair found;
    EXPECT_FALSE(discoverLocalhostCerts(found));
}

TEST_F(Discovery, EnvironmentPairWinsOnlyWhenBothAreSet) {
    CwdGuard cwd(work_);
    writePair(local_);
    const std::string localCert = (local_ / "localhost.pem").string();
    struct Case {
        const char* cert;
        const char* key;
        std::string wantCert;
        std::string wantKey;
    };
    const Case cases[] = {
        // Files that do not exist are still the pair: no search runs.
        {" /nowhere/c.pem\t", "\n/nowhere/k.pem ", "/nowhere/c.pem", "/nowhere/k.pem"},
        {"/nowhere/c.pem", nullptr, localCert, (local_ / "localhost-key.pem").string()},
        {"  ", "/nowhere/k.pem", localCert, (local_ / "localhost-key.pem").string()},
    };
    for (const auto& c : cases) {
        ScopedEnv cert("BRIDGE_TLS_CERT", c.cert);
        ScopedEnv key("BRIDGE_TLS_KEY", c.key);
        CertPair pair;
        ASSERT_TRUE(resolveServerCertPair(pair));
        EXPECT_EQ(pair.cert, c.wantCert);
        EXPECT_EQ(pair.key, c.wantKey);
    }
    std::filesystem::remove_all(local_);
    ScopedEnv cert("BRIDGE_TLS_CERT", "/nowhere/c.pem");
    CertPair pair;
    EXPECT_FALSE(resolveServerCertPair(pair));
}

// The bundle folder hangs off the executable's own path, so a copy of a small program that
// runs discovery is placed in an application layout of the test's making. It prints the
// found flag, the found pair and the bundle pair, one per line.
std::vector<std::string> runProbe(const std::filesystem::path& probe) {
    std::string out;
    const Status err = platform::runStdout(probe.string(), {}, out);
    EXPECT_FALSE(err) << err->message;
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        // A Windows program's standard output is text mode: its lines end in "\r\n".
        const size_t end = nl > start && out[nl - 1] == '\r' ? nl - 1 : nl;
        lines.push_back(out.substr(start, end - start));
    }
    return lines;
}

TEST_F(Discovery, BundlePairComesBetweenSupportAndLocal) {
    const auto app = tmp_ / "App";
    const auto probe = app / "bin" / std::filesystem::path(TOLVANE_CERT_PROBE).filename();
    std::filesystem::create_directories(app / "bin");
    std::filesystem::copy_file(TOLVANE_CERT_PROBE, probe);
    const std::string bundleCert = (app / "Resources" / "certs" / "localhost.pem").string();
    const std::string bundleKey = (app / "Resources" / "certs" / "localhost-key.pem").string();
    writeFile(support_ / "localhost.pem", "cert without its key");
    writePair(local_);
    CwdGuard cwd(work_);

    EXPECT_EQ(runProbe(probe), (std::vector<std::string>{"found", (local_ / "localhost.pem").string(),
                                                         (local_ / "localhost-key.pem").string(), bundleCert, bundleKey}));
    writePair(app / "Resources" / "certs");
    EXPECT_EQ(runProbe(probe), (std::vector<std::string>{"found", bundleCert, bundleKey, bundleCert, bundleKey}));
}

}  // namespace
}  // namespace tolvane
