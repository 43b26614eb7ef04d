// The server on a real loopback port: route table, Host guard, bad requests, origin policy,
// status and control endpoints, listener, TLS and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/strings.h"
#include "download/chunk_server.h"
#include "download/chunk_transfer.h"
#include "download/http_fetcher.h"
#include "support/fixtures.h"
#include "server/test_client.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;
using test::rawExchange;

TEST(ServerRoutesTest, DispatchOrderAndPlatformAnswers) {
    test::TestServer s;
    struct Case {
        const char* request;
        int status;
        const char* body;  // nullptr: not checked
    };
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, nullptr},
        {"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, ""},
        {"GET /download HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
        {"GET /pause HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
        {"POST /progress HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, ""},
        {"HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
        {"get /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
        {"options /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, ""},
        {"GET /health/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "404 page not found\n"},
        {"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "404 page not found\n"},
        {"GET //health HTTP/1.1\r\nHost: localhost\r\n\r\n", 301, nullptr},
        {"GET /%68ealth HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr},
        // Host guard first, on every path, /ws and unknown ones included.
        {"GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, ""},
        {"GET /health HTTP/1.1\r\nHost: localhost.evil.example:8765\r\n\r\n", 421, ""},
        {"GET /ws HTTP/1.1\r\nHost: evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 421, ""},
        {"GET /nothing HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, ""},
        {"GET /health HTTP/1.0\r\n\r\n", 421, ""},
        {"GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 421, ""},
        {"GET /health HTTP/1.1\r\nHost: LOCALHOST:8765\r\n\r\n", 200, nullptr},
        {"GET /health HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", 200, nullptr},
        // Requests the platform refuses before routing.
        {"GARBAGE\r\n\r\n", 400, nullptr},
        {"GET /health HTTP/9.9\r\nHost: localhost\r\n\r\n", 400, nullptr},
        {"GET /health HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n", 400, nullptr},
        {"GET /bad%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto reply = rawExchange(s.port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.request;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body) << c.request;
        }
        if (c.status != 200) {
            EXPECT_FALSE(reply.has("Access-Control-Allow-Methods")) << c.request;
        }
    }

    auto redirect = rawExchange(s.port, "GET /a/../progress?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/progress?x=1");

    // OPTIONS reaches the middleware on all six routes, which answers without the handler.
    for (const char* path : {"/health", "/download", "/pause", "/resume", "/progress", "/ws"}) {
        auto reply = httpRequest(s.port, "OPTIONS", path);
        EXPECT_EQ(reply.status, 204) << path;
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << path;
        EXPECT_FALSE(reply.has("Access-Control-Allow-Origin")) << path;
    }
}

TEST(ServerRoutesTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
    auto options = test::fastOptions();
    options.bodyLimit = 64 * 1024;
    test::TestServer s(options);

    const std::string bigHeader = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') +
                                  "\r\n\r\n";
    EXPECT_EQ(rawExchange(s.port, bigHeader).status, 431);

    auto tooLarge = rawExchange(s.port, "POST /download HTTP/1.1\r\nHost: localhost\r\nContent-Length: 70000\r\n\r\n{");
    EXPECT_EQ(tooLarge.status, 413);

    // Just under the limit is read and decoded.
    const std::string body = "{\"token\":\"" + std::string(60 * 1024, 'x') + "\"} ";
    EXPECT_EQ(httpRequest(s.port, "POST", "/download", {}, body).status, 200);
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

// A request that will be refused is answered on its headers: its body is never waited for
// (none is sent here), and the connection closes since the body was not read.
TEST(ServerRoutesTest, RefusalsComeBeforeTheBody) {
    test::TestServer s;
    const std::string body = "Content-Length: 10000000\r\n";
    const struct {
        std::string head;
        int status;
    } cases[] = {
        {"POST /download HTTP/1.1\r\nHost: evil.example\r\n" + body, 421},
        {"POST /download HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n" + body, 403},
        {"POST /download HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\nExpect: 100-continue\r\n" +
             body,
         403},
        {"POST /nowhere HTTP/1.1\r\nHost: localhost\r\n" + body, 404},
        {"POST /download HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554433\r\n", 413},
    };
    for (const auto& c : cases) {
        auto reply = rawExchange(s.port, c.head + "\r\n");
        EXPECT_EQ(reply.status, c.status) << c.head;
        EXPECT_EQ(reply.header("Connection"), "close") << c.head;
    }
    EXPECT_EQ(s->options().bodyLimit, 32u << 20);
}

TEST(ServerRoutesTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    test::TestServer s;
    auto reply = rawExchange(s.port,
                             "POST /pause HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
                             "GET /progress HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(test::waitFor([&] { return s.downloader->GetProgress().IsPaused; }));
}

TEST(OriginPolicyServerTest, GrantsRefusalsAndPreflightsOnTheWire) {
    test::ScopedEnv origins("BRIDGE_ALLOWED_ORIGINS", nullptr);
    test::TestServer s;

    auto allowed = httpRequest(s.port, "POST", "/pause", {{"Origin", "http://localhost:9999"}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:9999");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(allowed.values("Vary"), std::vector<std::string>{"Origin"});
    EXPECT_EQ(allowed.header("Content-Type"), "application/json");
    EXPECT_EQ(allowed.body, "{\"message\":\"Workers paused\",\"status\":\"paused\"}\n");
    ASSERT_TRUE(s.downloader->GetProgress().IsPaused);
    s.downloader->Resume();

    // Refused origins never reach the handler: the engine stays unpaused.
    for (const char* origin : {"https://evil.example", "null", "http://LOCALHOST:5173"}) {
        auto refused = httpRequest(s.port, "POST", "/pause", {{"Origin", origin}});
        EXPECT_EQ(refused.status, 403) << origin;
        EXPECT_TRUE(refused.body.empty()) << origin;
        EXPECT_FALSE(refused.has("Access-Control-Allow-Origin")) << origin;
        EXPECT_EQ(refused.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << origin;
    }
    EXPECT_FALSE(s.downloader->GetProgress().IsPaused);

    auto preflight = httpRequest(s.port, "OPTIONS", "/download",
                                 {{"Origin", "https://tolvane.example"},
                                  {"Access-Control-Request-Headers", "X-Custom, Content-Type"},
                                  {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://tolvane.example");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "X-Custom, Content-Type");
    EXPECT_EQ(preflight.values("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Headers"}));
    EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");

    auto noOrigin = httpRequest(s.port, "GET", "/health");
    EXPECT_EQ(noOrigin.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
    EXPECT_FALSE(noOrigin.has("Access-Control-Allow-Origin"));
}

TEST(OriginPolicyServerTest, LoneCommaAllowsNoPageButServesTools) {
    test::ScopedEnv origins("BRIDGE_ALLOWED_ORIGINS", ",");
    test::TestServer s;
    auto preflight = httpRequest(s.port, "OPTIONS", "/download", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_FALSE(preflight.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(httpRequest(s.port, "POST", "/download", {{"Origin", "http://localhost:5173"}}, "{}").status, 403);
    test::WsTestClient ws;
    EXPECT_EQ(ws.connect(s.port, "http://localhost:5173"), 403);
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

TEST(EndpointsTest, HealthProgressPauseAndResume) {
    test::TestServer s;
    auto health = httpRequest(s.port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    const std::string prefix = "{\"status\":\"healthy\",\"time\":";
    ASSERT_EQ(health.body.rfind(prefix, 0), 0u) << health.body;
    const std::string rest = health.body.substr(prefix.size());
    const auto comma = rest.find(',');
    EXPECT_EQ(comma, 10u) << "seconds, not milliseconds: " << rest;
    EXPECT_EQ(rest.substr(comma), ",\"version\":\"" TOLVANE_VERSION "\"}\n");

    auto progress = httpRequest(s.port, "GET", "/progress");
    EXPECT_EQ(progress.body,
              "{\"percent\":0,\"bytesDownloaded\":0,\"totalBytes\":0,\"currentFile\":\"\",\"fileProgress\":0,"
              "\"speed\":0,\"eta\":0,\"activeConnections\":0,\"isComplete\":false,\"isPaused\":false,"
              "\"productId\":\"\",\"version\":\"\"}\n");

    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));

    EXPECT_EQ(httpRequest(s.port, "POST", "/pause").status, 200);
    EXPECT_NE(httpRequest(s.port, "GET", "/progress").body.find("\"isPaused\":true"), std::string::npos);
    EXPECT_EQ(ws.read(), "{\"isPaused\":true,\"type\":\"paused\"}\n");

    for (int i = 0; i < 2; ++i) {
        auto resumed = httpRequest(s.port, "POST", "/resume");
        EXPECT_EQ(resumed.body, "{\"message\":\"Workers resumed\",\"status\":\"resumed\"}\n");
    }
    EXPECT_EQ(ws.read(), "{\"isPaused\":false,\"type\":\"resumed\"}\n");
    EXPECT_EQ(ws.read(), "{\"isPaused\":false,\"type\":\"resumed\"}\n");
}

TEST(ListenerTest, PlainStartLogsHowToEnableTlsAndAPortInUseIsAFailedStart) {
    test::LogCapture log;
    test::ScopedEnv cert("BRIDGE_TLS_CERT", "  ");
    test::ScopedEnv key("BRIDGE_TLS_KEY", nullptr);
    test::TestServer first;
    EXPECT_FALSE(first.startError);
    EXPECT_TRUE(log.contains("Starting HTTP server on http://127.0.0.1:0 (TLS disabled)"));
    EXPECT_TRUE(log.contains("To enable TLS, set BRIDGE_TLS_CERT and BRIDGE_TLS_KEY or place certs at one of: \n- "));
    EXPECT_TRUE(log.contains("Example (mkcert): mkcert -install && mkcert -cert-file \"" + first.configDir.str() +
                             "/Tolvane Bridge/certs/localhost.pem\" -key-file \""));

    // A second server on the same port: the bind failure is Start's error, known on return.
    auto downloader = std::make_shared<Downloader>(first.dir.str());
    auto second = Server::NewServer(downloader, test::fastOptions());
    const auto err = second->Start(first.port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind(format("listen tcp 127.0.0.1:%d: bind: ", first.port), 0), 0u) << err->message;
    EXPECT_EQ(second->boundPort(), 0);
    second->Stop();
    EXPECT_EQ(httpRequest(first.port, "GET", "/health").status, 200);
}

TEST(ListenerTest, ServesHttpsAndWssWithAConfiguredPair) {
    test::TempDir certs;
    auto pair = test::generateCert(certs);
    ASSERT_FALSE(pair.cert.empty()) << "openssl could not make a certificate";
    test::LogCapture log;
    test::ScopedEnv cert("BRIDGE_TLS_CERT", (" " + pair.cert + " ").c_str());
    test::ScopedEnv key("BRIDGE_TLS_KEY", pair.key.c_str());
    test::TestServer s;
    ASSERT_NE(s.port, 0);
    EXPECT_TRUE(log.contains("Starting HTTPS server on https://127.0.0.1:0"));

    auto reply = test::httpsGet(s.port, "/health", pair.cert);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"healthy\""), std::string::npos);
    EXPECT_EQ(rawExchange(s.port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 0);  // no plain fallback

    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port, "https://localhost:5173", pair.cert), 101);
    EXPECT_EQ(ws.read(), "{\"message\":\"Connected to Tolvane Bridge\",\"type\":\"connected\"}\n");
    EXPECT_TRUE(s->publish("{\"type\":\"x\"}\n"));
    EXPECT_EQ(ws.read(), "{\"type\":\"x\"}\n");
}

// The chunk fetcher against a real TLS service (the bridge's own listener) whose certificate no
// system store holds: verified only against the authorities file it is given, and the program
// takes that file from BRIDGE_DEV_CA_FILE.
TEST(ChunkFetcherTlsTest, TrustsATestAuthorityOnlyWhenTheSettingNamesIt) {
    test::TempDir certs;
    auto pair = test::generateCert(certs);
    test::TempDir other;
    auto otherPair = test::generateCert(other);
    ASSERT_FALSE(pair.cert.empty() || otherPair.cert.empty()) << "openssl could not make a certificate";
    test::ScopedEnv cert("BRIDGE_TLS_CERT", pair.cert.c_str());
    test::ScopedEnv key("BRIDGE_TLS_KEY", pair.key.c_str());
    test::TestServer s;
    ASSERT_NE(s.port, 0);
    const std::string url = format("https://127.0.0.1:%d/health", s.port);

    struct Case {
        const char* what;
        std::string caFile;
        bool fetched;
    };
    const Case cases[] = {
        {"the service's own authority", pair.cert, true},
        {"the system's authorities", "", false},
        {"another authority", otherPair.cert, false},
    };
    for (const auto& c : cases) {
        HttpFetcherOptions options;
        options.caFile = c.caFile;
        auto session = makeHttpFetcher(options)->newSession({});
        FetchedChunk chunk;
        const Status status = session->fetch(url, chunk);
        EXPECT_EQ(!status, c.fetched) << c.what << ": " << (status ? status->message : "fetched");
        if (c.fetched) {
            EXPECT_NE(chunk.body.find("\"healthy\""), std::string::npos) << c.what;
        } else if (status) {
            EXPECT_EQ(status->message.rfind("failed to fetch chunk: ", 0), 0u) << c.what << ": " << status->message;
        }
    }

    test::LogCapture log;
    {
        test::ScopedEnv setting("BRIDGE_DEV_CA_FILE", pair.cert.c_str());
        EXPECT_EQ(httpFetcherOptionsFromEnvironment().caFile, pair.cert);
        EXPECT_TRUE(log.contains("Warning: BRIDGE_DEV_CA_FILE=" + pair.cert));
    }
    test::ScopedEnv unset("BRIDGE_DEV_CA_FILE", nullptr);
    EXPECT_EQ(httpFetcherOptionsFromEnvironment().caFile, "");
}

// Over TLS a connection costs a handshake at both ends: a session gives an HTTPS/1.1 service
// whose answers come at once 4 connections, and one whose answers wait (a long line, or a slow
// service: the wait cannot tell) the 16 of plain HTTP/1.1, as soon as its first answers show it.
TEST(ChunkFetcherTlsTest, AnHttps1ServiceGetsMoreConnectionsOnlyWhenItsAnswersWait) {
    test::TempDir certs;
    const auto pair = test::generateCert(certs);
    ASSERT_FALSE(pair.cert.empty()) << "openssl could not make a certificate";
    // The connections a fresh session opens to fetch 80 chunks whose answers wait `wait`, when
    // answers that wait 30 ms or more are far ones.
    const auto connectionsFor = [&](std::chrono::milliseconds wait) {
        test::ChunkServer server("127.0.0.1", {pair.cert, pair.key});
        test::TempDir dir;
        auto file = std::make_shared<FileEntry>();
        file->Path = "out.bin";
        std::vector<ChunkJob> jobs;
        std::string content;
        for (int i = 0; i < 80; ++i) {
            const std::string body = "piece-" + std::to_string(i);
            const std::string path = "/p" + std::to_string(i);
            server.route(path, test::Route{.body = body, .headerDelay = wait});
            ChunkJob job;
            job.File = file;
            job.Chunk = ChunkEntry{static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(body.size()),
                                   test::sha256Hex(body), server.url(path)};
            job.OutputPath = (dir / "out.bin").string();
            jobs.push_back(job);
            content += body;
        }
        HttpFetcherOptions options;
        options.caFile = pair.cert;
        options.farWait = 30ms;
        auto session = makeHttpFetcher(options)->newSession({});
        std::size_t next = 0;
        downloadChunks([&](std::int64_t) -> const ChunkJob* { return next < jobs.size() ? &jobs[next++] : nullptr; },
                       *session, TransferReport{}, [&](const ChunkJob&, Status err, const TransferReport&) {
                           if (err) ADD_FAILURE() << err->message;
                       });
        EXPECT_EQ(test::readFile(dir / "out.bin"), content);
        return server.connections();
    };
    EXPECT_EQ(connectionsFor(60ms), 16);
    // A machine loaded far beyond its cores can hold even a loopback answer that long, and a
    // session then takes the service for a far one, as it must; so a near service is given
    // three sessions to be seen as near.
    int nearConnections = 0;
    for (int attempt = 0; attempt < 3 && nearConnections != 4; ++attempt) nearConnections = connectionsFor(0ms);
    EXPECT_EQ(nearConnections, 4);
}

TEST(ListenerTest, DiscoveredPairWinsOverASingleVariableAndBadPairsFailTheStart) {
    {
        test::TempDir support;
        test::ScopedEnv cert("BRIDGE_TLS_CERT", "/nonexistent/only-cert.pem");
        test::LogCapture log;
        test::TestServer s;  // APPDATA points at an empty folder: nothing to discover
        EXPECT_TRUE(log.contains("(TLS disabled)"));
    }
    {
        test::LogCapture log;
        test::ScopedEnv cert("BRIDGE_TLS_CERT", "/nonexistent/cert.pem");
        test::ScopedEnv key("BRIDGE_TLS_KEY", "/nonexistent/key.pem");
        test::TestServer s(test::fastOptions(), false);
        ASSERT_TRUE(s.startError);
        EXPECT_EQ(s.startError->message, "open /nonexistent/cert.pem: No such file or directory");
        EXPECT_EQ(s->boundPort(), 0);
    }
    {
        test::TempDir certs;
        auto pair = test::generateCert(certs);
        test::TempDir other;
        auto otherPair = test::generateCert(other);
        test::LogCapture log;
        test::ScopedEnv cert("BRIDGE_TLS_CERT", pair.cert.c_str());
        test::ScopedEnv key("BRIDGE_TLS_KEY", otherPair.key.c_str());  // not the certificate's key
        test::TestServer s(test::fastOptions(), false);
        ASSERT_TRUE(s.startError);
        EXPECT_EQ(s.startError->message.rfind("tls: failed to load private key", 0), 0u) << s.startError->message;
        EXPECT_EQ(s->boundPort(), 0);
    }
}

// What a connection receives for `request` before the server ends it.
std::string answered(int port, std::string_view request) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return "(no connection)";
    test::setSocketTimeouts(socket.native_handle(), 5s);
    boost::asio::write(socket, boost::asio::buffer(request.data(), request.size()), ec);
    std::string text;
    char buffer[4096];
    while (!ec) text.append(buffer, socket.read_some(boost::asio::buffer(buffer), ec));
    return text;
}

// Connections the peer check turns away get no byte whatever they send; the log says so at
// most once a minute; the check runs once per connection, not per request, and the
// user's own programs are served meanwhile.
TEST(PeerCheckTest, RefusedConnectionsGetNoByteAndTheLogOneLineAMinute) {
    std::atomic<bool> refuse{true};
    std::atomic<int> checks{0};
    std::atomic<long long> now{0};
    auto options = test::fastOptions();
    options.admitsPeer = [&](std::uintptr_t) {
        ++checks;
        return !refuse.load();
    };
    options.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now.load())); };
    test::LogCapture log;
    test::TestServer s(options);
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const char* refused = "Refused a connection from another user's program";

    EXPECT_EQ(answered(s.port, health), "");
    EXPECT_EQ(answered(s.port, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n"), "");
    EXPECT_EQ(log.count(refused), 1u);
    now = 59;
    EXPECT_EQ(answered(s.port, health), "");
    EXPECT_EQ(log.count(refused), 1u);
    now = 60;
    EXPECT_EQ(answered(s.port, health), "");
    EXPECT_EQ(log.count(refused), 2u);

    refuse = false;
    checks = 0;
    const std::string keepAlive = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(answered(s.port, health).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const std::string three = answered(s.port, keepAlive + keepAlive + health);
    std::size_t replies = 0;
    for (auto at = three.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos; at = three.find("HTTP/1.1 200", at + 1)) {
        ++replies;
    }
    EXPECT_EQ(replies, 3u) << three;
    EXPECT_EQ(checks.load(), 2);
    EXPECT_EQ(log.count(refused), 2u);
}

// An accept that keeps failing has the listening socket made anew on the same port, and
// serving goes on there.
TEST(ListenerTest, AcceptsThatKeepFailingHaveTheSocketBoundAnewOnTheSamePort) {
    std::atomic<int> faults{3};
    auto options = test::fastOptions();
    options.acceptFault = [&] {
        return faults.fetch_sub(1) > 0 ? boost::system::error_code(EIO, boost::system::system_category())
                                       : boost::system::error_code();
    };
    test::LogCapture log;
    test::TestServer s(options);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rawExchange(s.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 0);
    EXPECT_TRUE(log.waitFor(format("HTTP server: accepting on 127.0.0.1:%d kept failing; listening on a new socket", s.port)));
    EXPECT_EQ(log.count("HTTP server error: accept tcp 127.0.0.1:"), 3u);
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
    EXPECT_EQ(s->boundPort(), s.port);
}

TEST(LifecycleTest, StopWithoutStartAndPublicationsAfterStop) {
    test::TempDir dir;
    test::LogCapture log;
    auto server = Server::NewServer(std::make_shared<Downloader>(dir.str()));
    server->Stop();
    EXPECT_TRUE(log.lines().empty());
    // A run that outlives its server keeps publishing: never blocks, never queues.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(server->publish("{}\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LifecycleTest, StopClosesIdleConnectionsAndWaitsBoundedForRequestsInProgress) {
    test::LogCapture log;
    test::TestServer s;
    namespace asio = boost::asio;
    asio::io_context ioc;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(s.port));
    asio::ip::tcp::socket idle(ioc);
    idle.connect(ep);
    asio::ip::tcp::socket partial(ioc);
    partial.connect(ep);
    const std::string head = "POST /download HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{";
    asio::write(partial, asio::buffer(head));

    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    s->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(log.contains("Server shutdown error: "));  // the half-sent request held it to the limit
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);  // closed by the server
    EXPECT_EQ(rawExchange(s.port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 500ms).status, 0);
}

TEST(LifecycleTest, IdleFloodIsCutByTheReadLimitWhileOthersAreServed) {
    auto options = test::fastOptions();
    options.readTimeout = 1s;
    test::TestServer s(options);
    namespace asio = boost::asio;
    asio::io_context ioc;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(s.port));
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 500; ++i) {
        silent.emplace_back(ioc);
        silent.back().connect(ep);
    }
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
    std::this_thread::sleep_for(1500ms);
    int closed = 0;
    for (auto& socket : silent) {
        socket.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
    }
    EXPECT_EQ(closed, 500);
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tolvane
