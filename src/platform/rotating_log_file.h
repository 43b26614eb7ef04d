#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace tolvane::platform {

// A log file that keeps at most about twice its limit on disk: once a line would take it
// past the limit, the file becomes "<path>.1" (replacing the older one) and writing goes
// on in a fresh "<path>". Lines are appended whole, so other processes may append to the
// same file meanwhile. Not thread-safe: the logger calls it under its lock.
class RotatingLogFile {
public:
    static constexpr std::int64_t kDefaultLimit = 1 << 20;

    explicit RotatingLogFile(std::string path, std::int64_t limit = kDefaultLimit);

    // A failure loses this line only; the next line opens the file again. Nothing here can
    // report to the log it is writing.
    void write(std::string_view line);

private:
    void rotate();

    std::string path_;
    std::int64_t limit_;
    File file_;
    std::int64_t size_ = 0;
    // Where the next rotation is due; pushed on by a limit when a rotation fails (the old
    // file held open elsewhere), so lines keep coming instead of a retry per line.
    std::int64_t rotateAt_ = 0;
};

}  // namespace tolvane::platform
