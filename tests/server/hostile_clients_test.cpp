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
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "common/strings.h"
#include "download/chunk_server.h"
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
    for (int i = 0; i < 30; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.headerDelay = 80ms;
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

}  // namespace
}  // namespace tolvane
