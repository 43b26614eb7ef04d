#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "platform/tray/tray-module.h"
#include "platform/tray/tray.h"

// Linux builds with the desktop tray: its module is loaded from the executable's folder
// only when a display is set. Without the module (or with one from another build) the
// program still runs, with the stand-in and a line in the log saying why.
namespace tolvane::platform {
namespace {

// The folder of the running executable, from /proc/self/exe so that neither the working
// directory nor a symlink to the program decides which module is loaded.
std::string executableFolder(std::string& error) {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            error = std::string("readlink(/proc/self/exe): ") + std::strerror(errno);
            return {};
        }
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::unique_ptr<Tray> fallBack(const std::string& why) {
    log::printf("Cannot load the tray module: %s", why.c_str());
    return makeHeadlessTray("Running without a tray icon; send SIGINT or SIGTERM to quit");
}

}  // namespace

std::unique_ptr<Tray> makeTray() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!(display && *display) && !(wayland && *wayland)) return makeHeadlessTray();

    std::string error;
    const std::string folder = executableFolder(error);
    if (folder.empty()) return fallBack(error);
    const std::string path = folder + "/" + kTrayModuleFile;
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
