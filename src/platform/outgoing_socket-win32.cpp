#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/outgoing_socket.h"

namespace tolvane::platform {

std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol) {
    // WSA_FLAG_NO_HANDLE_INHERIT: started programs do not inherit the connection.
    const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    return static_cast<std::uintptr_t>(s);
}

bool closeConnectionSocket(std::uintptr_t socket) { return ::closesocket(static_cast<SOCKET>(socket)) == 0; }

std::optional<int> localPortOf(std::uintptr_t socket) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::nullopt;
}

// Windows acknowledges every second segment and has no per-call switch for the rest.
void acknowledgeNow(std::uintptr_t) {}

}  // namespace tolvane::platform
