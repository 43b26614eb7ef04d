#include "download/chunk_transfer.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.h"

namespace tolvane {

namespace {

std::string osError(const char* op, const std::string& path, int err) {
    return format("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// Closes the descriptor when the call ends; a failure to close is ignored.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Status makeFolders(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return makeError(osError("mkdir", folder, ENOTDIR));
    }
    const std::string parent = parentFolder(folder);
    if (parent != folder && parent != "." && parent != "/") {
        if (auto err = makeFolders(parent)) return err;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
        const int err = errno;
        // Another worker may have made it meanwhile.
        if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return makeError(osError("mkdir", folder, err));
    }
    return std::nullopt;
}

Status downloadChunk(const ChunkJob& job, ChunkSession& session) {
    const std::string folder = parentFolder(job.OutputPath);
    if (auto err = makeFolders(folder)) {
        return makeError(format("failed to create directory %s: %s", folder.c_str(), err->message.c_str()));
    }

    FetchedChunk fetched;
    if (auto err = session.fetch(job.Chunk.Url, fetched)) return err;

    // Exact text comparison: upper-case or padded digests never match.
    if (fetched.sha256Hex != job.Chunk.Sha256) {
        return makeError(
            format("chunk hash mismatch: expected %s, got %s", job.Chunk.Sha256.c_str(), fetched.sha256Hex.c_str()));
    }

    const int fd = ::open(job.OutputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return makeError("failed to open file: " + osError("open", job.OutputPath, errno));
    FdCloser closer{fd};

    const std::int64_t off = job.Chunk.Off;
    if (off < 0) {
        return makeError(format("failed to seek to offset %lld: %s", static_cast<long long>(off),
                                osError("seek", job.OutputPath, EINVAL).c_str()));
    }
    // One positional write of the whole body: no seek state shared with other writers.
    const char* data = fetched.body.data();
    size_t left = fetched.body.size();
    off_t at = static_cast<off_t>(off);
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, data, left, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError("failed to write chunk data: " + osError("write", job.OutputPath, errno));
        }
        if (n == 0) return makeError("failed to write chunk data: " + osError("write", job.OutputPath, EIO));
        data += n;
        left -= static_cast<size_t>(n);
        at += n;
    }
    return std::nullopt;
}

}  // namespace tolvane
