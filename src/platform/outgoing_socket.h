#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::platform {

// A new socket for an outgoing connection, as the HTTP client would make it itself (with
// close-on-exec where the OS has it, so started programs do not inherit it): the native
// handle, or nothing when the OS refused one.
std::optional<std::uintptr_t> openConnectionSocket(int family, int type, int protocol);

}  // namespace tolvane::platform
