#include "platform/tray/tray.h"

// Builds without a tray library: every session uses the stand-in.
namespace tolvane::platform {

std::unique_ptr<Tray> makeTray() { return makeHeadlessTray(); }

}  // namespace tolvane::platform
