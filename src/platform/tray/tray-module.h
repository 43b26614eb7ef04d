#pragma once

#include <cstddef>
#include <string>

// The Linux desktop trays live in modules of their own, next to the executable, loaded only
// when the session has somewhere to show them: a process without a display or a panel never
// maps GTK, the D-Bus library or what lies under them.
// The modules take the model, the logger and the icon helpers from the executable, which
// exports them (tray-module.dynlist), so all share one logger and one copy of the model code.
namespace tolvane::platform {

class Tray;

// Raise on any change to Tray's layout or to the entry point, so that a module left over
// from another build is refused instead of called.
inline constexpr int kTrayModuleAbi = 2;

inline constexpr const char* kTrayModuleFile = "tolvane-tray-appindicator.so";
inline constexpr const char* kTrayModuleEntry = "tolvane_tray_module_create";

// The entry point's type: a new tray owned by the caller, or null when the module was
// built for another `abi` or another layout of Tray (`traySize`) or cannot make one.
using TrayModuleCreate = Tray* (*)(int abi, std::size_t traySize);

// The status notifier module talks to the panel over the session bus; it makes a tray only
// when a watcher is there to show it, and otherwise says why in `why`.
inline constexpr const char* kStatusNotifierModuleFile = "tolvane-tray-statusnotifier.so";
inline constexpr const char* kStatusNotifierEntry = "tolvane_tray_statusnotifier_create";
using StatusNotifierCreate = Tray* (*)(int abi, std::size_t traySize, std::string* why);

}  // namespace tolvane::platform
