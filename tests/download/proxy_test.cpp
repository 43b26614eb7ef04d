// The chunk client goes through the proxy the environment names, as every other program of
// the desktop does: a real proxy (tinyproxy) in front of the test's chunk service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "download/chunk_server.h"
#include "download/downloader.h"
#include "download/http_fetcher.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

std::uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// tinyproxy in the foreground on a port of its own, logging every request it forwards.
class Tinyproxy {
public:
    explicit Tinyproxy(const test::TempDir& dir) : port_(freePort()), log_(dir / "proxy.log") {
        const auto conf = dir / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_.string()
                            << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started_ = test::waitFor([&] { return accepts(port_); }, 10s);
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return test::readFile(log_); }

private:
    std::uint16_t port_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool started_ = false;
};

bool haveTinyproxy() { return std::system("command -v tinyproxy >/dev/null 2>&1") == 0; }

struct Outcome {
    Status result;
    std::string file;
};

Outcome download(test::ChunkServer& server, const test::TempDir& dir, const std::string& product,
             const std::string& content) {
    Manifest m;
    m.ProductId = product;
    m.Version = "1";
    m.Files.push_back(test::serveChunkedFile(server, product, content, 4096));
    DownloaderOptions o;
    o.fetcher = makeHttpFetcher({.timeout = 10s});
    o.retryBase = 1ms;
    auto engine = std::make_unique<Downloader>((dir / "out").string(), std::move(o));
    Outcome run;
    run.result = engine->StartDownload(m, "", nullptr);
    if (std::filesystem::exists(dir / "out" / product)) run.file = test::readFile(dir / "out" / product);
    return run;
}

TEST(Proxy, ChunksGoThroughTheEnvironmentsProxyUnlessNoProxyExemptsTheirHost) {
    if (!haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    test::TempDir dir;
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.started());
    test::ChunkServer server;
    test::ScopedEnv upper("HTTP_PROXY", nullptr);
    test::ScopedEnv all("ALL_PROXY", nullptr);
    test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);

    const std::string content(3 * 4096 + 100, 'p');
    {
        test::ScopedEnv http("http_proxy", proxy.url().c_str());
        test::ScopedEnv none("no_proxy", nullptr);
        const Outcome run = download(server, dir, "proxied", content);
        ASSERT_FALSE(run.result) << run.result->message;
        EXPECT_EQ(run.file, content);
        // The proxy's own record of each chunk it fetched for us.
        const std::string log = proxy.log();
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE(log.find("GET " + server.url("/proxied/" + std::to_string(i)) + " HTTP/1.1"),
                      std::string::npos)
                << i << "\n" << log;
        }
    }
    {
        test::ScopedEnv http("http_proxy", proxy.url().c_str());
        test::ScopedEnv none("no_proxy", "localhost,127.0.0.1");
        const Outcome run = download(server, dir, "direct", content);
        ASSERT_FALSE(run.result) << run.result->message;
        EXPECT_EQ(run.file, content);
        EXPECT_EQ(proxy.log().find("/direct/"), std::string::npos);
    }
}

TEST(Proxy, AProxyThatCannotBeReachedIsATransientFailure) {
    test::TempDir dir;
    test::ChunkServer server;
    test::LogCapture log;
    test::ScopedEnv http("http_proxy", ("http://127.0.0.1:" + std::to_string(freePort())).c_str());
    test::ScopedEnv none("no_proxy", nullptr);
    test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    const Outcome run = download(server, dir, "unreachable", std::string(100, 'u'));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->message, "download incomplete: 1 of 1 chunks failed");
    EXPECT_TRUE(log.contains("Retrying chunk unreachable:0 in 1 ms (retry 1 of 3)"));
    EXPECT_EQ(server.totalRequests(), 0);
}

}  // namespace
}  // namespace tolvane
