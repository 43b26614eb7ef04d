#include "tls/https_enablement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "platform/process.h"
#include "server/test_client.h"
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
    fs::path caRoot_ = tmp_ / "appdata" / "Tolvane Bridge" / "ca";
    std::string certPath_ = (certDir_ / "localhost.pem").string();
    std::string keyPath_ = (certDir_ / "localhost-key.pem").string();
    ScopedEnv appData_{"APPDATA", (tmp_ / "appdata").c_str()};
    ScopedEnv path_{"PATH", bin_.c_str()};
    // The user's own mkcert authority, which the bridge must never use.
    ScopedEnv usersCaRoot_{"CAROOT", (tmp_ / "users-own-ca").c_str()};

    void SetUp() override { fs::create_directories(bin_); }

    // A program that records its arguments after `name` (expanded by the shell, so it can show
    // a variable), writes `output` (its first half to stdout, the rest to stderr), runs `extra`
    // and exits with `status`. Only the shell's built-ins and absolute paths are used, as PATH
    // holds nothing else.
    std::string writeProgram(const fs::path& at, const std::string& name, int status, const std::string& output,
                             const std::string& extra = "") {
        const std::string half1 = output.substr(0, output.size() / 2);
        const std::string half2 = output.substr(output.size() / 2);
        test::writeFile(at, "#!/bin/sh\n"
                            "{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                                calls_.string() + "'\n" + extra + "\nprintf '%s' '" + half1 + "'\nprintf '%s' '" + half2 +
                                "' >&2\nexit " + std::to_string(status) + "\n");
        fs::permissions(at, fs::perms(0755));
        return at.string();
    }

    // A fake mkcert that keeps its authority in $CAROOT as the real one does (-install makes
    // a root and its read-only key when there is no root yet; signing needs the key), writes
    // the pair it is asked for, and fails on `failOn` ("-uninstall", "-install" or
    // "-cert-file") with status 2. The recorded name shows its CAROOT.
    void writeMkcert(const fs::path& at, const std::string& failOn = "", const std::string& extra = "") {
        writeProgram(at, "mkcert(CAROOT=$CAROOT)", 0, "",
                     extra + "\nif [ \"$1\" = '" + failOn + "' ]; then printf 'mkcert says no'; exit 2; fi\n"
                             "if [ \"$1\" = -install ] && [ ! -e \"$CAROOT/rootCA.pem\" ]; then\n"
                             "  echo \"root $$\" > \"$CAROOT/rootCA.pem\"; echo rootkey > \"$CAROOT/rootCA-key.pem\"\n"
                             "  /bin/chmod 0400 \"$CAROOT/rootCA-key.pem\"\nfi\n"
                             "if [ \"$1\" = -cert-file ]; then\n"
                             "  [ -f \"$CAROOT/rootCA-key.pem\" ] || { printf 'the CA key is missing'; exit 1; }\n"
                             "  echo cert > \"$2\"; echo key > \"$4\"\nfi");
    }

    std::string calls() const { return test::readFile(calls_); }

    std::string mkcert(const std::string& args) const { return "mkcert(CAROOT=" + caRoot_.string() + ") " + args + "\n"; }

    std::string mkcertCalls() const {
        return mkcert("[-install]") + mkcert("[-cert-file] [" + certPath_ + "] [-key-file] [" + keyPath_ +
                                             "] [localhost] [127.0.0.1] [::1]");
    }

    // After every run, failed or not: a root certificate may stay, its key never does.
    void expectNoRootKey() const {
        EXPECT_FALSE(fs::exists(caRoot_ / "rootCA-key.pem"));
        EXPECT_FALSE(fs::exists(tmp_ / "users-own-ca"));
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
    expectNoRootKey();
    EXPECT_TRUE(fs::exists(caRoot_ / "rootCA.pem"));
    EXPECT_EQ(fs::status(caRoot_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(keyPath_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HttpsEnablement, EachRunReplacesTheRootAfterUninstallingThePreviousOne) {
    writeMkcert(bin_ / "mkcert");
    ASSERT_FALSE(enableHTTPS(RecordingPrompts(false).prompts()));
    const std::string firstRoot = test::readFile(caRoot_ / "rootCA.pem");
    fs::remove(calls_);
    ASSERT_FALSE(enableHTTPS(RecordingPrompts(false).prompts()));
    EXPECT_EQ(calls(), mkcert("[-uninstall]") + mkcertCalls());
    EXPECT_NE(test::readFile(caRoot_ / "rootCA.pem"), firstRoot);
    expectNoRootKey();

    // A store that lost the root already fails the uninstall; the run goes on with a new root.
    writeMkcert(bin_ / "mkcert", "-uninstall");
    fs::remove(calls_);
    LogCapture log;
    EXPECT_FALSE(enableHTTPS(RecordingPrompts(false).prompts()));
    EXPECT_EQ(calls(), mkcert("[-uninstall]") + mkcertCalls());
    EXPECT_TRUE(log.contains("Enable HTTPS: removing the previous root from the trust stores failed: exit status 2: "
                             "mkcert says no"));
    EXPECT_TRUE(log.contains("Generated localhost certs: "));
    expectNoRootKey();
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
        // From the second round on there is a root of ours to remove first.
        const std::string uninstall = chosen + 1 == managers.size() ? "" : mkcert("[-uninstall]");
        EXPECT_EQ(calls(), m.name + " " + m.args + "\n" + uninstall + mkcertCalls());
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

    // Between install and generation: the new root's key was made and must not stay.
    writeMkcert(bin_ / "mkcert", "-cert-file");
    err = enableHTTPS(RecordingPrompts(true).prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "mkcert generate failed: exit status 2\nmkcert says no");
    ASSERT_TRUE(fs::exists(caRoot_ / "rootCA.pem"));
    expectNoRootKey();

    // A key that cannot be deleted is no success.
    writeMkcert(bin_ / "mkcert", "", "if [ \"$1\" = -cert-file ]; then /bin/rm -f \"$CAROOT/rootCA-key.pem\"; "
                                     "/bin/mkdir -p \"$CAROOT/rootCA-key.pem/x\"; echo cert > \"$2\"; exit 0; fi");
    LogCapture log;
    err = enableHTTPS(RecordingPrompts(true).prompts());
    ASSERT_TRUE(err);
    const std::string keyPath = (caRoot_ / "rootCA-key.pem").string();
    EXPECT_EQ(err->message, "failed to delete the local authority's private key: unlink " + keyPath + ": Is a directory");
    EXPECT_FALSE(log.contains("Generated localhost certs: "));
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
    // One run's mkcert steps never fall between the other's: its pair is signed by the root
    // it installed.
    EXPECT_EQ(calls(), mkcertCalls() + mkcert("[-uninstall]") + mkcertCalls());
    expectNoRootKey();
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

// The files under `folder` that hold a PEM private key.
std::vector<std::string> privateKeysUnder(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && test::readFile(entry.path()).find("PRIVATE KEY-----") != std::string::npos) {
            found.push_back(fs::relative(entry.path(), folder).string());
        }
    }
    return found;
}

// The real mkcert in a home of the test's own: the only trust store it may change is an NSS
// database in that home (TRUST_STORES=nss keeps it from the machine's system store, which as
// root it would write), and the user's own CAROOT setting must be passed over.
class HttpsEnablementRealMkcert : public ::testing::Test {
protected:
    void SetUp() override {
        if (failed(platform::lookPath("mkcert", mkcert_)) || failed(platform::lookPath("certutil", certutil_))) {
            GTEST_SKIP() << "mkcert or certutil (libnss3-tools) is not installed";
        }
        // mkcert also adds its root to this machine-wide NSS database when it exists.
        if (fs::exists("/etc/pki/nssdb")) GTEST_SKIP() << "/etc/pki/nssdb exists; mkcert would change it";
        fs::create_directories(nssDb_);
        run("certutil", {"-N", "-d", "sql:" + nssDb_.string(), "--empty-password"});
    }

    // The local authorities the home's NSS database trusts, by nickname.
    std::vector<std::string> trustedRoots() {
        std::vector<std::string> roots;
        std::istringstream lines(run("certutil", {"-L", "-d", "sql:" + nssDb_.string()}));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("mkcert development CA ", 0) == 0) roots.push_back(std::string(trimSpace(line)));
        }
        return roots;
    }

    // GET /health from a bridge server that serves the pair, trusting only `rootCert`.
    int healthOverHttps(const std::string& rootCert) {
        ScopedEnv certEnv("BRIDGE_TLS_CERT", cert_.c_str());
        ScopedEnv keyEnv("BRIDGE_TLS_KEY", key_.c_str());
        test::TestServer server;
        return server.port == 0 ? 0 : test::httpsGet(server.port, "/health", rootCert).status;
    }

    ScopedEnv searchPath_{"PATH", "/usr/local/bin:/usr/bin:/bin"};
    std::string mkcert_;
    std::string certutil_;
    TempDir tmp_;
    fs::path home_ = tmp_ / "home";
    fs::path nssDb_ = home_ / ".pki" / "nssdb";
    ScopedEnv homeEnv_{"HOME", home_.c_str()};
    ScopedEnv noAppData_{"APPDATA", nullptr};
    ScopedEnv noXdgConfig_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv noXdgData_{"XDG_DATA_HOME", nullptr};
    ScopedEnv noJava_{"JAVA_HOME", nullptr};
    ScopedEnv trustStores_{"TRUST_STORES", "nss"};
    ScopedEnv usersCaRoot_{"CAROOT", (home_ / "users-own-ca").c_str()};
    fs::path product_ = home_ / ".config" / "Tolvane Bridge";
    std::string cert_ = (product_ / "certs" / "localhost.pem").string();
    std::string key_ = (product_ / "certs" / "localhost-key.pem").string();
    std::string root_ = (product_ / "ca" / "rootCA.pem").string();
};

TEST_F(HttpsEnablementRealMkcert, OurRootSignsThePairAndItsKeyNeverStays) {
    const auto systemBefore = snapshot("/etc/ssl/certs");
    const auto localBefore = snapshot("/usr/local/share/ca-certificates");

    LogCapture log;
    RecordingPrompts user(false);
    Status err = enableHTTPS(user.prompts());
    ASSERT_FALSE(err) << err->message;
    EXPECT_TRUE(user.questions().empty());
    EXPECT_TRUE(log.contains("Generated localhost certs: " + cert_ + ", " + key_));
    EXPECT_EQ(privateKeysUnder(tmp_.path()), std::vector<std::string>{"home/.config/Tolvane Bridge/certs/localhost-key.pem"});
    EXPECT_EQ(fs::status(product_ / "ca").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(key_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(home_ / "users-own-ca"));
    const auto firstRoots = trustedRoots();
    EXPECT_EQ(firstRoots.size(), 1u);

    // The pair is for localhost, 127.0.0.1 and ::1 only, and the bridge serves it.
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"-verify_hostname", "localhost"}, {"-verify_ip", "127.0.0.1"}, {"-verify_ip", "::1"}}) {
        std::vector<std::string> args = {"verify", "-CAfile", root_, "-purpose", "sslserver"};
        args.insert(args.end(), check.begin(), check.end());
        args.push_back(cert_);
        EXPECT_EQ(run("openssl", args), cert_ + ": OK\n");
    }
    std::string out;
    EXPECT_TRUE(platform::runCombined("openssl", {"verify", "-CAfile", root_, "-verify_hostname", "example.com", cert_}, out));
    EXPECT_EQ(healthOverHttps(root_), 200);

    // A second run: the old root leaves the store, a new one signs a new pair, no key stays.
    const std::string firstRoot = (tmp_ / "first-root.pem").string();
    fs::copy_file(root_, firstRoot);
    const std::string firstCert = test::readFile(cert_);
    err = enableHTTPS(user.prompts());
    ASSERT_FALSE(err) << err->message;
    EXPECT_NE(test::readFile(cert_), firstCert);
    EXPECT_EQ(privateKeysUnder(tmp_.path()), std::vector<std::string>{"home/.config/Tolvane Bridge/certs/localhost-key.pem"});
    const auto secondRoots = trustedRoots();
    EXPECT_EQ(secondRoots.size(), 1u);
    EXPECT_NE(secondRoots, firstRoots);
    EXPECT_EQ(healthOverHttps(root_), 200);
    EXPECT_TRUE(platform::runCombined("openssl", {"verify", "-CAfile", firstRoot, cert_}, out));

    // Generation fails after the install (the certificate's path is taken by a folder): the
    // error is the step's, the new root is the one trusted, and its key is gone.
    fs::remove(cert_);
    fs::create_directories(cert_);
    err = enableHTTPS(user.prompts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("mkcert generate failed: exit status 1\n", 0), 0u) << err->message;
    EXPECT_EQ(privateKeysUnder(tmp_.path()), std::vector<std::string>{"home/.config/Tolvane Bridge/certs/localhost-key.pem"});
    const auto thirdRoots = trustedRoots();
    EXPECT_EQ(thirdRoots.size(), 1u);
    EXPECT_NE(thirdRoots, secondRoots);
    EXPECT_FALSE(fs::exists(home_ / "users-own-ca"));

    EXPECT_EQ(snapshot("/etc/ssl/certs"), systemBefore);
    EXPECT_EQ(snapshot("/usr/local/share/ca-certificates"), localBefore);
}

}  // namespace
}  // namespace tolvane
