/*
 * Implements file access on Win32 calls: positional and appending writes, reads, flushes, renames,
 * deletes and folder creation. Paths come in as UTF-8 and are widened for the system calls, while
 * failures go back as an Error built from the operation, the UTF-8 path and the Windows error
 * text. FileAccess turns a path into an open File, whose methods then work on the stored handle
 * until close() or the destructor releases it. Reads and writes loop until the request is met,
 * since one system call may move less than was asked.
 */
#include "platform/file_io.h"

#include <algorithm>

#include "platform/win32_util.h"

namespace tolvane::platform {

namespace {

// The code is passed in rather than fetched here, so that callers can save it before another
// system call replaces the thread's last error.
Error winError(const char* op, const std::string& path, DWORD code) {
    return makeError(std::string(op) + " " + path + ": " + windowsErrorText(code));
}

// Workers open one file each for their own chunk, and the user's tools (a virus scanner, a
// file manager) may have it open too: share everything, including rename and delete.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The parent of a folder, or empty when that would be a root, which is never created:
// nothing, a drive ("C:", "\\?\C:") or a server ("\\server").
std::wstring parentOf(const std::wstring& path) {
    // Three steps cut the path back: trailing separators, the last name, then the separators
    // before it. "C:\a\b\" becomes "C:\a\b", then "C:\a\", then "C:\a".
    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    while (end > 0 && !isSeparator(path[end - 1])) --end;
    while (end > 0 && isSeparator(path[end - 1])) --end;
    // A single name such as "a", or "\a", has nothing left in front of it.
    if (end == 0) return {};
    std::wstring parent = path.substr(0, end);
    if (parent.back() == L':') return {};
    // For "\\server\share" what remains is "\\server", with no separator after the first two, so
    // it counts as a root. For "\\server\share\a" what remains is "\\server\share", which does
    // have one and is returned.
    const bool server = parent.size() > 2 && isSeparator(parent[0]) && isSeparator(parent[1]) &&
                        std::none_of(parent.begin() + 2, parent.end(), isSeparator);
    if (server) return {};
    return parent;
}

bool isFolder(const std::wstring& path) {
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so without the first test
    // a missing path would pass for a folder.
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Climbs by recursion until it meets an existing folder or parentOf returns empty, then creates
// the missing folders from the top down as the calls return. Each parent is shorter than its
// child, so the climb ends.
Status createFoldersWide(const std::wstring& folder) {
    const DWORD attrs = ::GetFileAttributesW(folder.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
        return winError("mkdir", fromWide(folder), ERROR_ALREADY_EXISTS);
    }
    const std::wstring parent = parentOf(folder);
    if (!parent.empty()) {
        if (auto err = createFoldersWide(parent)) return err;
    }
    if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
        // Saved at once, because isFolder makes a system call that can overwrite it.
        const DWORD err = ::GetLastError();
        // Another worker may have made it meanwhile.
        if (err == ERROR_ALREADY_EXISTS && isFolder(folder)) return std::nullopt;
        return winError("mkdir", fromWide(folder), err);
    }
    return std::nullopt;
}

}  // namespace

struct FileAccess {
    // Assigns to `out` only on success: the move then closes whatever file `out` held before.
    // After a failure `out` is as it was.
    static Status open(const std::string& path, DWORD access, DWORD disposition, File& out) {
        const HANDLE h = ::CreateFileW(toWide(path).c_str(), access, kShareAll, nullptr, disposition,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return winError("open", path, ::GetLastError());
        File file;
        file.handle_ = reinterpret_cast<std::intptr_t>(h);
        file.path_ = path;
        out = std::move(file);
        return std::nullopt;
    }
    static HANDLE handle(const File& f) { return reinterpret_cast<HANDLE>(f.handle_); }
};

File::~File() { (void)close(); }

// The source gives up its handle, so its destructor closes nothing and the handle keeps a single
// owner.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNone; }

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning a file to itself would close its handle and lose it.
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNone;
    }
    return *this;
}

Status File::writeAt(std::string_view data, std::int64_t offset) {
    if (offset < 0) return winError("write", path_, ERROR_NEGATIVE_SEEK);
    const HANDLE h = FileAccess::handle(*this);
    auto at = static_cast<std::uint64_t>(offset);
    while (!data.empty()) {
        // The offset rides in the OVERLAPPED of a synchronous handle: the write waits and
        // goes exactly there, whatever the handle's own position.
        OVERLAPPED ov{};
        // The 64-bit offset travels in two halves: 5 GiB is 0x140000000, so Offset is 0x40000000
        // and OffsetHigh is 1.
        ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        // WriteFile takes a 32-bit length, so a request is capped at 1 GiB; 3 GiB of data needs at
        // least three passes.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data.data(), want, &written, &ov)) return winError("write", path_, ::GetLastError());
        // A success that wrote nothing would repeat this loop for ever, so it is turned into an
        // error.
        if (written == 0) return winError("write", path_, ERROR_WRITE_FAULT);
        data.remove_prefix(written);
        at += written;
    }
    return std::nullopt;
}

Status File::writeAtUncached(std::string_view data, std::int64_t offset) { return writeAt(data, offset); }

void File::reserve(std::int64_t) {}

Status File::append(std::string_view data) {
    const HANDLE h = FileAccess::handle(*this);
    while (!data.empty()) {
        // The handle has append access only, so each write goes to the end of the moment.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data.data(), want, &written, nullptr)) return winError("write", path_, ::GetLastError());
        if (written == 0) return winError("write", path_, ERROR_WRITE_FAULT);
        data.remove_prefix(written);
    }
    return std::nullopt;
}

Status File::readAt(std::int64_t offset, std::size_t size, std::string& out) {
    if (offset < 0) return winError("read", path_, ERROR_NEGATIVE_SEEK);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const auto at = static_cast<std::uint64_t>(offset) + got;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(FileAccess::handle(*this), out.data() + got, want, &n, &ov)) {
            const DWORD err = ::GetLastError();
            // A positional read that starts at or past the end fails with this code instead of
            // returning zero bytes. It is the normal end here, and what was read so far is kept.
            if (err == ERROR_HANDLE_EOF) break;
            // After a real failure the caller gets an empty string, not the part read before it.
            out.clear();
            return winError("read", path_, err);
        }
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return std::nullopt;
}

Status File::sync() {
    if (!::FlushFileBuffers(FileAccess::handle(*this))) return winError("fsync", path_, ::GetLastError());
    return std::nullopt;
}

Status File::close() {
    if (handle_ == kNone) return std::nullopt;
    const HANDLE h = FileAccess::handle(*this);
    // Cleared before the system call, so that even a failed close is not tried again by the
    // destructor, when the same handle value might belong to something else.
    handle_ = kNone;
    if (!::CloseHandle(h)) return winError("close", path_, ::GetLastError());
    return std::nullopt;
}

Status openForWrite(const std::string& path, File& out) {
    return FileAccess::open(path, GENERIC_WRITE, OPEN_ALWAYS, out);
}

Status createForWrite(const std::string& path, File& out) {
    return FileAccess::open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, out);
}

Status openForAppend(const std::string& path, File& out, std::int64_t& size) {
    if (auto err = FileAccess::open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, out)) return err;
    LARGE_INTEGER length{};
    // If the length cannot be had, the open still succeeds and `size` is 0.
    size = ::GetFileSizeEx(FileAccess::handle(out), &length) ? static_cast<std::int64_t>(length.QuadPart) : 0;
    return std::nullopt;
}

// FlushFileBuffers needs a handle with write access.
Status openForSync(const std::string& path, File& out) {
    return FileAccess::open(path, GENERIC_WRITE, OPEN_EXISTING, out);
}

Status readWholeFile(const std::string& path, std::string& out) {
    File file;
    if (auto err = FileAccess::open(path, GENERIC_READ, OPEN_EXISTING, file)) return err;
    // Straight into a string of the file's size: a resume record of 100,000 chunks is megabytes,
    // read while a restart waits for its first chunk. The size is only a first guess: the file
    // may change meanwhile, so reading goes on to its end.
    std::string text;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(FileAccess::handle(file), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
        // The extra byte leaves room for the read that finds the end. A file of 1000 bytes gets
        // 1001: the first read can take 1000, the next asks for one byte and gets none, and the
        // buffer never has to grow.
        text.resize(static_cast<size_t>(size.QuadPart) + 1);
    }
    size_t got = 0;
    for (;;) {
        // Keeps at least one byte free, since a request for zero bytes would return zero and look
        // like the end. An empty buffer starts at 65536, as doubling zero gives zero; after that
        // it doubles to 131072 and so on.
        if (got == text.size()) text.resize(std::max<size_t>(2 * text.size(), 65536));
        const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - got, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(FileAccess::handle(file), text.data() + got, want, &n, nullptr)) {
            return winError("read", path, ::GetLastError());
        }
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    // Handed over only once all is read, so a failed read leaves `out` untouched.
    out = std::move(text);
    return std::nullopt;
}

Status createFolders(const std::string& folder) { return createFoldersWide(toWide(folder)); }

Status replaceFile(const std::string& from, const std::string& to) {
    const std::wstring source = toWide(from);
    const std::wstring target = toWide(to);
    constexpr int kRetries = 5;
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return std::nullopt;
        }
        const DWORD err = ::GetLastError();
        // A scanner or indexer holding the target open goes away by itself, usually soon.
        const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        // Attempts count from 0, so the sixth failure is final, after five sleeps or about 100 ms
        // during which the calling thread is blocked. Errors other than these two are returned at
        // once.
        if (!busy || attempt == kRetries) return winError("rename", from, err);
        ::Sleep(20);
    }
}

Status renameIfAbsent(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
    if (!::MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return winError("rename", from, ::GetLastError());
    }
    return std::nullopt;
}

bool exists(const std::string& path) { return ::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Status listFolder(const std::string& folder, std::vector<std::string>& names) {
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileW((toWide(folder) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return winError("list", folder, ::GetLastError());
    names.clear();
    // FindFirstFileW has already delivered the first entry, so it is handled before asking for the
    // next.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(fromWide(name));
    } while (::FindNextFileW(h, &found));
    // Read before FindClose can change it. Running out of entries is the normal end; with another
    // code the call fails, and `names` holds the entries found until then.
    const DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return winError("list", folder, err);
    return std::nullopt;
}

void syncFolder(const std::string&) {}

File holdBlocks(const std::string&) { return File{}; }

Status removeFile(const std::string& path) {
    if (!::DeleteFileW(toWide(path).c_str())) return winError("unlink", path, ::GetLastError());
    return std::nullopt;
}

Status removeFileIfPresent(const std::string& path) {
    const std::wstring wide = toWide(path);
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        // The first code means that the file is missing, the second that a folder on the way to it
        // is.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return winError("unlink", path, err);
    }
    // The result is not checked: if the mark stays, the delete below fails and reports the reason.
    if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!::DeleteFileW(wide.c_str())) {
        const DWORD err = ::GetLastError();
        // The file may have gone between the attribute query and the delete, which is success as
        // well.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return winError("unlink", path, err);
    }
    return std::nullopt;
}

Status restrictToOwner(const std::string&) { return std::nullopt; }

unsigned long currentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace tolvane::platform
