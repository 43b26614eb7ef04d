#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/path_text.h"
#include "platform/os_paths.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

// Linux builds with desktop trays, each in a module in the executable's folder, tried in
// this order: the status notifier item when the session bus has a watcher (a panel that
// shows such items), the AppIndicator module when a display is set (it brings GTK, whose
// status icon docks in the classic tray as well), else the stand-in. A module that is
// missing or from another build leaves the program running with the next choice and a line
// in the log saying why. Exactly one line says which tray was chosen.
namespace tolvane::platform {
namespace {

bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// Whether a session bus can be reached at all, without connecting: the address D-Bus
// clients take, or the per-user socket they fall back to.
bool sessionBusKnown() {
    if (isSet("DBUS_SESSION_BUS_ADDRESS")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The path of `file` in the executable's folder, from the executable's own path, so that
// neither the working folder nor a symbolic link to the program decides what is loaded.
std::string besideExecutable(const char* file, std::string& error) {
    const std::string exe = executablePath(&error);
    if (exe.empty()) return {};
    return pathtext::parent(exe, '/') + "/" + file;
}

void* openModule(const std::string& path, std::string& error) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        error = why ? why : path + ": dlopen() failed";
    }
    return module;
}

#ifdef TOLVANE_TRAY_STATUSNOTIFIER
// The status notifier tray, or null with the reason in `why`.
Tray* loadStatusNotifier(std::string& why) {
    const std::string path = besideExecutable(kStatusNotifierModuleFile, why);
    if (path.empty()) return nullptr;
    void* module = openModule(path, why);
    if (!module) return nullptr;
    auto create = reinterpret_cast<StatusNotifierCreate>(::dlsym(module, kStatusNotifierEntry));
    if (!create) {
        why = path + " has no entry point " + kStatusNotifierEntry;
        ::dlclose(module);
        return nullptr;
    }
    Tray* tray = create(kTrayModuleAbi, sizeof(Tray), &why);
    // Kept for good once it made a tray: the tray's code lives in it.
    if (!tray) ::dlclose(module);
    return tray;
}
#endif

#ifdef TOLVANE_TRAY_APPINDICATOR
Tray* loadAppIndicator(std::string& why) {
    const std::string path = besideExecutable(kTrayModuleFile, why);
    if (path.empty()) return nullptr;
    // Never closed: GTK cannot be unloaded, and the tray's code lives in the module.
    void* module = openModule(path, why);
    if (!module) return nullptr;
    auto create = reinterpret_cast<TrayModuleCreate>(::dlsym(module, kTrayModuleEntry));
    if (!create) {
        why = path + " has no entry point " + kTrayModuleEntry;
        return nullptr;
    }
    Tray* tray = create(kTrayModuleAbi, sizeof(Tray));
    if (!tray) why = path + " was built for another version of the program";
    return tray;
}
#endif

}  // namespace

std::unique_ptr<Tray> makeTray() {
    const bool display = isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
    // Why no panel on the session bus takes the icon; empty when there is no bus to ask.
    std::string noWatcher;
#ifdef TOLVANE_TRAY_STATUSNOTIFIER
    if (sessionBusKnown()) {
        if (Tray* tray = loadStatusNotifier(noWatcher)) {
            log::line("Tray: status notifier item on the session bus");
            return std::unique_ptr<Tray>(tray);
        }
    }
#endif
    if (!display) {
        if (noWatcher.empty()) return makeHeadlessTray();
        return makeHeadlessTray("No display found and " + noWatcher +
                                ": running without a tray icon; send SIGINT or SIGTERM to quit");
    }
    std::string why = "the program was built without it";
#ifdef TOLVANE_TRAY_APPINDICATOR
    if (Tray* tray = loadAppIndicator(why)) {
        log::line(noWatcher.empty() ? std::string("Tray: AppIndicator module on the display")
                                    : "Tray: AppIndicator module on the display (" + noWatcher + ")");
        return std::unique_ptr<Tray>(tray);
    }
#endif
    log::printf("Cannot load the tray module: %s", why.c_str());
    if (!noWatcher.empty()) log::printf("No status notifier item either: %s", noWatcher.c_str());
    return makeHeadlessTray("Running without a tray icon; send SIGINT or SIGTERM to quit");
}

}  // namespace tolvane::platform
