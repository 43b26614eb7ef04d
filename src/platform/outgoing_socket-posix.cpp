#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/outgoing_socket.h"

namespace tolvane::platform {

std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::nullopt;
    return static_cast<std::uintptr_t>(fd);
}

bool closeConnectionSocket(std::uintptr_t socket) { return ::close(static_cast<int>(socket)) == 0; }

std::optional<int> localPortOf(std::uintptr_t socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::nullopt;
}

void acknowledgeNow(std::uintptr_t socket) {
#ifdef TCP_QUICKACK
    // With an acknowledgement held back, setting the switch sends it at once; the kernel drops
    // back to delaying on its own, so this is asked again before every wait.
    const int on = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

}  // namespace tolvane::platform
