#pragma once

// Shared by the fuzz targets: an invariant that fails stops the run like a sanitizer finding,
// so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::fuzz {

inline void require(bool holds, const char* what, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, int(detail.size()), detail.data());
    std::abort();
}

inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Whether `path` names something below the download folder `folder` (given in its clean
// form) on any OS, judged without the project's own path helpers: after the folder's
// prefix come one or more segments, none empty, ".", "..", or holding a backslash or NUL,
// and a colon only when `colonAllowed`. With `singleSegment` the name must lie in the
// folder itself.
inline bool namesSomethingBelow(std::string_view folder, std::string_view path, bool colonAllowed,
                                bool singleSegment) {
    std::string_view tail;
    if (folder == "/") {
        if (!path.starts_with('/')) return false;
        tail = path.substr(1);
    } else if (folder == ".") {
        if (path.starts_with('/')) return false;
        tail = path;
    } else {
        if (path.size() <= folder.size() || !path.starts_with(folder) || path[folder.size()] != '/') return false;
        tail = path.substr(folder.size() + 1);
    }
    if (tail.empty()) return false;
    int segments = 0;
    while (true) {
        const auto slash = tail.find('/');
        const std::string_view seg = tail.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (seg.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
        if (!colonAllowed && seg.find(':') != std::string_view::npos) return false;
        ++segments;
        if (slash == std::string_view::npos) break;
        tail.remove_prefix(slash + 1);
    }
    return !singleSegment || segments == 1;
}

}  // namespace tolvane::fuzz
