#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Polls `predicate` until it holds or `deadline` passes; returns its last result.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Collects the process-wide logger's lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;
    // Waits until a line containing `text` has been logged.
    bool waitFor(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Sets an environment variable (or unsets it with nullptr) and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Send and receive time-outs for a socket (its native handle), so a blocking call cannot hang a test.
void setSocketTimeouts(std::uintptr_t handle, std::chrono::milliseconds timeout);

// A file's POSIX permission bits (0 when it cannot be read); none on Windows, which has no
// such bits to check.
std::optional<unsigned> posixMode(const std::filesystem::path& path);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// A "Vm...:" line of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak since the
// last reset through /proc/self/clear_refs); 0 where there is none.
long procStatusKiB(const char* field);

}  // namespace tolvane::test
