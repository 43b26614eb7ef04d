#include "platform/rotating_log_file.h"

namespace tolvane::platform {

RotatingLogFile::RotatingLogFile(std::string path, std::int64_t limit) : path_(std::move(path)), limit_(limit) {}

void RotatingLogFile::write(std::string_view line) {
    if (!file_.isOpen()) {
        if (failed(openForAppend(path_, file_, size_))) return;
        rotateAt_ = limit_;
    }
    // A line longer than the limit still goes whole into a file of its own.
    if (size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > rotateAt_) rotate();
    if (!file_.isOpen()) return;
    if (failed(file_.append(line))) {
        (void)file_.close();
        return;
    }
    size_ += static_cast<std::int64_t>(line.size());
}

void RotatingLogFile::rotate() {
    // Windows renames no file that is open without delete sharing, so ours closes first.
    (void)file_.close();
    const bool rotated = !failed(replaceFile(path_, path_ + ".1"));
    if (failed(openForAppend(path_, file_, size_))) return;
    rotateAt_ = rotated ? limit_ : size_ + limit_;
}

}  // namespace tolvane::platform
