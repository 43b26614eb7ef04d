#include <sys/socket.h>

#include "platform/outgoing_socket.h"

namespace tolvane::platform {

std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::nullopt;
    return static_cast<std::uintptr_t>(fd);
}

}  // namespace tolvane::platform
