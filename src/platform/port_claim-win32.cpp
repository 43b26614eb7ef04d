#include "platform/port_claim.h"

#include <winsock2.h>

namespace tolvane::platform {

std::error_code claimPortExclusively(std::uintptr_t socket) {
    const auto s = static_cast<SOCKET>(socket);
    // Windows refuses SO_EXCLUSIVEADDRUSE on a socket that has SO_REUSEADDR set.
    const BOOL off = FALSE;
    const BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off), sizeof off) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {};
}

}  // namespace tolvane::platform
