#include "platform/log_destination.h"

namespace tolvane::platform {

// Every process here has a standard error, or chose not to have one.
void routeLogWithoutStderr() {}

std::string logFilePath() { return {}; }

}  // namespace tolvane::platform
