// Linux, as root: the bridge's server against a client of another OS user (uid 65534), the
// attack of a second user signed in to the same machine. The check itself is the OS's, not
// a stand-in.
#include <gtest/gtest.h>

#include "server/test_client.h"
#include "support/other_user.h"

namespace tolvane {
namespace {

using test::httpRequest;

const char* const kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const char* const kRefused = "Refused a connection from another user's program";

TEST(PeerUserServerTest, AnotherUsersClientGetsNoByteWhileOursIsServed) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to run a client as another user";
    test::LogCapture log;
    test::TestServer s;
    {
        test::OtherUserClient other(s.port, kHealth);
        EXPECT_EQ(other.received(), 0);
    }
    {
        // A download request is refused the same way, before its body is looked at.
        test::OtherUserClient other(s.port,
                                    "POST /download HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 2\r\n\r\n{}");
        EXPECT_EQ(other.received(), 0);
    }
    EXPECT_EQ(log.count(kRefused), 1u);
    EXPECT_EQ(httpRequest(s.port, "GET", "/health").status, 200);
    EXPECT_EQ(httpRequest(s.port, "GET", "/progress").status, 200);
}

// The switch for test harnesses whose clients the OS cannot place: only the exact value 1
// turns it on, and a server started with it says so.
TEST(PeerUserServerTest, DevelopmentSwitchServesEveryUserAndWarns) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to run a client as another user";
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case c : {Case{"1", true}, Case{" 1 ", true}, Case{"0", false}, Case{"true", false}, Case{"", false}}) {
        test::ScopedEnv trust("BRIDGE_DEV_TRUST_LOOPBACK", c.value);
        test::LogCapture log;
        test::TestServer s;
        EXPECT_EQ(log.contains("Warning: BRIDGE_DEV_TRUST_LOOPBACK=1: serving every program on this machine"), c.on)
            << c.value;
        test::OtherUserClient other(s.port, kHealth);
        if (c.on) {
            EXPECT_GT(other.received(), 0) << c.value;
        } else {
            EXPECT_EQ(other.received(), 0) << c.value;
        }
        EXPECT_EQ(log.contains(kRefused), !c.on) << c.value;
    }
}

}  // namespace
}  // namespace tolvane
