#include "platform/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tolvane::platform {
namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Status volumeSpace(const std::string& path, VolumeSpace& out) {
    std::string at = path.empty() ? "." : path;
    struct stat st{};
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT || at == "/" || at == ".") {
            return makeError("free space of " + path + ": " + std::strerror(errno));
        }
        at = parentOf(at);
    }
    struct statvfs vfs{};
    if (::statvfs(at.c_str(), &vfs) != 0) return makeError("free space of " + path + ": " + std::strerror(errno));
    out.freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    // The mount point: the highest folder above that is still on the same device.
    const dev_t device = st.st_dev;
    std::string top = at;
    while (top != "/" && top != ".") {
        const std::string up = parentOf(top);
        struct stat upSt{};
        if (::stat(up.c_str(), &upSt) != 0 || upSt.st_dev != device) break;
        top = up;
    }
    out.name = top;
    return std::nullopt;
}

bool fileOnDisk(const std::string& path, FileOnDisk& out) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.size = st.st_size;
    out.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    return true;
}

}  // namespace tolvane::platform
