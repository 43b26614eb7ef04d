#pragma once

#include <cstddef>

// The Linux desktop tray lives in a module of its own, next to the executable, loaded only
// when a display is found: a process without one never maps GTK and the libraries under it.
// The module takes the model, the logger and the icon helpers from the executable, which
// exports them (tray-module.dynlist), so both share one logger and one copy of the model code.
namespace tolvane::platform {

class Tray;

// Raise on any change to Tray's layout or to the entry point, so that a module left over
// from another build is refused instead of called.
inline constexpr int kTrayModuleAbi = 1;

inline constexpr const char* kTrayModuleFile = "tolvane-tray-appindicator.so";
inline constexpr const char* kTrayModuleEntry = "tolvane_tray_module_create";

// The entry point's type: a new tray owned by the caller, or null when the module was
// built for another `abi` or another layout of Tray (`traySize`) or cannot make one.
using TrayModuleCreate = Tray* (*)(int abi, std::size_t traySize);

}  // namespace tolvane::platform
