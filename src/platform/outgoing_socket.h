#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::platform {

// A new socket for an outgoing connection, as the HTTP client would make it itself (with
// close-on-exec where the OS has it, so started programs do not inherit it): the native
// handle, or nothing when the OS refused one.
std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol);

// Closes a socket made by openConnectionSocket, for an HTTP client that leaves closing to its
// user; false when the OS refused.
bool closeConnectionSocket(std::uintptr_t socket);

// The local port a connected socket is bound to, or nothing when the OS cannot tell.
std::optional<int> localPortOf(std::uintptr_t socket);

// Sends the acknowledgement of what was read from `socket` now rather than after the OS's
// delayed-acknowledgement timer, for a reader about to wait on a response that is still
// arriving. Where the OS has no such switch, nothing.
void acknowledgeNow(std::uintptr_t socket);

}  // namespace tolvane::platform
