// POST /download against the running server: decoding rules, the end-of-run messages of
// real runs from the loopback chunk server (success, failed chunks, refused runs, a second
// run), a 100,000-chunk manifest, and a run that outlives its server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "common/gate.h"
#include "common/json.h"
#include "download/chunk_plan.h"
#include "download/chunk_server.h"
#include "server/download_messages.h"
#include "server/test_client.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;

const std::string kStarted = "{\"status\":\"started\",\"message\":\"Download started successfully\"}\n";
// The end messages of a run, byte for byte: the members pages have always read, then the run's name.
std::string errorMessage(const std::string& productId = "", const std::string& version = "") {
    return "{\"type\":\"error\",\"percent\":-1,\"bytesDownloaded\":0,\"totalBytes\":0,\"currentFile\":\"\","
           "\"fileProgress\":0,\"speed\":0,\"eta\":0,\"activeConnections\":0,\"productId\":" +
           json::encodeString(productId) + ",\"version\":" + json::encodeString(version) + "}\n";
}
std::string completeMessage(const std::string& productId = "", const std::string& version = "") {
    return "{\"type\":\"complete\",\"percent\":100,\"bytesDownloaded\":0,\"totalBytes\":0,\"currentFile\":\"\","
           "\"fileProgress\":0,\"speed\":0,\"eta\":0,\"activeConnections\":0,\"productId\":" +
           json::encodeString(productId) + ",\"version\":" + json::encodeString(version) + "}\n";
}

std::string requestBody(const Manifest& manifest, const std::string& extra = {}) {
    return "{\"token\":\"t\"," + extra + "\"manifest\":" + test::manifestJson(manifest) + "}";
}

TEST(DownloadEndpointTest, BodiesThatDoNotDecodeAreRefusedWithoutStartingAnything) {
    test::TestServer s;
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));
    for (const char* body : {"", "not json", "[]", "\"text\"", "5", "{\"manifest\":\"x\"}", "{\"token\":5}",
                             "{\"manifest\":{\"files\":{}}}", "{\"manifest\":{\"files\":[{\"size\":1.5}]}}", "{\"a\":"}) {
        auto reply = httpRequest(s.port, "POST", "/download", {}, body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_FALSE(reply.has("Content-Type")) << body;
        EXPECT_EQ(reply.body.rfind("{\"status\":\"error\",\"error\":\"Invalid request: ", 0), 0u) << reply.body;
        EXPECT_EQ(reply.body.find("\"message\""), std::string::npos) << body;
        EXPECT_EQ(reply.body.back(), '\n');
    }
    EXPECT_FALSE(ws.read(300ms));  // no run, no message
}

TEST(DownloadEndpointTest, EmptyRequestsRunAnEmptyManifest) {
    test::TestServer s;
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));
    for (const char* body : {"{}", "null", "{\"Token\":\"t\",\"MANIFEST\":{},\"unknown\":[1]} trailing text"}) {
        auto reply = httpRequest(s.port, "POST", "/download", {}, body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, kStarted);
        auto progress = ws.read();
        ASSERT_TRUE(progress) << body;
        EXPECT_EQ(progress->rfind("{\"type\":\"progress\",\"percent\":100,\"bytesDownloaded\":0,\"totalBytes\":0,", 0), 0u)
            << *progress;
        EXPECT_EQ(ws.read(), completeMessage()) << body;
    }
}

TEST(DownloadEndpointTest, RunsEndWithCompleteOrError) {
    test::ChunkServer chunks;
    test::TestServer s;
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));

    // A slow run into the engine's own folder, whatever the request proposes.
    const std::string content(20 * 1000, 'z');
    Manifest slow;
    slow.ProductId = "slow";
    slow.Version = "1";
    slow.Files.push_back(test::serveChunkedFile(chunks, "slow.bin", content, 1000));
    for (int i = 0; i < 20; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.headerDelay = 40ms;
        chunks.route("/slow.bin/" + std::to_string(i), r);
    }
    test::TempDir elsewhere;
    test::LogCapture log;
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {},
                          requestBody(slow, "\"downloadPath\":" + json::encodeString(elsewhere.str()) + ","))
                  .body,
              kStarted);

    // A second request during the run is refused on the spot, and the pages following the
    // running download are not told that anything failed.
    auto second = httpRequest(s.port, "POST", "/download", {{"Origin", "http://localhost:5173"}}, "{}");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "{\"status\":\"error\",\"error\":\"download already in progress\"}\n");
    EXPECT_EQ(second.header("Content-Type"), "application/json");
    EXPECT_EQ(second.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    // Every report of the run names it, last, so a page can tell its own run from another's.
    const std::string named = ",\"productId\":\"slow\",\"version\":\"1\"}\n";
    auto endsWithName = [&named](const std::string& text) {
        return text.size() > named.size() && text.compare(text.size() - named.size(), named.size(), named) == 0;
    };
    // From the reply on, the polled record is the new run's, not the end of the previous one.
    const auto polled = httpRequest(s.port, "GET", "/progress").body;
    EXPECT_TRUE(endsWithName(polled)) << polled;
    EXPECT_NE(polled.find("\"isComplete\":false"), std::string::npos) << polled;
    for (;;) {
        auto message = ws.read(20s);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->find("\"type\":\"error\""), std::string::npos);
        EXPECT_TRUE(endsWithName(*message)) << *message;
        if (message->find("\"type\":\"complete\"") != std::string::npos) break;
    }
    EXPECT_EQ(log.count("Download error: "), 0u);
    EXPECT_EQ(test::readFile(s.dir / "slow.bin"), content);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // A manifest that the path rule refuses.
    Manifest escaping;
    escaping.ProductId = "p";
    escaping.Version = "1";
    escaping.Files.push_back(FileEntry{"../outside.bin", 1, "", {}});
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, requestBody(escaping)).body, kStarted);
    EXPECT_EQ(ws.readType("error"), errorMessage("p", "1"));

    // Failed chunks make the run an error, not a success.
    Manifest broken;
    broken.ProductId = "broken";
    broken.Version = "1";
    broken.Files.push_back(test::serveChunkedFile(chunks, "broken.bin", std::string(3000, 'b'), 1000));
    ChunkEntry wrong = broken.Files[0].Chunks.entry(1);
    wrong.Sha256 = std::string(64, '0');
    broken.Files[0].Chunks.set(1, wrong);
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, requestBody(broken)).body, kStarted);
    EXPECT_EQ(ws.readType("error", 10s), errorMessage("broken", "1"));
    EXPECT_TRUE(log.waitFor("Download error: download incomplete: 1 of 3 chunks failed"));
    EXPECT_EQ(log.count("Download error: "), 2u);
}

// What a page sees of a throttled run: a speed that agrees with the bytes it saw arrive over
// the same few seconds, an ETA that falls, the current file's share, and 0 left at the end.
TEST(DownloadEndpointTest, ProgressShowsSpeedEtaAndFileProgress) {
    test::ChunkServer chunks;
    test::TestServer s;
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));

    std::string content(3'200'000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    Manifest m;
    m.ProductId = "paced";
    m.Version = "1";
    m.Files.push_back(test::serveChunkedFile(chunks, "paced.bin", content, 40'000));
    // A chunk every 25 ms, one reply at a time however many requests the engine has in flight.
    auto oneAtATime = std::make_shared<std::mutex>();
    for (size_t i = 0; i < m.Files[0].Chunks.size(); ++i) {
        test::Route r;
        r.body = content.substr(i * 40'000, 40'000);
        r.beforeReply = [oneAtATime] {
            std::lock_guard lock(*oneAtATime);
            std::this_thread::sleep_for(25ms);
        };
        chunks.route("/paced.bin/" + std::to_string(i), r);
    }
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, requestBody(m)).body, kStarted);

    struct Seen {
        std::chrono::steady_clock::time_point at;
        boost::json::object message;
    };
    std::vector<Seen> seen;
    for (;;) {
        auto text = ws.read(20s);
        ASSERT_TRUE(text);
        boost::json::value v;
        ASSERT_FALSE(json::parseFirst(*text, v)) << *text;
        seen.push_back({std::chrono::steady_clock::now(), v.as_object()});
        if (v.as_object().at("type") == "complete") break;
    }
    ASSERT_EQ(seen.back().message.at("eta").as_int64(), 0);
    const auto number = [](const boost::json::object& o, const char* name) { return o.at(name).to_number<double>(); };
    std::vector<const Seen*> running;  // progress messages before the end
    for (const auto& x : seen) {
        if (x.message.at("type") != "progress") continue;
        if (number(x.message, "bytesDownloaded") >= static_cast<double>(content.size())) {
            EXPECT_EQ(number(x.message, "eta"), 0) << boost::json::serialize(x.message);
            EXPECT_EQ(number(x.message, "fileProgress"), 100);
            continue;
        }
        running.push_back(&x);
    }
    ASSERT_GE(running.size(), 4u) << "the run was too quick to watch";

    // The last report before the end against the page's own count over the engine's window
    // (or as much of it as the run had).
    const Seen& last = *running.back();
    const Seen* from = running.front();
    for (const Seen* x : running) {
        if (last.at - x->at >= 3s) from = x;
    }
    const double seconds = std::chrono::duration<double>(last.at - from->at).count();
    const double measured =
        (number(last.message, "bytesDownloaded") - number(from->message, "bytesDownloaded")) / seconds;
    const double speed = number(last.message, "speed");
    EXPECT_GT(speed, 0);
    EXPECT_NEAR(speed, measured, measured * 0.25) << "over " << seconds << " s";

    std::vector<double> etas;
    for (const Seen* x : running) {
        if (number(x->message, "eta") > 0) etas.push_back(number(x->message, "eta"));
        const double file = number(x->message, "fileProgress");
        EXPECT_DOUBLE_EQ(file, number(x->message, "percent")) << "one file: its share is the whole share";
        EXPECT_EQ(x->message.at("currentFile"), "paced.bin");
    }
    ASSERT_GE(etas.size(), 2u);
    EXPECT_LT(etas.back(), etas.front());
}

// Requests racing for an idle engine: exactly one is started, the others are refused.
TEST(DownloadEndpointTest, ConcurrentRequestsStartExactlyOneRun) {
    test::ChunkServer chunks;
    const std::string content(8 * 1000, 'r');
    Manifest slow;
    slow.ProductId = "race";
    slow.Version = "1";
    slow.Files.push_back(test::serveChunkedFile(chunks, "race.bin", content, 1000));
    for (int i = 0; i < 8; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.headerDelay = 100ms;
        chunks.route("/race.bin/" + std::to_string(i), r);
    }
    auto options = test::fastOptions();
    options.blockingThreads = 8;  // let the handlers really run side by side
    test::TestServer s(options);
    const std::string body = requestBody(slow);
    std::vector<int> statuses(8);
    {
        std::vector<std::jthread> posts;
        for (auto& status : statuses) {
            posts.emplace_back([&] { status = httpRequest(s.port, "POST", "/download", {}, body).status; });
        }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
    EXPECT_TRUE(test::waitFor([&] { return s.downloader->GetProgress().IsComplete; }, 20s));
    EXPECT_EQ(test::readFile(s.dir / "race.bin"), content);
}

// A download task whose thread cannot be created ends as a failed download; the engine is
// free for the next request.
TEST(DownloadEndpointTest, TaskThatCannotStartEndsAsADownloadError) {
    auto options = test::fastOptions();
    bool failNext = true;
    options.startDownloadThread = [&failNext](std::function<void()> body) {
        if (std::exchange(failNext, false)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::jthread(std::move(body));
    };
    test::TestServer s(options);
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));
    test::LogCapture log;
    auto refused = httpRequest(s.port, "POST", "/download", {}, "{}");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.rfind("{\"status\":\"error\",\"error\":\"", 0), 0u) << refused.body;
    EXPECT_EQ(ws.read(), errorMessage());
    EXPECT_TRUE(log.contains("Download error: "));
    EXPECT_EQ(httpRequest(s.port, "POST", "/download", {}, "{}").body, kStarted);
    EXPECT_TRUE(ws.readType("complete"));
}

TEST(DownloadEndpointTest, HundredThousandChunkManifestIsAccepted) {
    Manifest big;
    big.ProductId = "big";
    big.Version = "1";
    FileEntry file{"big.bin", 0, std::string(64, 'a'), {}};
    for (int i = 0; i < 100000; ++i) {
        file.Chunks.push_back(ChunkEntry{static_cast<std::int64_t>(i) * 65536, 65536, std::string(64, 'c'),
                                         "https://cdn.tolvane.example/products/big/versions/1/chunks/big.bin/" + std::to_string(i) + "?sig=0123456789abcdef"});
    }
    file.Size = 100000ll * 65536;
    big.Files.push_back(std::move(file));
    const std::string body = requestBody(big);
    ASSERT_GT(body.size(), 18u << 20);

    const auto t0 = std::chrono::steady_clock::now();
    DownloadRequest decoded;
    ASSERT_FALSE(decodeDownloadRequest(body, decoded));
    const auto t1 = std::chrono::steady_clock::now();
    auto jobs = generateChunkJobs(decoded.Manifest, decoded.ApiBaseURL, "/tmp/plan");
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(jobs.size(), 100000u);
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("manifest of %zu bytes: decode %.1f ms, plan %.1f ms\n", body.size(), ms(t1 - t0), ms(t2 - t1));

    // Through the server: read, decoded and answered; the engine then refuses the run at
    // its path rule (the product id holds a separator), which ends it at once. Unoptimised
    // and sanitized builds need the production read limit for 20 MB.
    auto options = test::fastOptions();
    options.readTimeout = options.writeTimeout = std::chrono::seconds(15);
    test::TestServer s(options);
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));
    big.ProductId = "no/such";
    const std::string refusedBody = requestBody(big);
    const auto t3 = std::chrono::steady_clock::now();
    auto reply = httpRequest(s.port, "POST", "/download", {}, refusedBody);
    const auto t4 = std::chrono::steady_clock::now();
    EXPECT_EQ(reply.body, kStarted);
    std::printf("POST /download of %zu bytes answered in %.1f ms\n", refusedBody.size(), ms(t4 - t3));
    EXPECT_EQ(ws.readType("error", 20s), errorMessage("no/such", "1"));
}

TEST(DownloadEndpointTest, RunOutlivesItsServer) {
    test::ChunkServer chunks;
    const std::string content(10 * 1000, 'q');
    Manifest slow;
    slow.ProductId = "late";
    slow.Version = "1";
    slow.Files.push_back(test::serveChunkedFile(chunks, "late.bin", content, 1000));
    for (int i = 0; i < 10; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.headerDelay = 150ms;
        chunks.route("/late.bin/" + std::to_string(i), r);
    }
    test::TempDir dir;
    auto downloader = std::make_shared<Downloader>(dir.str());
    {
        test::TempDir config;
        test::ScopedEnv appData("APPDATA", config.str().c_str());
        auto server = Server::NewServer(downloader, test::fastOptions());
        (void)server->Start(0);
        ASSERT_TRUE(test::waitFor([&] { return server->boundPort() != 0; }));
        ASSERT_EQ(httpRequest(server->boundPort(), "POST", "/download", {}, requestBody(slow)).body, kStarted);
        server->Stop();
        // The controller lets go of the stopped server; the run keeps publishing into its
        // closed queue, which drops everything without blocking.
    }
    EXPECT_TRUE(test::waitFor([&] { return downloader->GetProgress().IsComplete; }, 20s));
    EXPECT_TRUE(test::waitFor([&] { return test::readFile(dir / "late.bin") == content; }));
}

// POST /cancel ends a run whose four transfers wait for their replies: the pages get the named
// "error", progress says "download cancelled", the run's record is gone at the reply, and the
// resume-state file stays.
TEST(DownloadEndpointTest, CancelEndsTheRunWithItsTransfers) {
    test::ChunkServer chunks;
    auto gate = std::make_shared<Gate>();
    const std::string content(10 * 1000, 'c');
    Manifest m;
    m.ProductId = "held";
    m.Version = "2";
    m.Files.push_back(test::serveChunkedFile(chunks, "held.bin", content, 1000));
    for (int i = 1; i < 10; ++i) {
        test::Route r;
        r.body = content.substr(static_cast<size_t>(i) * 1000, 1000);
        r.beforeReply = [gate] { gate->wait(); };
        chunks.route("/held.bin/" + std::to_string(i), r);
    }
    test::TempDir records;
    auto runs = std::make_shared<RunStore>((records / "current-download.json").string());
    ServerOptions options = test::fastOptions();
    options.runs = runs;
    test::TestServer s(options);
    test::WsTestClient ws;
    ASSERT_EQ(ws.connect(s.port), 101);
    ASSERT_TRUE(ws.readType("connected"));
    ASSERT_EQ(httpRequest(s.port, "POST", "/download", {}, requestBody(m)).body, kStarted);
    ASSERT_TRUE(gate->waitForWaiters(4, 10s));
    ASSERT_TRUE(test::waitFor([&] { return s.downloader->GetProgress().BytesDownloaded == 1000; }));
    EXPECT_TRUE(std::filesystem::exists(records / "current-download.json"));

    const auto reply = httpRequest(s.port, "POST", "/cancel", {}, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "{\"message\":\"Download cancelled\",\"status\":\"cancelled\"}\n");
    EXPECT_FALSE(std::filesystem::exists(records / "current-download.json"));
    // Ends with the replies still held: the transfers were given up.
    const auto last = ws.readType("error", 20s);
    const bool ended = test::waitFor([&] { return !s.downloader->isDownloading(); }, 20s);
    gate->open();
    ASSERT_TRUE(ended);
    EXPECT_EQ(last, errorMessage("held", "2"));
    EXPECT_EQ(s.downloader->GetProgress().Error, "download cancelled");
    EXPECT_TRUE(std::filesystem::exists(s.dir / ".download_held_2.json"));
    EXPECT_EQ(httpRequest(s.port, "POST", "/cancel", {}, "").status, 200) << "nothing to cancel is no failure";
}

}  // namespace
}  // namespace tolvane
