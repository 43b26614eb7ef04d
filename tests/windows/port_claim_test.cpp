#include "platform/port_claim.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

class Sockets : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
    void TearDown() override {
        for (SOCKET s : open_) ::closesocket(s);
        ::WSACleanup();
    }

    // A socket set up as the listener sets it up: SO_REUSEADDR first, then (optionally) the claim.
    SOCKET listenerSocket(bool claim) {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        open_.push_back(s);
        const BOOL on = TRUE;
        EXPECT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
        if (claim) {
            EXPECT_FALSE(claimPortExclusively(static_cast<std::uintptr_t>(s)));
        }
        return s;
    }

    static int bindLoopback(SOCKET s, unsigned short port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(port);
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return ::WSAGetLastError();
        return 0;
    }

    static int option(SOCKET s, int name) {
        BOOL value = FALSE;
        int size = sizeof value;
        ::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
        return value;
    }

    WSADATA wsa_{};
    std::vector<SOCKET> open_;
};

TEST_F(Sockets, AClaimedPortServesOneListenerOnly) {
    const SOCKET first = listenerSocket(true);
    EXPECT_EQ(option(first, SO_EXCLUSIVEADDRUSE), 1);
    EXPECT_EQ(option(first, SO_REUSEADDR), 0);
    ASSERT_EQ(bindLoopback(first, 0), 0);
    ASSERT_EQ(::listen(first, SOMAXCONN), 0);
    sockaddr_in bound{};
    int size = sizeof bound;
    ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const unsigned short port = ::ntohs(bound.sin_port);

    // Another program, with SO_REUSEADDR as an unclaimed listener has it, or another bridge.
    for (bool claim : {false, true}) {
        const int err = bindLoopback(listenerSocket(claim), port);
        EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << "claim=" << claim << " error " << err;
    }
}

}  // namespace
}  // namespace tolvane::platform
