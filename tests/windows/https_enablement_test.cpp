#include "tls/https_enablement.h"

#include <gtest/gtest.h>

#include "app/dialog_scripts.h"
#include "app/dialogs.h"
#include "platform/os_paths.h"
#include "platform/utf16.h"
#include "support/fixtures.h"
#include "tls/cert_locations.h"
#include "windows/win_support.h"

namespace tolvane {
namespace {

using test::FakeRun;
using test::ScopedWinEnv;

// Everything of the HTTPS flow that Windows runs, faked in folders on PATH: PowerShell
// answers the question, the package managers and mkcert record their command lines, and
// mkcert writes the pair as the real one would.
class FakeInstallers : public testing::Test {
protected:
    void SetUp() override {
        test::installFake(bin_, "powershell.exe");
        std::filesystem::create_directories(records_);
        test::writeFile(certSource_, "-----BEGIN CERTIFICATE-----\nlocalhost\n-----END CERTIFICATE-----\n");
        test::writeFile(keySource_, "-----BEGIN PRIVATE KEY-----\nlocalhost\n-----END PRIVATE KEY-----\n");
    }

    static std::string utf8(const std::filesystem::path& p) { return platform::fromWide(p.wstring()); }

    // The runs after the fake PowerShell's, as argument lists without the program's path,
    // each led by the program's file name.
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> out;
        for (const FakeRun& run : test::fakeRuns(records_)) {
            std::vector<std::string> argv = run.argv();
            argv[0] = utf8(platform::pathFromUtf8(run.program).filename());
            out.push_back(argv);
        }
        return out;
    }

    static UserPrompts desktopPrompts() {
        UserPrompts prompts;
        prompts.askUserConfirm = askUserConfirm;
        prompts.showUserAlert = showUserAlert;
        prompts.openURL = openURL;
        return prompts;
    }

    test::TempDir dir_;
    const std::filesystem::path bin_ = dir_.path() / "bin";
    const std::filesystem::path tools_ = dir_.path() / "tools";
    const std::filesystem::path records_ = dir_.path() / "records";
    const std::filesystem::path appData_ = dir_.path() / platform::pathFromUtf8("Roaming \xC3\xA9t\xC3\xA9");
    const std::filesystem::path certSource_ = dir_.path() / "made.pem";
    const std::filesystem::path keySource_ = dir_.path() / "made-key.pem";
    const std::string certDir_ = utf8(appData_) + "\\Tolvane Bridge\\certs";
    const std::string caRoot_ = utf8(appData_) + "\\Tolvane Bridge\\ca";
    // The user's own mkcert authority, which the bridge must never use.
    ScopedWinEnv usersCaRoot_{"CAROOT", utf8(dir_.path() / "users-own-ca")};
    ScopedWinEnv path_{"PATH", utf8(bin_) + ";" + utf8(tools_)};
    ScopedWinEnv pathext_{"PATHEXT", ".COM;.EXE"};
    ScopedWinEnv appDataEnv_{"APPDATA", utf8(appData_)};
    ScopedWinEnv recordTo_{"TOLVANE_FAKE_RECORDS", utf8(records_)};
    ScopedWinEnv certFrom_{"TOLVANE_FAKE_CERT_FROM", utf8(certSource_)};
    ScopedWinEnv keyFrom_{"TOLVANE_FAKE_KEY_FROM", utf8(keySource_)};
    ScopedWinEnv answer_{"TOLVANE_FAKE_POWERSHELL_STDOUT", "OK\r\n"};
};

TEST_F(FakeInstallers, MkcertOnPathMakesThePairWithOurOwnRootAndDeletesItsKey) {
    test::installFake(tools_, "mkcert.exe");
    test::installFake(tools_, "choco.exe");
    const std::string cert = certDir_ + "\\localhost.pem";
    const std::string key = certDir_ + "\\localhost-key.pem";
    const std::vector<std::string> install{"mkcert.exe", "-install"};
    const std::vector<std::string> generate{"mkcert.exe", "-cert-file", cert,        "-key-file", key,
                                            "localhost",  "127.0.0.1",  "::1"};
    const auto rootKey = platform::pathFromUtf8(caRoot_ + "\\rootCA-key.pem");
    const auto rootCert = platform::pathFromUtf8(caRoot_ + "\\rootCA.pem");
    ASSERT_FALSE(enableHTTPS(desktopPrompts()));
    EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{install, generate}));
    // mkcert marks the root's key read-only on Windows; it is deleted all the same.
    EXPECT_FALSE(std::filesystem::exists(rootKey));
    const std::string firstRoot = test::readFile(rootCert);

    // The next run removes our previous root from the store first and makes a new one.
    ASSERT_FALSE(enableHTTPS(desktopPrompts()));
    EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{
                              install, generate, {"mkcert.exe", "-uninstall"}, install, generate}));
    for (const FakeRun& run : test::fakeRuns(records_)) EXPECT_EQ(run.caRoot, caRoot_) << run.commandLine;
    EXPECT_FALSE(std::filesystem::exists(rootKey));
    EXPECT_NE(test::readFile(rootCert), firstRoot);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "users-own-ca"));

    CertPair found;
    ASSERT_TRUE(discoverLocalhostCerts(found));
    EXPECT_EQ(found.cert, cert);
    EXPECT_EQ(found.key, key);
    EXPECT_EQ(test::readFile(platform::pathFromUtf8(key)), test::readFile(keySource_));

    // A step that fails after the root was made leaves no key either.
    ScopedWinEnv fail("TOLVANE_FAKE_MKCERT_EXIT", "1");
    const Status err = enableHTTPS(desktopPrompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert -install failed: exit status 1\n");
    EXPECT_TRUE(std::filesystem::exists(rootCert));
    EXPECT_FALSE(std::filesystem::exists(rootKey));
}

TEST_F(FakeInstallers, ChocolateyIsPreferredToWingetAndAskedFor) {
    test::installFake(tools_, "winget.exe");
    test::installFake(tools_, "choco.exe");
    const Status err = enableHTTPS(desktopPrompts());
    // The installed mkcert is not on this process's PATH: the next step says so.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert -install failed: exec: \"mkcert\": executable file not found in PATH\n");

    const auto runs = commands();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"powershell.exe", "-NoProfile", "-Sta", "-Command",
                                                 confirmScript("Enable HTTPS requires mkcert. Install it via "
                                                               "Chocolatey now?")}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"choco.exe", "install", "mkcert", "-y"}));
}

TEST_F(FakeInstallers, AFailingWingetReportsItsStatusAndOutput) {
    test::installFake(tools_, "winget.exe");
    ScopedWinEnv out("TOLVANE_FAKE_WINGET_STDOUT", "Found mkcert [FiloSottile.mkcert]\r\n");
    ScopedWinEnv err("TOLVANE_FAKE_WINGET_STDERR", "No applicable installer \xE2\x80\x94 \"x64\"\r\n");
    ScopedWinEnv exit("TOLVANE_FAKE_WINGET_EXIT", "43");
    const Status status = enableHTTPS(desktopPrompts());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message,
              "winget install mkcert failed: exit status 43\n"
              "Found mkcert [FiloSottile.mkcert]\r\nNo applicable installer \xE2\x80\x94 \"x64\"\r\n");
    const auto runs = commands();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], (std::vector<std::string>{"winget.exe", "install", "--id", "FiloSottile.mkcert", "-e"}));
}

TEST_F(FakeInstallers, NoInstallerShowsTheAlertAndOpensTheProjectPage) {
    test::installFake(bin_, "rundll32.exe");
    const Status err = enableHTTPS(desktopPrompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert not installed");
    // Both are started without waiting; the order they start in is theirs.
    const auto runs = test::waitForFakeRuns(records_, 2);
    ASSERT_EQ(runs.size(), 2u);
    std::vector<std::vector<std::string>> got;
    for (const auto& run : runs) {
        const std::vector<std::string> argv = run.argv();
        got.emplace_back(argv.begin() + 1, argv.end());
    }
    const std::vector<std::string> alert{
        "-NoProfile", "-Sta", "-Command",
        alertScript("mkcert required", "Please install mkcert from https://github.com/FiloSottile/mkcert and try again.")};
    const std::vector<std::string> open{"url.dll,FileProtocolHandler", "https://github.com/FiloSottile/mkcert"};
    EXPECT_TRUE((got == std::vector<std::vector<std::string>>{alert, open}) ||
                (got == std::vector<std::vector<std::string>>{open, alert}));
}

}  // namespace
}  // namespace tolvane
