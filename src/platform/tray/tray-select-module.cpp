#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/path_text.h"
#include "platform/os_paths.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

// Linux builds with the desktop tray: its module is loaded from the executable's folder
// only when a display is set. Without the module (or with one from another build) the
// program still runs, with the stand-in and a line in the log saying why.
namespace tolvane::platform {
namespace {

std::unique_ptr<Tray> fallBack(const std::string& why) {
    log::printf("Cannot load the tray module: %s", why.c_str());
    return makeHeadlessTray("Running without a tray icon; send SIGINT or SIGTERM to quit");
}

}  // namespace

std::unique_ptr<Tray> makeTray() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(display && *display) && !(wayland && *wayland)) return makeHeadlessTray();

    // From the executable's own path, so that neither the working folder nor a symbolic link
    // to the program decides which module is loaded.
    std::string error;
    const std::string exe = executablePath(&error);
    if (exe.empty()) return fallBack(error);
    const std::string path = pathtext::parent(exe, '/') + "/" + kTrayModuleFile;
    // Never closed: GTK cannot be unloaded, and the tray's code lives in the module.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        return fallBack(why ? why : path + ": dlopen() failed");
    }
    auto create = reinterpret_cast<TrayModuleCreate>(::dlsym(module, kTrayModuleEntry));
    if (!create) return fallBack(path + " has no entry point " + kTrayModuleEntry);
    Tray* tray = create(kTrayModuleAbi, sizeof(Tray));
    if (!tray) return fallBack(path + " was built for another version of the program");
    return std::unique_ptr<Tray>(tray);
}

}  // namespace tolvane::platform
