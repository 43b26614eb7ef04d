#pragma once

#include <optional>
#include <string_view>

#include "server/http_message.h"

namespace tolvane {

// The DNS-rebinding guard: a page on a foreign name that resolves to 127.0.0.1 sends its own
// host name in Host. Only 127.0.0.1, localhost and [::1] (any letter case, any port or none)
// are served.
bool isLoopbackHost(std::string_view hostHeader);

// 421 with an empty body when the request has no Host header, several, or a foreign one.
std::optional<Response> hostGuard(const Request& request);

}  // namespace tolvane
