#pragma once

#include <chrono>

namespace tolvane {

// Whether a Tolvane Bridge of this OS user already answers GET /health on 127.0.0.1:`port`,
// over plain HTTP or HTTPS: the program holding the connection's other end runs as this
// user, and a 200 reply's JSON has status "healthy" and a version. Anything else (nothing
// listening, another program, another user's program, no answer within `limit` per
// attempt) is false.
bool bridgeAnswersOn(int port, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tolvane
