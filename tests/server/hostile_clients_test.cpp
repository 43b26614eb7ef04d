// Hostile and careless clients against one running server, all at once and bounded in count
// and time: hundreds of idle connections, slow headers, oversized bodies and frames, a
// WebSocket client that floods pings and never reads, pages that never read while a download
// runs. The server must keep answering GET /health, stay within a bounded amount of memory,
// and deliver every message of the run, in order, to the pages that do read.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/json.hpp>

#include "common/json.h"
#include "common/strings.h"
#include "download/chunk_server.h"
#include "download/http_fetcher.h"
#include "download/local_address.h"
#include "support/fixtures.h"
#include "server/test_client.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 4;  // sanitized builds run a quarter of the crowd
#else
constexpr int kScale = 1;
#endif

tcp::endpoint endpointOf(int port) { return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}; }

// True when the server has closed `socket` (end of stream or reset), reading what it sent.
bool serverClosed(tcp::socket& socket) {
    socket.non_blocking(true);
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) return false;
        if (ec) return true;
    }
}

TEST(HostileClientsTest, ServerStaysResponsiveAndBoundedAndSteadyPagesMissNothing) {
    // A run of a few reporting ticks.
    test::ChunkServer chunks;
    std::string content;
    for (int i = 0; i < 30 * 1000; ++i) content += static_cast<char>('a' + i % 26);
    Manifest manifest;
    manifest.ProductId = "hostile";
    manifest.Version = "1";
    manifest.Files.push_back(test::serveChunkedFile(chunks, "run.bin", content, 1000));
    // One reply at a time, however many requests the engine has in flight.
    auto oneAtATime = std::make_shared<std::mutex>();
    for (int i = 0; i < 30; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.beforeReply = [oneAtATime] {
            std::lock_guard lock(*oneAtATime);
            std::this_thread::sleep_for(20ms);
        };
        chunks.route("/run.bin/" + std::to_string(i), r);
    }

    auto options = test::fastOptions();
    options.readTimeout = 1500ms;
    test::TestServer s(options);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak counter
    const long rssBefore = test::procStatusKiB("VmRSS:");
    asio::io_context ioc;

    // Pages that read: they must receive every message, in the same order.
    test::WsTestClient steady[2];
    for (auto& page : steady) {
        ASSERT_EQ(page.connect(s.port), 101);
        ASSERT_TRUE(page.readType("connected"));
    }
    // Pages that never read.
    const int kSilentPages = 20 / kScale;
    std::vector<std::unique_ptr<test::WsTestClient>> silentPages;
    for (int i = 0; i < kSilentPages; ++i) {
        silentPages.push_back(std::make_unique<test::WsTestClient>());
        silentPages.back()->setSmallReceiveBuffer();
        ASSERT_EQ(silentPages.back()->connect(s.port), 101);
    }

    // Idle connections that never send a byte, and slow headers a byte at a time.
    const int kIdle = 400 / kScale;
    const int kSlow = 40 / kScale;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.emplace_back(ioc);
        idle.back().connect(endpointOf(s.port));
    }
    std::vector<tcp::socket> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back(ioc);
        slow.back().connect(endpointOf(s.port));
        asio::write(slow.back(), asio::buffer(std::string_view("GET /health HTTP/1.1\r\n")));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> healthOk{0};
    std::atomic<int> healthFailed{0};
    {
        std::vector<std::jthread> crowd;
        // Room made first: mingw's g++ -O3 warns of the growth path (-Warray-bounds), wrongly.
        crowd.reserve(16);
        // The page's own checks keep working throughout.
        crowd.emplace_back([&] {
            while (!stop) {
                const int status = test::httpRequest(s.port, "GET", "/health").status;
                (status == 200 ? healthOk : healthFailed)++;
                std::this_thread::sleep_for(50ms);
            }
        });
        // Bodies over the limit: announced (refused on the headers) and streamed (refused when
        // the limit is reached).
        crowd.emplace_back([&] {
            for (int i = 0; i < 20 / kScale; ++i) {
                const auto reply = test::rawExchange(
                    s.port, "POST /download HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n{");
                EXPECT_EQ(reply.status, 413);
            }
            asio::io_context local;
            tcp::socket socket(local);
            socket.connect(endpointOf(s.port));
            asio::write(socket, asio::buffer(std::string_view(
                                    "POST /download HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")));
            const std::string piece(1 << 20, ' ');
            const std::string chunk = format("%zx\r\n", piece.size()) + piece + "\r\n";
            boost::system::error_code ec;
            for (int i = 0; i < 40 && !ec; ++i) asio::write(socket, asio::buffer(chunk), ec);
            EXPECT_TRUE(ec || serverClosed(socket));  // refused once past 32 MiB
        });
        // A WebSocket frame far beyond what one message may hold.
        crowd.emplace_back([&] {
            test::WsTestClient big;
            ASSERT_EQ(big.connect(s.port), 101);
            big.send(std::string(40 << 20, 'x'));
            EXPECT_TRUE(big.closedByServer(5s));
        });
        // Pings as fast as the connection takes them, never reading a pong.
        crowd.emplace_back([&] {
            asio::io_context local;
            boost::beast::websocket::stream<tcp::socket> ws(local);
            ws.next_layer().open(tcp::v4());
            ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
            ws.next_layer().connect(endpointOf(s.port));
            ws.handshake(format("127.0.0.1:%d", s.port), "/ws");
            ws.next_layer().non_blocking(true);
            const std::string ping = R"({"type":"ping"})";
            boost::system::error_code ec;
            int sent = 0;
            while (!ec && sent < 200000) {
                ws.write(asio::buffer(ping), ec);
                if (!ec) ++sent;
            }
            std::printf("ping flood: %d pings before the connection stopped taking them (%s)\n", sent,
                        ec.message().c_str());
        });
        // Slow headers: one more byte every 100 ms until the server has cut them all.
        crowd.emplace_back([&] {
            const auto end = std::chrono::steady_clock::now() + 6s;
            while (std::chrono::steady_clock::now() < end) {
                int open = 0;
                for (auto& socket : slow) {
                    boost::system::error_code ec;
                    if (socket.is_open()) asio::write(socket, asio::buffer("X", 1), ec);
                    if (ec || !socket.is_open()) {
                        socket.close(ec);
                    } else {
                        ++open;
                    }
                }
                if (open == 0) break;
                std::this_thread::sleep_for(100ms);
            }
        });

        // The download, followed by the pages that read.
        std::vector<std::string> received[2];
        {
            std::vector<std::jthread> readers;
            readers.reserve(2);
            for (int i = 0; i < 2; ++i) {
                readers.emplace_back([&, i] {
                    while (auto message = steady[i].read(20s)) {
                        received[i].push_back(*message);
                        if (message->find("\"type\":\"complete\"") != std::string::npos) break;
                    }
                });
            }
            const std::string body = "{\"manifest\":" + test::manifestJson(manifest) + "}";
            EXPECT_EQ(test::httpRequest(s.port, "POST", "/download", {}, body).status, 200);
        }
        EXPECT_EQ(test::readFile(s.dir / "run.bin"), content);
        ASSERT_FALSE(received[0].empty());
        EXPECT_NE(received[0].back().find("\"type\":\"complete\""), std::string::npos);
        EXPECT_EQ(received[1], received[0]);
        std::int64_t last = -1;
        int progress = 0;
        for (const auto& message : received[0]) {
            const auto at = message.find("\"bytesDownloaded\":");
            if (message.find("\"type\":\"progress\"") == std::string::npos || at == std::string::npos) continue;
            const std::int64_t bytes = std::atoll(message.c_str() + at + 18);
            EXPECT_GE(bytes, last) << message;
            last = bytes;
            ++progress;
        }
        EXPECT_GE(progress, 2);  // reporting ticks and the final report
        EXPECT_EQ(last, static_cast<std::int64_t>(content.size()));

        // Idle connections and slow headers are cut by the read limit.
        EXPECT_TRUE(test::waitFor([&] {
            int closed = 0;
            for (auto& socket : idle) closed += serverClosed(socket) ? 1 : 0;
            return closed == kIdle;
        }));
        stop = true;
    }
    EXPECT_GT(healthOk.load(), 0);
    EXPECT_EQ(healthFailed.load(), 0);
    EXPECT_EQ(test::httpRequest(s.port, "GET", "/health").status, 200);

    const long rssPeak = test::procStatusKiB("VmHWM:");
    // The clients live in this process too: the peak includes their 40 MiB frame.
    std::printf("hostile clients: %d idle, %d slow-header, %d silent pages; peak RSS %ld KiB (%ld KiB before)\n",
                kIdle, kSlow, kSilentPages, rssPeak, rssBefore);
    if (kScale == 1) {
        // The streamed body alone may take its 32 MiB limit; everything else is small.
        EXPECT_LT(rssPeak - rssBefore, 256 * 1024);
    }
}

// One single-chunk download through POST /download, followed to its end.
struct ReachProbe {
    int port;
    test::WsTestClient& ws;
    int runs = 0;

    // The run's end: "complete", or the error GET /progress shows for its failed chunk.
    std::string fetch(const std::string& url, const std::string& origin, const std::string& body) {
        const std::string product = "reach-" + std::to_string(++runs);
        Manifest m;
        m.ProductId = product;
        m.Version = "1";
        m.Files.push_back(FileEntry{product + ".bin", static_cast<std::int64_t>(body.size()), "",
                                    {ChunkEntry{0, static_cast<std::int64_t>(body.size()), test::sha256Hex(body), url}}});
        std::vector<std::pair<std::string, std::string>> headers;
        if (!origin.empty()) headers.emplace_back("Origin", origin);
        const auto reply = test::httpRequest(port, "POST", "/download", headers,
                                             "{\"manifest\":" + test::manifestJson(m) + "}");
        if (reply.status != 200) return "POST answered " + std::to_string(reply.status);
        while (auto message = ws.read(std::chrono::seconds(20))) {
            const auto v = boost::json::parse(*message).as_object();
            const auto* name = v.if_contains("productId");
            if (!name || name->as_string() != product) continue;
            const auto type = v.at("type").as_string();
            if (type == "complete") return "complete";
            if (type != "error") continue;
            const auto progress = boost::json::parse(test::httpRequest(port, "GET", "/progress").body);
            return std::string(progress.at("error").as_string());
        }
        return "no end";
    }
};

// A page on another machine reaches no further through the bridge than its browser lets it:
// with its Origin, chunk URLs to loopback or private addresses, by address, by a name that
// resolves to one, or by a redirect from an allowed address, are refused before anything is
// sent to them, and not tried again. A local program (no Origin) and a page on this machine
// keep their reach, and BRIDGE_ALLOW_LOCAL_SOURCES gives it back to every page.
TEST(HostileClientsTest, PublicPagesReachNoLocalNetworkThroughTheBridge) {
    const std::string body = "a chunk from somewhere";
    test::ChunkServer inside;   // a service on the user's machine or network
    test::ChunkServer outside;  // stands for a public store: the rule is told to pass its port
    inside.serve("/c", body);
    outside.route("/hop", test::Route{.status = 302, .reason = "Found", .headers = {{"Location", inside.url("/c")}}});
    std::unique_ptr<test::ChunkServer> inside6;
    try {
        inside6 = std::make_unique<test::ChunkServer>("::1");
        inside6->serve("/c", body);
    } catch (const std::exception&) {
        // No IPv6 loopback on this machine: [::1] cannot be shown.
    }
    test::ScopedEnv origins("BRIDGE_ALLOWED_ORIGINS", nullptr);
    const auto makeEngine = [&](const test::TempDir& dir) {
        DownloaderOptions engine;
        engine.retryBase = 1ms;
        const int outsidePort = outside.port();
        engine.fetcher = makeHttpFetcher({.publicAddress = [outsidePort](std::span<const std::uint8_t> a, int port) {
            return port == outsidePort || !isLocalNetworkAddress(a);
        }});
        return std::make_shared<Downloader>(dir.str(), engine);
    };
    test::TempDir dir;
    auto server = Server::NewServer(makeEngine(dir), test::fastOptions());
    ASSERT_FALSE(server->Start(0));
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(server->boundPort()), 101);
    ReachProbe probe{server->boundPort(), ws};

    const std::string refused = "Failed to download reach-%d.bin: refused to fetch from a local network address: ";
    const std::string page = "https://tolvane.example";
    struct Case {
        std::string name, url;
        std::string refusedUrl;  // the URL the refused connection was for
        bool reachableHere;      // a service answers there on this machine
    };
    std::vector<Case> cases = {
        {"127.0.0.1", inside.url("/c"), inside.url("/c"), true},
        {"localhost", "http://localhost:" + std::to_string(inside.port()) + "/c",
         "http://localhost:" + std::to_string(inside.port()) + "/c", true},
        {"redirect", outside.url("/hop"), inside.url("/c"), true},
        {"10.0.0.1", "http://10.0.0.1:9/c", "http://10.0.0.1:9/c", false},
        {"192.168.1.1", "http://192.168.1.1/c", "http://192.168.1.1/c", false},
        {"mapped", "http://[::ffff:127.0.0.1]:" + std::to_string(inside.port()) + "/c",
         "http://[::ffff:127.0.0.1]:" + std::to_string(inside.port()) + "/c", false},
    };
    if (inside6) cases.push_back({"[::1]", inside6->url("/c"), inside6->url("/c"), true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int run = probe.runs + 1;
        EXPECT_EQ(probe.fetch(c.url, page, body), format(refused.c_str(), run) + c.refusedUrl);
        EXPECT_EQ(inside.connections(), 0);
        if (inside6) {
            EXPECT_EQ(inside6->connections(), 0);
        }
    }
    EXPECT_EQ(outside.requests("/hop"), 1) << "a refusal is not tried again";

    // Without an Origin, and from a page on this machine, the same services are reached.
    for (const auto& c : cases) {
        if (!c.reachableHere) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe.fetch(c.url, "", body), "complete");
        EXPECT_EQ(test::readFile(dir.path() / ("reach-" + std::to_string(probe.runs) + ".bin")), body);
    }
    EXPECT_EQ(probe.fetch(inside.url("/c"), "http://localhost:5173", body), "complete");
    ws.close(1000);
    server->Stop();

    test::ScopedEnv allow("BRIDGE_ALLOW_LOCAL_SOURCES", "1");
    test::TempDir lifted;
    auto open = Server::NewServer(makeEngine(lifted), test::fastOptions());
    ASSERT_FALSE(open->Start(0));
    test::WsTestClient ws2;
    ASSERT_EQ(ws2.connect(open->boundPort()), 101);
    ReachProbe openProbe{open->boundPort(), ws2};
    EXPECT_EQ(openProbe.fetch(inside.url("/c"), page, body), "complete");
    open->Stop();
}

}  // namespace
}  // namespace tolvane
