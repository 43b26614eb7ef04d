// Whose program is at the other end of a loopback connection (Linux: sock_diag, and the
// /proc/net/tcp* tables behind it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/peer_user-linux.h"
#include "platform/peer_user.h"
#include "support/fixtures.h"
#include "support/other_user.h"

namespace tolvane::platform {
namespace {

using peer_lookup::Owner;

class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// A listening socket on 127.0.0.1 or ::1 and a free port.
struct LoopbackListener {
    Fd socket;
    sockaddr_storage address{};
    socklen_t size = sizeof address;

    explicit LoopbackListener(int family) : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            size = sizeof a;
        }
        ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(socket.fd, 8);
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size);
    }
    int port() const { return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port); }
    int connectClient() const {
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
        return fd;
    }
    int accept() const {
        test::setSocketTimeouts(static_cast<std::uintptr_t>(socket.fd), std::chrono::seconds(5));
        return ::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

struct Ends {
    sockaddr_storage local{};
    sockaddr_storage remote{};
};

Ends endsOf(int fd) {
    Ends ends;
    socklen_t size = sizeof ends.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &size);
    size = sizeof ends.remote;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote), &size);
    return ends;
}

// Both lookups, by themselves, on a connection whose peer is this process.
TEST(PeerUserTest, OwnConnectionsResolveToThisUserOverIpv4AndIpv6BothWays) {
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackListener listener(family);
        Fd client(listener.connectClient());
        Fd served(listener.accept());
        ASSERT_GE(served.fd, 0) << family;
        EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(served.fd)), PeerUser::same) << family;
        EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(client.fd)), PeerUser::same) << family;

        const Ends ends = endsOf(served.fd);
        const Owner diag = peer_lookup::bySockDiag(ends.local, ends.remote);
        EXPECT_EQ(diag.result, Owner::Result::found) << family;
        EXPECT_EQ(diag.uid, ::geteuid());
        const Owner table = peer_lookup::fromProcTable(
            test::readFile(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6"), ends.local, ends.remote);
        EXPECT_EQ(table.result, Owner::Result::found) << family;
        EXPECT_EQ(table.uid, ::geteuid());
    }
}

// A peer that has closed its end holds no uid any more (the kernel shows a remnant owned by
// uid 0, which must not pass for root's own program), and a socket that is not a TCP
// connection has no peer to ask about.
TEST(PeerUserTest, GonePeersAndNonConnectionsAreUnknown) {
    LoopbackListener listener(AF_INET);
    {
        Fd client(listener.connectClient());
    }
    Fd served(listener.accept());
    ASSERT_GE(served.fd, 0);
    EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(served.fd)), PeerUser::unknown);
    const Ends ends = endsOf(served.fd);
    EXPECT_EQ(peer_lookup::bySockDiag(ends.local, ends.remote).result, Owner::Result::absent);
    EXPECT_EQ(peer_lookup::fromProcTable(test::readFile("/proc/net/tcp"), ends.local, ends.remote).result,
              Owner::Result::absent);

    EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(listener.socket.fd)), PeerUser::unknown);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(pair[0])), PeerUser::unknown);
    ::close(pair[0]);
    ::close(pair[1]);
}

// The table form, row by row: only the row with both addresses swapped, in a state that
// still has its owner, counts.
TEST(PeerUserTest, ProcTableRowsMatchOnlyTheSwappedConnectionOfALiveSocket) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    auto& r = reinterpret_cast<sockaddr_in&>(remote);
    l.sin_family = r.sin_family = AF_INET;
    l.sin_addr.s_addr = r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.sin_port = htons(8765);
    r.sin_port = htons(50000);
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    auto row = [](const char* localText, const char* remoteText, const char* state, const char* uid,
                  const char* inode) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "   0: %s %s %s 00000000:00000000 00:00000000 00000000  %s        0 %s 1 0000000000000000 20 4 "
                      "30 10 -1\n",
                      localText, remoteText, state, uid, inode);
        return std::string(text);
    };
    struct Case {
        std::string rows;
        Owner::Result result;
        std::uint32_t uid;
    };
    const Case cases[] = {
        {row("0100007F:C350", "0100007F:223D", "01", "1000", "4242"), Owner::Result::found, 1000},
        // Our own side of the connection, and the listening socket: not the peer.
        {row("0100007F:223D", "0100007F:C350", "01", "0", "4243") + row("0100007F:223D", "00000000:0000", "0A", "0", "7"),
         Owner::Result::absent, 0},
        // A time-wait remnant: uid 0, inode 0.
        {row("0100007F:C350", "0100007F:223D", "06", "0", "0"), Owner::Result::absent, 0},
        // Closed by its program but still sending: no inode, so its uid says nothing.
        {row("0100007F:C350", "0100007F:223D", "04", "0", "0"), Owner::Result::absent, 0},
        // Another address or port on the same numbers.
        {row("0200007F:C350", "0100007F:223D", "01", "1000", "1") + row("0100007F:C351", "0100007F:223D", "01", "1000", "1"),
         Owner::Result::absent, 0},
        {"garbage\n" + row("0100007F:C350", "0100007F:223D", "08", "1001", "9"), Owner::Result::found, 1001},
    };
    for (const auto& c : cases) {
        const Owner owner = peer_lookup::fromProcTable(header + c.rows, local, remote);
        EXPECT_EQ(owner.result, c.result) << c.rows;
        EXPECT_EQ(owner.uid, c.uid) << c.rows;
    }
}

// Root's test process against a program of uid 65534: the same lookups name that user.
TEST(PeerUserTest, AnotherUsersProgramIsOther) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to run a client as another user";
    LoopbackListener listener(AF_INET);
    test::OtherUserClient client(listener.port(), {}, true);
    Fd served(listener.accept());
    ASSERT_GE(served.fd, 0);
    EXPECT_EQ(peerUserOf(static_cast<std::uintptr_t>(served.fd)), PeerUser::other);
    const Ends ends = endsOf(served.fd);
    const Owner diag = peer_lookup::bySockDiag(ends.local, ends.remote);
    EXPECT_EQ(diag.result, Owner::Result::found);
    EXPECT_EQ(diag.uid, test::kOtherUid);
    const Owner table = peer_lookup::fromProcTable(test::readFile("/proc/net/tcp"), ends.local, ends.remote);
    EXPECT_EQ(table.result, Owner::Result::found);
    EXPECT_EQ(table.uid, test::kOtherUid);
    ::close(served.fd);
    served.fd = -1;
    EXPECT_EQ(client.received(), 0);
}

}  // namespace
}  // namespace tolvane::platform
