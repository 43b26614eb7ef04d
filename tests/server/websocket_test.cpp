// The WebSocket progress channel with real Beast clients: handshake, welcome, ping, bad
// frames, close codes, a stalled client (bounded writes), many clients during a download,
// and Stop with clients connected.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "download/chunk_server.h"
#include "server/test_client.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;

const std::string kWelcome = "{\"message\":\"Connected to Tolvane Bridge\",\"type\":\"connected\"}\n";

TEST(WebSocketTest, HandshakeRefusals) {
    test::LogCapture log;
    test::TestServer s;
    EXPECT_EQ(httpRequest(s.port, "GET", "/ws").status, 400);
    const std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    EXPECT_EQ(httpRequest(s.port, "POST", "/ws", upgrade).status, 405);
    auto badVersion = upgrade;
    badVersion[2].second = "8";
    EXPECT_EQ(httpRequest(s.port, "GET", "/ws", badVersion).status, 400);
    test::WsTestClient refused;
    EXPECT_EQ(refused.connect(s.port, "https://evil.example"), 403);
    EXPECT_TRUE(log.waitFor(
        "WebSocket upgrade error: websocket: request origin not allowed by the origin check (origin "
        "\"https://evil.example\")"));
    EXPECT_EQ(log.count("WebSocket upgrade error: "), 4u);
    EXPECT_EQ(s->clientCount(), 0u);
}

TEST(WebSocketTest, HandshakeReplyCarriesOnlyTheHandshakeHeaders) {
    test::TestServer s;
    const auto reply = test::rawExchange(
        s.port, format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                       s.port));
    EXPECT_EQ(reply.status, 101);
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Upgrade", "Connection", "Sec-WebSocket-Accept"}));
    EXPECT_EQ(reply.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, WelcomePingAndMessagesThatAreIgnored) {
    test::TestServer s;
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port, "http://localhost:5173"), 101);
    EXPECT_EQ(ws.read(), kWelcome);

    EXPECT_TRUE(ws.send(R"({"type":"ping","id":7})"));
    EXPECT_EQ(ws.read(), "{\"type\":\"pong\"}\n");  // the id is not echoed
    // No reply, connection stays open: the next ping is still answered.
    for (const char* ignored : {R"({"type":"PING"})", R"({"type":5})", R"({"TYPE":"ping"})", R"({})"}) {
        EXPECT_TRUE(ws.send(ignored));
    }
    EXPECT_TRUE(ws.send(R"({"type":"ping"} and then some text)"));
    EXPECT_EQ(ws.read(), "{\"type\":\"pong\"}\n");
    EXPECT_TRUE(ws.send(R"({"type":"ping"})", true));  // binary frames are decoded the same way
    EXPECT_EQ(ws.read(), "{\"type\":\"pong\"}\n");
}

TEST(WebSocketTest, BadMessagesAndCloseCodes) {
    struct Case {
        const char* name;
        std::function<void(test::WsTestClient&)> act;
        const char* errorLine;  // nullptr: no "WebSocket error" line
    };
    const Case cases[] = {
        {"plain text", [](auto& ws) { ws.send("hello"); }, nullptr},
        {"JSON array", [](auto& ws) { ws.send("[1,2]"); }, nullptr},
        {"empty message", [](auto& ws) { ws.send(""); }, nullptr},
        {"binary garbage", [](auto& ws) { ws.send(std::string("\x01\x02", 2), true); }, nullptr},
        {"close 1000", [](auto& ws) { ws.close(1000); }, "WebSocket error: websocket: close 1000 (normal)"},
        {"close 4000", [](auto& ws) { ws.close(4000); }, "WebSocket error: websocket: close 4000"},
        {"close 1001", [](auto& ws) { ws.close(1001); }, nullptr},
        {"dropped", [](auto& ws) { ws.drop(); }, nullptr},
    };
    test::TestServer s;
    for (const auto& c : cases) {
        test::LogCapture log;
        test::WsTestClient ws;
        ASSERT_EQ(ws.connect(s.port), 101) << c.name;
        ASSERT_EQ(ws.read(), kWelcome) << c.name;
        c.act(ws);
        EXPECT_TRUE(log.waitFor("WebSocket client disconnected")) << c.name;
        EXPECT_EQ(log.count("WebSocket error: "), c.errorLine ? 1u : 0u) << c.name;
        if (c.errorLine != nullptr) {
            EXPECT_TRUE(log.contains(c.errorLine)) << c.name;
        }
        EXPECT_TRUE(test::waitFor([&] { return s->clientCount() == 0; })) << c.name;
    }
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
}

TEST(WebSocketTest, StalledClientIsClosedAfterTheWriteLimitWhileOthersKeepReceiving) {
    test::LogCapture log;
    auto options = test::fastOptions();
    // Long enough for a healthy client to take 4 MiB under ThreadSanitizer.
    options.webSocketWriteTimeout = std::chrono::seconds(3);
    test::TestServer s(options);
    test::WsTestClient stalled;
    stalled.setSmallReceiveBuffer();
    ASSERT_EQ(stalled.connect(s.port), 101);
    test::WsTestClient healthy;
    ASSERT_EQ(healthy.connect(s.port), 101);
    ASSERT_EQ(healthy.read(), kWelcome);
    ASSERT_TRUE(test::waitFor([&] { return s->clientCount() == 2; }));

    // Messages far larger than the socket buffers: the stalled client (which never reads)
    // blocks its write at once.
    const std::string big = "{\"type\":\"big\",\"pad\":\"" + std::string(4 << 20, 'x') + "\"}\n";
    constexpr int kMessages = 6;
    std::jthread producer([&] {
        for (int i = 0; i < kMessages; ++i) s->publish(big);
        s->publish("{\"type\":\"last\"}\n");
    });
    for (int i = 0; i < kMessages; ++i) {
        auto message = healthy.read(10s);
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(message->size(), big.size());
    }
    EXPECT_EQ(healthy.read(10s), "{\"type\":\"last\"}\n");
    EXPECT_TRUE(log.contains("WebSocket write error: write timed out after 3000 ms"));
    EXPECT_EQ(log.count("WebSocket write error: "), 1u);
    EXPECT_TRUE(test::waitFor([&] { return s->clientCount() == 1; }));
}

// A peer that aborts its connection makes the next write to it fail at once: after the
// handshake (welcome), after a ping (pong), during a broadcast. Only that client goes; a
// steady client keeps receiving and the server keeps answering.
TEST(WebSocketTest, ClientResetDuringAWriteEndsOnlyThatClient) {
    struct Case {
        const char* name;
        int rounds;
        std::function<void(test::TestServer&)> act;
    };
    const Case cases[] = {
        // The welcome write fails only when the reset lands between the handshake reply
        // and the welcome, so this one takes many tries.
        {"reset after the upgrade request", 40, [](test::TestServer& s) { test::upgradeAndReset(s.port); }},
        {"ping then reset", 5,
         [](test::TestServer& s) {
             test::WsTestClient ws;
             ASSERT_EQ(ws.connect(s.port), 101);
             ASSERT_EQ(ws.read(), kWelcome);
             ASSERT_TRUE(ws.send(R"({"type":"ping"})"));
             ws.reset();
         }},
        {"reset during broadcasts", 5,
         [](test::TestServer& s) {
             test::WsTestClient ws;
             ASSERT_EQ(ws.connect(s.port), 101);
             ASSERT_EQ(ws.read(), kWelcome);
             ASSERT_TRUE(test::waitFor([&] { return s->clientCount() == 2; }));
             ws.reset();
             // Each write after the reset fails; the client is gone after the first.
             ASSERT_TRUE(test::waitFor([&] {
                 s->publish("{\"type\":\"filler\"}\n");
                 return s->clientCount() == 1;
             }));
         }},
    };
    test::TestServer s;
    test::WsTestClient steady;
    ASSERT_EQ(steady.connect(s.port), 101);
    ASSERT_EQ(steady.read(), kWelcome);
    ASSERT_TRUE(test::waitFor([&] { return s->clientCount() == 1; }));
    int mark = 0;
    for (const auto& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            c.act(s);
            ASSERT_TRUE(test::waitFor([&] { return s->clientCount() == 1; })) << c.name;
            const std::string marker = format("{\"type\":\"mark\",\"n\":%d}\n", ++mark);
            ASSERT_TRUE(s->publish(marker));
            EXPECT_EQ(steady.readType("mark"), marker) << c.name << " round " << round;
        }
        EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200) << c.name;
    }
}

TEST(WebSocketTest, StopCutsEveryClientWithinTheLimit) {
    test::LogCapture log;
    test::TestServer s;
    std::vector<std::unique_ptr<test::WsTestClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<test::WsTestClient>());
        ASSERT_EQ(clients.back()->connect(s.port), 101);
        ASSERT_EQ(clients.back()->read(), kWelcome);
    }
    const auto start = std::chrono::steady_clock::now();
    s->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(s->clientCount(), 0u);
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer(2s));
    EXPECT_EQ(log.count("WebSocket client disconnected"), 5u);
    EXPECT_EQ(log.count("WebSocket error: "), 0u);
    EXPECT_FALSE(s->publish("{}\n"));
}

// The load check: 50 clients during a real download all receive every message of the run,
// in the same order, ending with "complete"; Stop then returns in time with them connected.
TEST(WebSocketTest, FiftyClientsReceiveEveryProgressMessageInOrder) {
    test::ChunkServer chunks;
    std::string content;
    for (int i = 0; i < 40 * 1000; ++i) content += static_cast<char>('a' + i % 26);
    Manifest manifest;
    manifest.ProductId = "load";
    manifest.Version = "1";
    manifest.Files.push_back(test::serveChunkedFile(chunks, "big.bin", content, 1000));
    // Slow every chunk a little so the run lasts a few reporting ticks, one reply at a time
    // however many requests the engine has in flight.
    auto oneAtATime = std::make_shared<std::mutex>();
    for (int i = 0; i < 40; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.beforeReply = [oneAtATime] {
            std::lock_guard lock(*oneAtATime);
            std::this_thread::sleep_for(15ms);
        };
        chunks.route("/big.bin/" + std::to_string(i), r);
    }

    test::TestServer s;
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<test::WsTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::WsTestClient>());
        ASSERT_EQ(clients.back()->connect(s.port), 101);
        ASSERT_EQ(clients.back()->read(), kWelcome);
    }
    std::vector<std::vector<std::string>> received(kClients);
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < kClients; ++i) {
            readers.emplace_back([&, i] {
                while (auto message = clients[i]->read(20s)) {
                    received[i].push_back(*message);
                    if (message->find("\"type\":\"complete\"") != std::string::npos) break;
                }
            });
        }
        const std::string body = "{\"manifest\":" + test::manifestJson(manifest) + "}";
        EXPECT_EQ(httpRequest(s.port, "POST", "/download", {}, body).status, 200);
    }
    EXPECT_EQ(test::readFile(s.dir / "big.bin"), content);
    ASSERT_GE(received[0].size(), 3u);  // a few ticks, the final report, complete
    EXPECT_NE(received[0].back().find("\"type\":\"complete\""), std::string::npos);
    EXPECT_TRUE(std::any_of(received[0].begin(), received[0].end(), [](const std::string& m) {
        return m.find("\"type\":\"progress\",\"percent\":100,") != std::string::npos;
    }));
    for (int i = 1; i < kClients; ++i) EXPECT_EQ(received[i], received[0]) << "client " << i;

    const auto start = std::chrono::steady_clock::now();
    s->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer(2s));
}

}  // namespace
}  // namespace tolvane
