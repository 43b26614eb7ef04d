#include <winsock2.h>

#include "platform/outgoing_socket.h"

namespace tolvane::platform {

std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol) {
    // WSA_FLAG_NO_HANDLE_INHERIT: started programs do not inherit the connection.
    const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    return static_cast<std::uintptr_t>(s);
}

}  // namespace tolvane::platform
