#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Files as the download engine writes them: positional writes by several workers into one
// file, flushes to disk, and atomic replacement of small records. Paths are UTF-8. Every
// error reads "<op> <path>: <reason>", the reason being the OS's own text (strerror on
// POSIX, the system message on Windows).
namespace tolvane::platform {

// One open file, closed when destroyed (a failure to close is then ignored; call close()
// where it matters).
// The smallest write that writeAtUncached sends around the OS cache.
constexpr std::size_t kUncachedMinimum = 1 << 20;
// Where the bytes given to writeAtUncached lie at the same place in a block of this size in
// memory as they are to lie in the file, they go to the disk from where they are; others are
// copied on their way, a part at a time.
constexpr std::size_t kUncachedAlignment = 4096;

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    bool isOpen() const { return handle_ != kNone; }

    // Writes all of `data` at byte `offset` (>= 0) without touching any shared file
    // position, so threads and handles may write disjoint ranges of one file at once.
    // Writing beyond the end extends the file; a gap left before `offset` reads as zeros.
    // Op "write".
    Status writeAt(std::string_view data, std::int64_t offset);
    // Like writeAt, for data that is flushed to disk right after and not read back soon: on
    // Linux the block-aligned middle of a write of 1 MiB or more goes straight to the disk,
    // so the bytes never fill the OS cache only to be written out again by the flush (which
    // costs several times the CPU of the transfer itself). Where the file system cannot, and
    // on Windows, it is writeAt.
    Status writeAtUncached(std::string_view data, std::int64_t offset);
    // Gives the file its disk blocks for its first `size` bytes (and that size, if it was
    // shorter) ahead of writes at scattered offsets by several threads; bytes already written
    // stay. On Linux, direct writes into a file with holes each take the file for themselves
    // until the disk has them, and cached ones wait for the block map while the write-back of
    // earlier ones allocates, so threads writing one file wait on each other (and spin on its
    // lock); into blocks given beforehand they run side by side. Best
    // effort: a file system that cannot, or a disk too full, leaves the file as it was and the
    // writes find out. Nothing on Windows.
    void reserve(std::int64_t size);
    // Writes all of `data` at the end of a file opened with openForAppend, wherever the end
    // is by then (other processes may append too). Op "write".
    Status append(std::string_view data);
    // Reads up to `size` bytes at byte `offset` into `out` (resized to what was read; fewer
    // only at the end of the file). Op "read".
    Status readAt(std::int64_t offset, std::size_t size, std::string& out);
    // Flushes the file's data to disk. Op "fsync".
    Status sync();
    // Closes the file now. Op "close". Closing a closed file is success.
    Status close();

private:
    friend struct FileAccess;
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor, or a Windows HANDLE
    std::string path_;
};

// Opens `path` for writing, creating it when missing (permission bits 0644 where the file
// system has them); an existing file keeps its content. Others may open it meanwhile,
// including to rename or delete it. Op "open".
Status openForWrite(const std::string& path, File& out);
// Like openForWrite, but the file must not exist yet; it can be read back too. Op "open".
Status createForWrite(const std::string& path, File& out);
// Opens `path` for appending, creating it when missing (0644 where the file system has
// permission bits); `size` receives its length at that moment. Op "open".
Status openForAppend(const std::string& path, File& out, std::int64_t& size);
// Opens an existing file only to flush it with File::sync(). Op "open".
Status openForSync(const std::string& path, File& out);

// Reads a whole file. Op "open" or "read".
Status readWholeFile(const std::string& path, std::string& out);

// Creates `folder` and any missing parents (0755 where the file system has permission
// bits). An existing folder is success, also when another thread makes it meanwhile.
// Op "mkdir", naming the folder that failed.
Status createFolders(const std::string& folder);

// Renames `from` over `to`, replacing `to` in one step: a reader sees the old file or the
// new one, never neither. On Windows (MoveFileExW, written through) a target another
// program holds open for a moment (access denied, sharing violation) is retried up to 5
// times, 20 ms apart. Op "rename", naming `from`.
Status replaceFile(const std::string& from, const std::string& to);

// Renames `from` to `to` only if `to` does not exist, in one step: a file someone creates at
// `to` meanwhile is never replaced. Fails where the file system cannot promise that, and
// across file systems. Op "rename", naming `from`.
Status renameIfAbsent(const std::string& from, const std::string& to);

// Whether anything exists at `path`.
bool exists(const std::string& path);

// The names of the entries of `folder`, without "." and "..". Op "list".
Status listFolder(const std::string& folder, std::vector<std::string>& names);

// Makes the entries of `folder` (a rename into it) durable; best effort, failures are
// ignored. Nothing to do on Windows, where replaceFile writes through.
void syncFolder(const std::string& folder);


// Deletes a file. Op "unlink".
Status removeFile(const std::string& path);

// The file at `path` held open, so that taking away its last name (removeFile, replaceFile
// over it) leaves the freeing of its blocks to the handle's close. On Linux under a file
// system mounted to discard what it frees, that freeing waits on the disk (up to a tenth of
// a second on a virtual disk), which a caller holding a lock or keeping a page waiting can so
// hand to a thread that waits for nobody. Not open when there is no such file, and never on
// Windows, where an open handle would make the remove or the rename fail.
File holdBlocks(const std::string& path);

// Deletes a file that may be marked read-only (Windows refuses to delete such a file as it
// is; the mark is cleared first). A file that is not there is success. Op "unlink".
Status removeFileIfPresent(const std::string& path);

// Leaves `path` to its owner alone: permission bits 0700 for a folder, 0600 for a file. On
// Windows nothing is done: the user's profile folders, where callers keep such files, grant
// access only to the user, the system and administrators, and new files inherit that.
// Op "chmod".
Status restrictToOwner(const std::string& path);

// The id of this process, to keep the temporary names of processes apart.
unsigned long currentProcessId();

}  // namespace tolvane::platform
