#include "platform/disk_space.h"

#include <algorithm>

#include "platform/win32_util.h"

namespace tolvane::platform {
namespace {

std::wstring backslashed(const std::string& path) {
    std::wstring wide = toWide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

}  // namespace

Status volumeSpace(const std::string& path, VolumeSpace& out) {
    const std::wstring wide = backslashed(path);
    // Resolves a folder not made yet to the volume it would be made on.
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        return makeError("free space of " + path + ": " + windowsErrorText(::GetLastError()));
    }
    root.resize(std::wcslen(root.c_str()));
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) {
        return makeError("free space of " + path + ": " + windowsErrorText(::GetLastError()));
    }
    out.freeBytes = static_cast<std::int64_t>(std::min<ULONGLONG>(available.QuadPart, INT64_MAX));
    out.name = fromWide(root);
    return std::nullopt;
}

bool fileOnDisk(const std::string& path, FileOnDisk& out) {
    const std::wstring wide = backslashed(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    out.size = static_cast<std::int64_t>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // Less than the size for a sparse or compressed file.
    DWORD high = 0;
    const DWORD low = ::GetCompressedFileSizeW(wide.c_str(), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) {
        out.allocated = out.size;
    } else {
        out.allocated = static_cast<std::int64_t>((static_cast<ULONGLONG>(high) << 32) | low);
    }
    return true;
}

}  // namespace tolvane::platform
