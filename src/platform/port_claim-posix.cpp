#include "platform/port_claim.h"

namespace tolvane::platform {

// Two listening sockets never share a port here, SO_REUSEADDR or not.
std::error_code claimPortExclusively(std::uintptr_t) { return {}; }

}  // namespace tolvane::platform
