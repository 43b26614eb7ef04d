// Transport-free parts of request handling: path canonicalisation, the Host guard, the
// origin policy, the endpoints, the broadcast queue and the wire form of the download messages.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "server/broadcast_queue.h"
#include "server/download_messages.h"
#include "server/host_guard.h"
#include "server/origin_policy.h"
#include "server/router.h"
#include "server/endpoints.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

TEST(RouterTest, CleanPathKeepsTrailingSlashAndResolvesDotSegments) {
    const std::pair<const char*, const char*> cases[] = {
        {"/health", "/health"}, {"//health", "/health"},   {"/./health", "/health"}, {"/a/../health", "/health"},
        {"/..", "/"},           {"/health/", "/health/"},  {"/a//b/", "/a/b/"},      {"", "/"},
        {"/", "/"},             {"/../../ws", "/ws"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanUrlPath(in), want) << in;
}

TEST(RouterTest, TargetsAreDecodedAndMalformedOnesRefused) {
    auto t = parseTarget("/%68ealth?a=1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, "/health");
    EXPECT_EQ(t->query, "a=1");
    auto absolute = parseTarget("http://127.0.0.1:8765/progress");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->path, "/progress");
    EXPECT_FALSE(parseTarget("/bad%zz"));
    EXPECT_FALSE(parseTarget("no-slash"));
}

TEST(HostGuardTest, OnlyLoopbackNamesPass) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},         {"127.0.0.1:8765", true},   {"localhost", true},
        {"LocalHost:1", true},       {"[::1]", true},            {"[::1]:8765", true},
        {"localhost:", true},        {"evil.example", false},    {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false}, {"localhost:80x", false},   {"[::1", false},
        {"", false},                 {"127.0.0.2", false},       {"[::2]:80", false},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

TEST(OriginPolicyTest, LoadingFromTheEnvironmentValues) {
    auto builtin = OriginPolicy::fromValues(nullptr, "  ");
    EXPECT_EQ(builtin.origins().size(), 7u);
    EXPECT_EQ(builtin.allowedHosts(),
              (std::set<std::string>{"localhost", "tolvane.example", "tolvane-store.example", "www.tolvane.example"}));

    auto lone = OriginPolicy::fromValues(nullptr, ",");
    EXPECT_TRUE(lone.origins().empty());
    EXPECT_EQ(lone.match("http://localhost:5173"), OriginPolicy::Match::None);

    auto list = OriginPolicy::fromValues(nullptr, " http://localhost:3000/ , *, null, https://a.example:9 ,,https://[::1]:4");
    EXPECT_EQ(list.origins(),
              (std::set<std::string>{"http://localhost:3000/", "*", "null", "https://a.example:9", "https://[::1]:4"}));
    EXPECT_EQ(list.allowedHosts(), (std::set<std::string>{"localhost", "a.example", "::1"}));
    EXPECT_EQ(list.match("*"), OriginPolicy::Match::Exact);  // no wildcard
    EXPECT_EQ(list.match("null"), OriginPolicy::Match::Exact);
    EXPECT_EQ(list.match("http://localhost:3000"), OriginPolicy::Match::Host);
    EXPECT_EQ(list.match("http://[::1]:9"), OriginPolicy::Match::Host);

    const std::pair<const char*, bool> debug[] = {
        {"1", true}, {"TRUE", true}, {"Yes", true}, {" true ", true}, {"on", false}, {"0", false}, {"", false},
    };
    for (const auto& [value, want] : debug) EXPECT_EQ(OriginPolicy::fromValues(value, nullptr).corsDebug(), want) << value;
}

TEST(OriginPolicyTest, OriginRule) {
    auto p = OriginPolicy::fromValues(nullptr, nullptr);
    std::string host;
    EXPECT_EQ(p.match("https://tolvane.example"), OriginPolicy::Match::Exact);
    EXPECT_EQ(p.match("http://localhost:9999", &host), OriginPolicy::Match::Host);
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(p.match("http://tolvane-store.example:81"), OriginPolicy::Match::Host);
    const char* refused[] = {"null", "http://LOCALHOST:5173", "http://evil.example", "localhost:5173", "", "http://",
                             "http://localhost.evil.example"};
    for (const char* origin : refused) EXPECT_EQ(p.match(origin), OriginPolicy::Match::None) << origin;
}

Request makeRequest(http::verb verb, std::vector<std::pair<std::string, std::string>> headers) {
    Request req{verb, "/pause", 11};
    for (auto& [k, v] : headers) req.insert(k, v);
    return req;
}

TEST(OriginPolicyTest, MiddlewareHeadersAndAnswers) {
    auto p = OriginPolicy::fromValues("1", nullptr);
    test::LogCapture log;

    HeaderEdits edits;
    auto req = makeRequest(http::verb::post, {{"Origin", "http://localhost:1234"}});
    EXPECT_FALSE(p.middleware(req, "/pause", edits));
    Response res{http::status::ok, 11};
    res.insert("Vary", "Accept");
    edits.applyTo(res);
    EXPECT_EQ(res["Access-Control-Allow-Origin"], "http://localhost:1234");
    EXPECT_EQ(res["Access-Control-Allow-Credentials"], "true");
    EXPECT_EQ(res.count("Vary"), 2u);  // appended as a line of its own
    EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
    EXPECT_EQ(res["Access-Control-Allow-Headers"], "Content-Type, Authorization, X-Requested-With");
    EXPECT_TRUE(log.contains("[CORS] Origin allowed: http://localhost:1234 method=POST path=/pause"));

    HeaderEdits refusedEdits;
    auto refused = p.middleware(makeRequest(http::verb::post, {{"Origin", "https://evil.example"}}), "/pause", refusedEdits);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 403);
    EXPECT_TRUE(refused->body().empty());
    EXPECT_EQ(refused->count("Access-Control-Allow-Origin"), 0u);
    EXPECT_TRUE(log.contains("[CORS] Origin rejected: https://evil.example method=POST path=/pause"));

    // /ws is left to the WebSocket origin check.
    HeaderEdits wsEdits;
    EXPECT_FALSE(p.middleware(makeRequest(http::verb::get, {{"Origin", "https://evil.example"}}), "/ws", wsEdits));

    HeaderEdits preflightEdits;
    auto preflight = p.middleware(makeRequest(http::verb::options, {{"Origin", "https://evil.example"},
                                                                    {"Access-Control-Request-Private-Network", "TRUE"},
                                                                    {"Access-Control-Request-Headers", "X-Custom"}}),
                                  "/download", preflightEdits);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->result_int(), 204);
    EXPECT_EQ((*preflight)["Access-Control-Allow-Private-Network"], "true");
    EXPECT_EQ((*preflight)["Access-Control-Allow-Headers"], "X-Custom");
    EXPECT_EQ((*preflight)["Vary"], "Access-Control-Request-Headers");
    EXPECT_EQ(preflight->count("Access-Control-Allow-Origin"), 0u);
    EXPECT_TRUE(log.contains("[CORS] PNA preflight allowed for origin=https://evil.example path=/download"));
}

TEST(OriginPolicyTest, WebSocketCheckLogsEachDecision) {
    auto p = OriginPolicy::fromValues("yes", "https://a.example");
    test::LogCapture log;
    EXPECT_TRUE(p.allowWebSocket(makeRequest(http::verb::get, {}), "/ws"));
    EXPECT_TRUE(p.allowWebSocket(makeRequest(http::verb::get, {{"Origin", "https://a.example"}}), "/ws"));
    EXPECT_TRUE(p.allowWebSocket(makeRequest(http::verb::get, {{"Origin", "http://a.example:8"}}), "/ws"));
    EXPECT_FALSE(p.allowWebSocket(makeRequest(http::verb::get, {{"Origin", "null"}}), "/ws"));
    EXPECT_TRUE(log.contains("[WS] No Origin header; allowing connection path=/ws"));
    EXPECT_TRUE(log.contains("[WS] Origin allowed (exact): https://a.example path=/ws"));
    EXPECT_TRUE(log.contains("[WS] Origin allowed (host): http://a.example:8 host=a.example path=/ws"));
    EXPECT_TRUE(log.contains("[WS] Origin rejected: null path=/ws"));
}

// The pipeline without any socket: guard, router and middleware in their order.
TEST(RequestPipelineTest, ChecksRunInOrderBeforeTheHandler) {
    test::TempDir dir;
    auto downloader = std::make_shared<Downloader>(dir.str());
    const Endpoints endpoints(downloader, OriginPolicy::fromEnvironment(), {[](std::string) { return true; }, {}});
    auto request = [](http::verb verb, const char* target, std::vector<std::pair<std::string, std::string>> headers) {
        Request req{verb, target, 11};
        for (auto& [k, v] : headers) req.insert(k, v);
        return req;
    };
    const std::string evil = "https://evil.example";
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "/nothing", {{"Host", "evil.example"}})).result_int(), 421);
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "/nothing", {})).result_int(), 421);
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "//pause", {{"Host", "localhost"}, {"Origin", evil}})).result_int(), 301);
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "/pause", {{"Host", "localhost"}, {"Origin", evil}})).result_int(), 405);
    EXPECT_EQ(endpoints.serve(request(http::verb::post, "/pause", {{"Host", "localhost"}, {"Origin", evil}})).result_int(), 403);
    EXPECT_FALSE(downloader->GetProgress().IsPaused);
    const std::vector<std::pair<std::string, std::string>> upgrade = {{"Host", "localhost"},
                                                                      {"Connection", "keep-alive, Upgrade"},
                                                                      {"Upgrade", "websocket"},
                                                                      {"Sec-WebSocket-Version", "13"},
                                                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto withOrigin = upgrade;
    withOrigin.emplace_back("Origin", evil);
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "/ws", withOrigin)).result_int(), 403);
    EXPECT_EQ(endpoints.serve(request(http::verb::get, "/ws", upgrade)).result_int(), 101);
    auto paused = endpoints.serve(request(http::verb::post, "/pause", {{"Host", "127.0.0.1:8765"}}));
    EXPECT_EQ(paused.result_int(), 200);
    EXPECT_TRUE(downloader->GetProgress().IsPaused);
}

TEST(BroadcastQueueTest, BlocksWhenFullAndNeverAfterClose) {
    BroadcastQueue q(2);
    EXPECT_TRUE(q.push("a"));
    EXPECT_TRUE(q.push("b"));
    std::atomic<bool> thirdDone{false};
    std::atomic<bool> thirdQueued{false};
    std::jthread producer([&] {
        thirdQueued = q.push("c");
        thirdDone = true;
    });
    // Inside push and the queue still full: it can only be waiting for room.
    while (q.waitingProducers() == 0) std::this_thread::yield();
    EXPECT_FALSE(thirdDone.load());  // waits for room
    EXPECT_EQ(**q.pop(), "a");
    producer.join();
    EXPECT_TRUE(thirdQueued.load());

    std::jthread blocked([&] { thirdQueued = q.push("d"); });  // full again: waits
    while (q.waitingProducers() == 0) std::this_thread::yield();
    q.close();
    blocked.join();
    EXPECT_FALSE(thirdQueued.load());  // dropped, not queued
    EXPECT_FALSE(q.push("late"));     // returns at once
    EXPECT_EQ(**q.pop(), "b");        // the consumer drains what was queued
    EXPECT_EQ(**q.pop(), "c");
    EXPECT_FALSE(q.pop());
}

TEST(DownloadMessagesTest, WireForms) {
    Progress p;
    p.Percent = 33.33333333333333;
    p.BytesDownloaded = 10;
    p.TotalBytes = 30;
    p.CurrentFile = "a/b.bin";
    p.ActiveConnections = 2;
    p.IsPaused = true;
    p.ProductId = "game";
    p.Version = "2.0";
    EXPECT_EQ(encodeJson(ProgressUpdate::fromProgress(p)),
              "{\"type\":\"progress\",\"percent\":33.33333333333333,\"bytesDownloaded\":10,\"totalBytes\":30,"
              "\"currentFile\":\"a/b.bin\",\"fileProgress\":0,\"speed\":0,\"eta\":0,\"activeConnections\":2,"
              "\"productId\":\"game\",\"version\":\"2.0\"}\n");
    EXPECT_EQ(encodeJson(ProgressUpdate::error("game", "2.0")),
              "{\"type\":\"error\",\"percent\":-1,\"bytesDownloaded\":0,\"totalBytes\":0,\"currentFile\":\"\","
              "\"fileProgress\":0,\"speed\":0,\"eta\":0,\"activeConnections\":0,\"productId\":\"game\","
              "\"version\":\"2.0\"}\n");
    EXPECT_EQ(encodeJson(ProgressUpdate::complete("a\"b", "")),
              "{\"type\":\"complete\",\"percent\":100,\"bytesDownloaded\":0,\"totalBytes\":0,\"currentFile\":\"\","
              "\"fileProgress\":0,\"speed\":0,\"eta\":0,\"activeConnections\":0,\"productId\":\"a\\\"b\","
              "\"version\":\"\"}\n");
    EXPECT_EQ(encodeJson(DownloadResponse{"started", "Download started successfully", ""}),
              "{\"status\":\"started\",\"message\":\"Download started successfully\"}\n");

    DownloadRequest r;
    ASSERT_FALSE(decodeDownloadRequest(R"({"Token":"t","MANIFEST":{"productId":"p"},"apiBaseURL":"http://x"} trailing)", r));
    EXPECT_EQ(r.Token, "t");
    EXPECT_EQ(r.Manifest.ProductId, "p");
    EXPECT_EQ(r.ApiBaseURL, "http://x");
}

}  // namespace
}  // namespace tolvane
