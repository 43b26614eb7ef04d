#pragma once

#include <filesystem>

namespace tolvane::test {

// Changes the working folder and restores the previous one on destruction, so a failed
// test cannot leave the rest of the program running somewhere else.
class CwdGuard {
public:
    explicit CwdGuard(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~CwdGuard() { std::filesystem::current_path(old_); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace tolvane::test
