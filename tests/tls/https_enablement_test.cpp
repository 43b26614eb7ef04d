#include "tls/https_enablement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "support/fixtures.h"
#include "tls/cwd_guard.h"

namespace tolvane {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Answers for the user and records what the user would have seen.
class RecordingPrompts {
public:
    explicit RecordingPrompts(bool answer) : answer_(answer) {}

    UserPrompts prompts() {
        UserPrompts p;
        p.askUserConfirm = [this](const std::string& question) {
            std::lock_guard lock(mu_);
            questions_.push_back(question);
            return answer_;
        };
        p.showUserAlert = [this](const std::string& title, const std::string& message) {
            std::lock_guard lock(mu_);
            alerts_.push_back(title + "|" + message);
        };
        p.openURL = [this](const std::string& address) -> Status {
            std::lock_guard lock(mu_);
            urls_.push_back(address);
            return makeError("no browser here");
        };
        return p;
    }

    std::vector<std::string> questions() const { std::lock_guard lock(mu_); return questions_; }
    std::vector<std::string> alerts() const { std::lock_guard lock(mu_); return alerts_; }
    std::vector<std::string> urls() const { std::lock_guard lock(mu_); return urls_; }

private:
    mutable std::mutex mu_;
    const bool answer_;
    std::vector<std::string> questions_;
    std::vector<std::string> alerts_;
    std::vector<std::string> urls_;
};

// A sandbox whose PATH holds only the fake programs the test puts there, and whose support
// certificate folder lies under APPDATA in a temporary folder.
class HttpsEnablement : public ::testing::Test {
protected:
    TempDir tmp_;
    fs::path bin_ = tmp_ / "bin";
    fs::path calls_ = tmp_ / "calls.log";
    fs::path certDir_ = tmp_ / "appdata" / "Tolvane Bridge" / "certs";
    std::string certPath_ = (certDir_ / "localhost.pem").string();
    std::string keyPath_ = (certDir_ / "localhost-key.pem").string();
    ScopedEnv appData_{"APPDATA", (tmp_ / "appdata").c_str()};
    ScopedEnv path_{"PATH", bin_.c_str()};

    void SetUp() override { fs::create_directories(bin_); }

    // A program that records its arguments, writes `output` (its first half to stdout, the
    // rest to stderr), runs `extra` and exits with `status`. Only the shell's built-ins and
    // absolute paths are used, as PATH holds nothing else.
    std::string writeProgram(const fs::path& at, const std::string& name, int status, const std::string& output,
                             const std::string& extra = "") {
        const std::string half1 = output.substr(0, output.size() / 2);
        const std::string half2 = output.substr(output.size() / 2);
        test::writeFile(at, "#!/bin/sh\n"
                            "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                                calls_.string() + "'\n" + extra + "\nprintf '%s' '" + half1 + "'\nprintf '%s' '" + half2 +
                                "' >&2\nexit " + std::to_string(status) + "\n");
        fs::permissions(at, fs::perms(0755));
        return at.string();
    }

    // A fake mkcert that writes the pair it is asked for and fails on `failOn` ("-install" or
    // "-cert-file") with status 2.
    void writeMkcert(const fs::path& at, const std::string& failOn = "", const std::string& extra = "") {
        writeProgram(at, "mkcert", 0, "",
                     extra + "\nif [ \"$1\" = '" + failOn + "' ]; then printf 'mkcert says no'; exit 2; fi\n"
                             "if [ \"$1\" = -cert-file ]; then echo cert > \"$2\"; echo key > \"$4\"; fi");
    }

    std::string calls() const { return test::readFile(calls_); }

    std::string mkcertCalls() const {
        return "mkcert [-install]\nmkcert [-cert-file] [" + certPath_ + "] [-key-file] [" + keyPath_ +
               "] [localhost] [127.0.0.1] [::1]\n";
    }
};

TEST_F(HttpsEnablement, MkcertOnPathIsUsedWithoutAskingOrInstalling) {
    writeMkcert(bin_ / "mkcert");
    writeProgram(bin_ / "brew", "brew", 0, "");
    RecordingPrompts user(true);
    LogCapture log;
    EXPECT_FALSE(enableHTTPS(user.prompts()));
    EXPECT_TRUE(user.questions().empty());
    EXPECT_EQ(calls(), mkcertCalls());
    EXPECT_TRUE(log.contains("Generated localhost certs: " + certPath_ + ", " + keyPath_));
    EXPECT_EQ(test::readFile(certPath_), "cert\n");
    EXPECT_EQ(test::readFile(keyPath_), "key\n");
}

TEST_F(HttpsEnablement, FirstPackageManagerFoundInstallsAfterAsking) {
    struct Manager {
        std::string name;
        std::string question;
        std::string args;
    };
    const std::vector<Manager> managers = {
        {"brew", "Enable HTTPS requires mkcert. Install it via Homebrew now?", "[install] [mkcert]"},
        {"choco", "Enable HTTPS requires mkcert. Install it via Chocolatey now?", "[install] [mkcert] [-y]"},
        {"winget", "Enable HTTPS requires mkcert. Install it via Winget now?",
         "[install] [--id] [FiloSottile.mkcert] [-e]"},
    };
    const fs::path staged = tmp_ / "staged-mkcert";
    writeMkcert(staged);
    // Install the managers from the last to the first, so each round adds one that wins.
    for (size_t chosen = managers.size(); chosen-- > 0;) {
        const Manager& m = managers[chosen];
        fs::remove(bin_ / "mkcert");
        fs::remove(calls_);
        writeProgram(bin_ / m.name, m.name, 0, "installed", "/bin/cp '" + staged.string() + "' '" + (bin_ / "mkcert").string() + "'");
        RecordingPrompts user(true);
        EXPECT_FALSE(enableHTTPS(user.prompts())) << m.name;
        EXPECT_EQ(user.questions(), std::vector<std::string>{m.question});
        EXPECT_EQ(calls(), m.name + " " + m.args + "\n" + mkcertCalls());
    }
}

TEST_F(HttpsEnablement, PackageManagerFailureCarriesStatusAndWholeOutput) {
    const std::pair<const char*, const char*> managers[] = {{"winget", "winget install mkcert failed: "},
                                                            {"choco", "choco install mkcert failed: "},
                                                            {"brew", "brew install mkcert failed: "}};
    for (const auto& [name, prefix] : managers) {
        writeProgram(bin_ / name, name, 7, "Error: no bottle\nfor you $HOME `x` \"q\"");
        RecordingPrompts user(true);
        const Status err = enableHTTPS(user.prompts());
        ASSERT_TRUE(err) << name;
        EXPECT_EQ(err->message, std::string(prefix) + "exit status 7\nError: no bottle\nfor you $HOME `x` \"q\"");
    }
}

TEST_F(HttpsEnablement, DeclinedInstallLeavesTheFolderAndRunsNothing) {
    writeProgram(bin_ / "choco", "choco", 0, "");
    RecordingPrompts user(false);
    const Status err = enableHTTPS(user.prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert not installed");
    EXPECT_EQ(user.questions().size(), 1u);
    EXPECT_FALSE(fs::exists(calls_));
    EXPECT_TRUE(fs::is_directory(certDir_));
}

TEST_F(HttpsEnablement, NothingFoundAlertsAndOpensTheProjectPage) {
    // Programs in the working folder do not count.
    const fs::path work = tmp_ / "work";
    writeMkcert(work / "mkcert");
    writeProgram(work / "brew", "brew", 0, "");
    test::CwdGuard cwd(work);
    ScopedEnv path("PATH", (":.:" + bin_.string()).c_str());
    RecordingPrompts user(true);
    const Status err = enableHTTPS(user.prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert not installed");
    EXPECT_TRUE(user.questions().empty());
    EXPECT_EQ(user.alerts(), std::vector<std::string>{
                                 "mkcert required|Please install mkcert from https://github.com/FiloSottile/mkcert and try again."});
    EXPECT_EQ(user.urls(), std::vector<std::string>{"https://github.com/FiloSottile/mkcert"});
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(HttpsEnablement, MkcertFailuresNameTheStep) {
    {
        // Installed somewhere the running process does not search.
        writeProgram(bin_ / "brew", "brew", 0, "");
        RecordingPrompts user(true);
        const Status err = enableHTTPS(user.prompts());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "mkcert -install failed: exec: \"mkcert\": executable file not found in PATH\n");
    }
    writeMkcert(bin_ / "mkcert", "-install");
    Status err = enableHTTPS(RecordingPrompts(true).prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert -install failed: exit status 2\nmkcert says no");

    writeMkcert(bin_ / "mkcert", "-cert-file");
    err = enableHTTPS(RecordingPrompts(true).prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert generate failed: exit status 2\nmkcert says no");
}

TEST_F(HttpsEnablement, UnusableSupportFolder) {
    writeMkcert(bin_ / "mkcert");
    {
        ScopedEnv noAppData("APPDATA", nullptr);
        ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnv noHome("HOME", "");
        const Status err = enableHTTPS(RecordingPrompts(true).prompts());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "could not resolve Application Support directory");
    }
    test::writeFile(tmp_ / "blocker", "a file where a folder should be");
    ScopedEnv appData("APPDATA", (tmp_ / "blocker").c_str());
    const Status err = enableHTTPS(RecordingPrompts(true).prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "failed to create cert dir: mkdir " + (tmp_ / "blocker").string() + ": Not a directory");
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(HttpsEnablement, TwoRunsAtOnceBothComplete) {
    writeMkcert(bin_ / "mkcert", "", "/bin/sleep 0.2");
    LogCapture log;
    RecordingPrompts user(true);
    Status results[2];
    {
        std::jthread a([&] { results[0] = enableHTTPS(user.prompts()); });
        std::jthread b([&] { results[1] = enableHTTPS(user.prompts()); });
    }
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_EQ(log.count("Generated localhost certs: "), 2u);
    EXPECT_EQ(test::readFile(certPath_), "cert\n");
    EXPECT_EQ(test::readFile(keyPath_), "key\n");
}

// Names, sizes and modification times of a folder's entries (links not followed).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        out[entry.path().filename().string()] =
            std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
    std::string out;
    const Status err = platform::runCombined(program, args, out);
    EXPECT_FALSE(err) << program << ": " << (err ? err->message : "") << "\n" << out;
    return out;
}

// The real mkcert, with its authority in a temporary CAROOT and every trust store
// deselected (TRUST_STORES names none it knows), so the machine's trust is left alone.
TEST(HttpsEnablementRealMkcert, GeneratesAPairSignedByItsAuthority) {
    ScopedEnv searchPath("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::string mkcert;
    if (failed(platform::lookPath("mkcert", mkcert))) GTEST_SKIP() << "mkcert is not installed";

    TempDir tmp;
    ScopedEnv trustStores("TRUST_STORES", "none");
    ScopedEnv caroot("CAROOT", (tmp / "ca").c_str());
    ScopedEnv home("HOME", (tmp / "home").c_str());
    ScopedEnv appData("APPDATA", (tmp / "appdata").c_str());
    const auto systemBefore = snapshot("/etc/ssl/certs");
    const auto localBefore = snapshot("/usr/local/share/ca-certificates");

    LogCapture log;
    RecordingPrompts user(false);
    const Status err = enableHTTPS(user.prompts());
    ASSERT_FALSE(err) << err->message;
    EXPECT_TRUE(user.questions().empty());

    EXPECT_EQ(snapshot("/etc/ssl/certs"), systemBefore);
    EXPECT_EQ(snapshot("/usr/local/share/ca-certificates"), localBefore);

    const fs::path dir = tmp / "appdata" / "Tolvane Bridge" / "certs";
    const std::string cert = (dir / "localhost.pem").string();
    const std::string key = (dir / "localhost-key.pem").string();
    EXPECT_TRUE(log.contains("Generated localhost certs: " + cert + ", " + key));
    const std::string ca = (tmp / "ca" / "rootCA.pem").string();
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"-verify_hostname", "localhost"}, {"-verify_ip", "127.0.0.1"}, {"-verify_ip", "::1"}}) {
        std::vector<std::string> args = {"verify", "-CAfile", ca, "-purpose", "sslserver"};
        args.insert(args.end(), check.begin(), check.end());
        args.push_back(cert);
        EXPECT_EQ(run("openssl", args), cert + ": OK\n");
    }
    std::string out;
    EXPECT_TRUE(platform::runCombined("openssl", {"verify", "-CAfile", ca, "-verify_hostname", "example.com", cert}, out));
    // The key belongs to the certificate.
    EXPECT_EQ(run("openssl", {"x509", "-noout", "-pubkey", "-in", cert}), run("openssl", {"pkey", "-pubout", "-in", key}));
}

}  // namespace
}  // namespace tolvane
