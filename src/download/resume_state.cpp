#include "download/resume_state.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/json.h"
#include "common/strings.h"

namespace tolvane {

std::string encodeJson(const DownloadState& state) {
    std::string table = "{";
    for (const auto& [key, done] : state.CompletedChunks) {
        if (table.size() > 1) table.push_back(',');
        json::appendString(table, key);
        table += done ? ":true" : ":false";
    }
    table.push_back('}');
    json::ObjectEncoder e;
    e.raw("completedChunks", table).field("timestamp", state.Timestamp);
    return e.str();
}

Status decodeDownloadState(std::string_view text, DownloadState& out) {
    boost::json::value v;
    if (auto err = json::parseFirst(text, v)) return err;
    if (!v.is_object()) return json::typeError(v, "object", "");
    DownloadState state;
    json::ObjectDecoder d(v, "download state");
    d.field("completedChunks", state.CompletedChunks).field("timestamp", state.Timestamp);
    if (d.status()) return d.status();
    out = std::move(state);
    return std::nullopt;
}

std::mutex& saveMutex() {
    static std::mutex mu;
    return mu;
}

namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
    return format("%s %s: %s", op, path.c_str(), std::strerror(err));
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError(errnoText("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content) {
    // A unique name per attempt: saves of different engines to one folder never share one.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = format("%s.tmp-%d-%u", path.c_str(), int(::getpid()), counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return makeError(errnoText("open", tmp, errno));
    Status err = writeAll(fd, content, tmp);
    if (!err && ::fsync(fd) != 0) err = makeError(errnoText("fsync", tmp, errno));
    if (::close(fd) != 0 && !err) err = makeError(errnoText("close", tmp, errno));
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = makeError(errnoText("rename", tmp, errno));
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself is only durable once the folder's entry is on disk.
    const std::string folder = folderOf(path);
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

Status syncFiles(const std::vector<std::string>& paths) {
    Status first;
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // fsync needs no write access
        if (fd < 0) {
            if (!first) first = makeError(errnoText("open", path, errno));
            continue;
        }
        if (::fsync(fd) != 0 && !first) first = makeError(errnoText("fsync", path, errno));
        ::close(fd);
    }
    return first;
}

}  // namespace tolvane
