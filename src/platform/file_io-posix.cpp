#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/strings.h"

namespace tolvane::platform {

namespace {

Error osError(const char* op, const std::string& path, int err) {
    return makeError(format("%s %s: %s", op, path.c_str(), std::strerror(err)));
}

// Direct writes need the file offset, the length and the memory to be aligned to the
// device's logical block; 4096 covers the 512-byte devices too.
constexpr std::uint64_t kDirectAlign = kUncachedAlignment;
constexpr std::size_t kStagingSize = 256 << 10;

// Each writing thread's aligned copy of the bytes on their way to the disk: chunk bodies
// live in ordinary strings, whose storage is not aligned. Small, so that four workers add
// 1 MiB between them; the disk keeps up with writes of this size.
class Staging {
public:
    ~Staging() {
        if (memory_) ::munmap(memory_, kStagingSize);
    }
    char* get() {
        if (!memory_) {
            void* m = ::mmap(nullptr, kStagingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m != MAP_FAILED) memory_ = m;
        }
        return static_cast<char*>(memory_);
    }

private:
    void* memory_ = nullptr;
};

thread_local Staging staging;

}  // namespace

struct FileAccess {
    static Status open(const std::string& path, int flags, File& out) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return osError("open", path, errno);
        File file;
        file.handle_ = fd;
        file.path_ = path;
        out = std::move(file);
        return std::nullopt;
    }
    static int fd(const File& f) { return static_cast<int>(f.handle_); }
};

File::~File() { (void)close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNone; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNone;
    }
    return *this;
}

Status File::writeAt(std::string_view data, std::int64_t offset) {
    if (offset < 0) return osError("write", path_, EINVAL);
    const int fd = FileAccess::fd(*this);
    off_t at = static_cast<off_t>(offset);
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path_, errno);
        }
        if (n == 0) return osError("write", path_, EIO);
        data.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return std::nullopt;
}

Status File::writeAtUncached(std::string_view data, std::int64_t offset) {
    if (offset < 0 || data.size() < kUncachedMinimum) return writeAt(data, offset);
    const auto begin = static_cast<std::uint64_t>(offset);
    const std::uint64_t end = begin + data.size();
    const std::uint64_t middleBegin = (begin + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    const std::uint64_t middleEnd = end / kDirectAlign * kDirectAlign;
    if (middleEnd <= middleBegin) return writeAt(data, offset);
    const char* const middle = data.data() + (middleBegin - begin);
    const bool inPlace = reinterpret_cast<std::uintptr_t>(middle) % kDirectAlign == 0;
    char* const stage = inPlace ? nullptr : staging.get();
    if (!inPlace && !stage) return writeAt(data, offset);
    // A descriptor of its own for the same file: the direct mode must not reach the writes
    // that other threads make through this one meanwhile. File systems without direct
    // writes (tmpfs, some network ones) refuse it here.
    const int direct =
        ::open(("/proc/self/fd/" + std::to_string(FileAccess::fd(*this))).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (direct < 0) return writeAt(data, offset);

    Status err = writeAt(data.substr(0, middleBegin - begin), offset);
    std::uint64_t at = middleBegin;
    while (!err && at < middleEnd) {
        std::size_t n = static_cast<std::size_t>(middleEnd - at);
        const char* from = data.data() + (at - begin);
        if (!inPlace) {
            n = std::min(n, kStagingSize);
            std::memcpy(stage, from, n);
            from = stage;
        }
        const ssize_t written = ::pwrite(direct, from, n, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) continue;
        // A device that wants a larger alignment says EINVAL: the rest goes through the cache.
        if (written < 0 && errno == EINVAL) break;
        if (written < 0) err = osError("write", path_, errno);
        if (written <= 0) break;
        at += static_cast<std::uint64_t>(written);
    }
    ::close(direct);
    if (err) return err;
    return writeAt(data.substr(at - begin), static_cast<std::int64_t>(at));
}

void File::reserve(std::int64_t size) {
    const int fd = FileAccess::fd(*this);
    struct stat st {};
    if (size <= 0 || ::fstat(fd, &st) != 0) return;
    // Given already (by an earlier writer, or an earlier run): a second fallocate would wait for
    // the direct writes in flight.
    if (st.st_size >= size && st.st_blocks * 512 >= size) return;
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(size));
}

Status File::append(std::string_view data) {
    const int fd = FileAccess::fd(*this);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path_, errno);
        }
        if (n == 0) return osError("write", path_, EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

Status File::readAt(std::int64_t offset, std::size_t size, std::string& out) {
    if (offset < 0) return osError("read", path_, EINVAL);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(FileAccess::fd(*this), out.data() + got, size - got, static_cast<off_t>(offset) + got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return osError("read", path_, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return std::nullopt;
}

Status File::sync() {
    if (::fsync(FileAccess::fd(*this)) != 0) return osError("fsync", path_, errno);
    return std::nullopt;
}

Status File::close() {
    if (handle_ == kNone) return std::nullopt;
    const int fd = FileAccess::fd(*this);
    handle_ = kNone;
    if (::close(fd) != 0) return osError("close", path_, errno);
    return std::nullopt;
}

Status openForWrite(const std::string& path, File& out) { return FileAccess::open(path, O_WRONLY | O_CREAT, out); }

Status createForWrite(const std::string& path, File& out) {
    return FileAccess::open(path, O_RDWR | O_CREAT | O_EXCL, out);
}

Status openForAppend(const std::string& path, File& out, std::int64_t& size) {
    if (auto err = FileAccess::open(path, O_WRONLY | O_CREAT | O_APPEND, out)) return err;
    struct stat st {};
    size = ::fstat(FileAccess::fd(out), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    return std::nullopt;
}

// fsync needs no write access.
Status openForSync(const std::string& path, File& out) { return FileAccess::open(path, O_RDONLY, out); }

Status readWholeFile(const std::string& path, std::string& out) {
    File file;
    if (auto err = FileAccess::open(path, O_RDONLY, file)) return err;
    // Straight into a string of the file's size: a resume record of 100,000 chunks is megabytes,
    // read while a restart waits for its first chunk. The size is only a first guess: the file
    // may change meanwhile, so reading goes on to its end.
    struct stat st{};
    std::string text;
    // A size past 1 GiB (a sparse file, say) is not taken on trust.
    if (::fstat(FileAccess::fd(file), &st) == 0 && st.st_size > 0 && st.st_size < (off_t(1) << 30)) {
        text.resize(static_cast<size_t>(st.st_size) + 1);
    }
    size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(std::max<size_t>(2 * text.size(), 65536));
        const ssize_t n = ::read(FileAccess::fd(file), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
    return std::nullopt;
}

Status createFolders(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return osError("mkdir", folder, ENOTDIR);
    }
    if (folder.empty()) return osError("mkdir", folder, ENOENT);
    // Each missing folder on the way is made in turn, so each gets 0755 (less umask); the
    // prefixes are taken as written, so "a/../b" makes "a" as the OS would walk it.
    for (size_t end = 1; end <= folder.size(); ++end) {
        if (end != folder.size() && folder[end] != '/') continue;
        const std::string prefix = folder.substr(0, end);
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        const int err = errno;
        // Present already, or another worker made it meanwhile.
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return osError("mkdir", prefix, ENOTDIR);
        }
        return osError("mkdir", prefix, err);
    }
    return std::nullopt;
}

Status replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
    return std::nullopt;
}

Status renameIfAbsent(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return osError("rename", from, errno);
    }
    return std::nullopt;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Status listFolder(const std::string& folder, std::vector<std::string>& names) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return osError("list", folder, errno);
    names.clear();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return std::nullopt;
}

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

File holdBlocks(const std::string& path) {
    File file;
    (void)FileAccess::open(path, O_RDONLY, file);  // nothing there: nothing to free later either
    return file;
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return osError("unlink", path, errno);
    return std::nullopt;
}

Status removeFileIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("unlink", path, errno);
    return std::nullopt;
}

Status restrictToOwner(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return osError("chmod", path, errno);
    if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return osError("chmod", path, errno);
    return std::nullopt;
}

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace tolvane::platform
