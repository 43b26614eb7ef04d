#include "app/run_notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/gate.h"
#include "download/chunk_server.h"
#include "server/server.h"
#include "server/test_client.h"
#include "support/fixtures.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

TEST(RequestTextForUser, DropsControlCharactersAndCutsTo64Characters) {
    struct Case {
        std::string in, out;
    };
    const std::string sixtyFour(64, 'x');
    const std::vector<Case> cases = {
        {"game", "game"},
        {"Your account is locked\r\n\x1b[2J call 555\x07", "Your account is locked[2J call 555"},
        {"tab\there\x7f", "tabhere"},
        {"c1 \xc2\x85" "next \xc2\x9b", "c1 next "},                             // NEL, CSI
        {"\xe2\x80\xae" "exe.txt\xe2\x80\xac", "exe.txt"},                       // right-to-left override
        {"iso\xe2\x81\xa6" "late\xe2\x81\xa9 line\xe2\x80\xa8" "sep", "isolate linesep"},
        {"bad \xff\xfe utf8 \xc3", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
        {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {sixtyFour + "y", sixtyFour},
        {"\x01\x02" + sixtyFour, sixtyFour},
        {std::string(63, 'x') + "\xc3\xa9\xc3\xa9", std::string(63, 'x') + "\xc3\xa9"},  // é counts as one
        {"Grüße 日本", "Grüße 日本"},
    };
    for (const auto& c : cases) EXPECT_EQ(requestTextForUser(c.in), c.out) << c.in;
}

// A clock a test moves by hand.
struct HandClock {
    std::mutex mu;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    SteadyClock source() {
        return [this] {
            std::lock_guard lock(mu);
            return now;
        };
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mu);
        now += by;
    }
};

// Records what was shown and how many notifications were on screen at once; each waits at
// `hold` when one is set.
struct FakeNotifier {
    std::mutex mu;
    std::vector<std::string> shown;
    std::atomic<int> onScreen{0};
    std::atomic<int> mostAtOnce{0};
    std::shared_ptr<Gate> hold;

    RunNotices::Show show() {
        return [this](const std::string& title, const std::string& message) {
            const int now = ++onScreen;
            int most = mostAtOnce.load();
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
            }
            std::shared_ptr<Gate> gate;
            {
                std::lock_guard lock(mu);
                shown.push_back(title + " | " + message);
                gate = hold;
            }
            if (gate) gate->wait();
            --onScreen;
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return shown;
    }
    size_t count() { return seen().size(); }
};

RunEnd ready(std::string product, std::int64_t received = 10) {
    return RunEnd{std::move(product), "1", "/downloads", true, {}, received};
}

// The first end is told at once; ends within ten seconds of a notification wait for those ten
// seconds to pass and are told together; a run that received nothing is never told of.
TEST(RunNotices, EndsWithinTenSecondsOfTheLastNotificationAreMerged) {
    HandClock clock;
    FakeNotifier notifier;
    RunNotices notices(notifier.show(), clock.source());

    notices.ended(ready("first"));
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 1; }));
    notices.ended(ready("empty", 0));
    notices.ended(ready("second"));
    notices.ended(RunEnd{"third", "2", "/downloads", false, "Failed to download a.bin: HTTP 404: 404 Not Found", 5});
    notices.ended(ready("fourth"));
    clock.advance(9s);
    notices.clockMoved();
    clock.advance(1s);
    notices.clockMoved();
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 2; }));

    // Quiet for longer than the window: the next end is told at once, alone.
    clock.advance(30s);
    notices.ended(RunEnd{"fifth", "1", "/downloads", false, "Failed to download b.bin: HTTP 500: 500 Oops", 3});
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 3; }));
    notices.ended(RunEnd{"sixth", "1", "/downloads", false, "download incomplete: 1 of 1 chunks failed", 1});
    notices.ended(RunEnd{"seventh", "1", "/downloads", false, "download incomplete: 2 of 2 chunks failed", 1});
    clock.advance(10s);
    notices.clockMoved();
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 4; }));
    ASSERT_TRUE(notices.finish(std::chrono::steady_clock::now() + 10s));

    EXPECT_EQ(notifier.seen(), (std::vector<std::string>{
                                   "first 1 is ready | /downloads",
                                   "2 downloads ready, 1 failed | Failed to download a.bin: HTTP 404: 404 Not Found",
                                   "Download failed | Failed to download b.bin: HTTP 500: 500 Oops",
                                   "2 downloads failed | download incomplete: 2 of 2 chunks failed",
                               }));
}

// A burst against the real server: 200 empty manifests at once from several clients, then a
// few real runs whose product names carry control characters, while the first notification
// is still on screen. No empty run is told of, one notification shows at a time, and the
// runs that ended meanwhile make one notification once its window has passed.
TEST(RunNotices, AFloodOfRequestsMakesAHandfulOfNotificationsOneAtATime) {
    HandClock clock;
    FakeNotifier notifier;
    notifier.hold = std::make_shared<Gate>();
    RunNotices notices(notifier.show(), clock.source());
    std::atomic<int> ends{0};
    auto relay = std::make_shared<ProgressRelay>();
    relay->setObserver({{}, [&](const RunEnd& end) {
                            notices.ended(end);
                            ++ends;
                        }});
    test::ChunkServer chunks;
    chunks.serve("/c", "bytes");
    test::TempDir dir;
    ServerOptions options = test::fastOptions();
    options.relay = relay;
    auto server = Server::NewServer(std::make_shared<Downloader>(dir.str()), options);
    ASSERT_FALSE(server->Start(0));
    const int port = server->boundPort();

    std::atomic<int> started{0};
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    const auto reply = test::httpRequest(
                        port, "POST", "/download", {},
                        "{\"manifest\":{\"productId\":\"Your account is locked\\r\\ncall 555\",\"version\":\"1\"}}");
                    if (reply.status == 200) ++started;
                }
            });
        }
    }
    ASSERT_TRUE(waitFor([&] { return ends.load() == started.load(); }));
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(notifier.count(), 0u) << "runs that fetched nothing are not told of";

    const auto fetchOne = [&](const std::string& product) {
        const int before = ends.load();
        Manifest m;
        m.ProductId = product;
        m.Version = "1";
        m.Files.push_back(FileEntry{"f.bin", 5, "", {ChunkEntry{0, 5, test::sha256Hex("bytes"), chunks.url("/c")}}});
        ASSERT_EQ(test::httpRequest(port, "POST", "/download", {}, "{\"manifest\":" + test::manifestJson(m) + "}").status,
                  200);
        ASSERT_TRUE(waitFor([&] { return ends.load() == before + 1; }));
    };
    fetchOne("game\x1b]0;owned\x07" + std::string(80, 'g'));
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 1; }));
    for (int i = 0; i < 4; ++i) fetchOne("more-" + std::to_string(i));
    clock.advance(10s);
    notices.clockMoved();
    notifier.hold->open();
    ASSERT_TRUE(waitFor([&] { return notifier.count() == 2; }));
    ASSERT_TRUE(notices.finish(std::chrono::steady_clock::now() + 10s));
    server->Stop();

    const std::string product = "game]0;owned" + std::string(64 - 12, 'g');
    EXPECT_EQ(notifier.seen(), (std::vector<std::string>{product + " 1 is ready | " + dir.str(),
                                                         "4 downloads are ready | " + dir.str()}));
    EXPECT_EQ(notifier.mostAtOnce.load(), 1);
}

}  // namespace
}  // namespace tolvane
