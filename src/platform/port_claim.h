#pragma once

#include <cstdint>
#include <system_error>

namespace tolvane::platform {

// Makes an open, not yet bound listening socket (a native handle) the only one that can
// serve its port. On Windows SO_REUSEADDR would let a second program bind the same port and
// take connections meant for us, so it is cleared and SO_EXCLUSIVEADDRUSE set instead.
// Elsewhere SO_REUSEADDR only lets a restarted server bind while old connections linger,
// which is kept; nothing changes there. Returns the OS error of a refused option.
std::error_code claimPortExclusively(std::uintptr_t socket);

}  // namespace tolvane::platform
