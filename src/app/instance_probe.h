#pragma once

#include <chrono>

namespace tolvane {

// Whether a Tolvane Bridge already answers GET /health on 127.0.0.1:`port`, over plain
// HTTP or HTTPS: a 200 reply whose JSON has status "healthy" and a version. Anything else
// (nothing listening, another program, no answer within `limit` per attempt) is false.
bool bridgeAnswersOn(int port, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tolvane
