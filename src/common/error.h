#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tolvane {

// An expected failure, carried as a value. The message is the user-facing text,
// already formatted from its fixed pattern and its cause's own text.
struct Error {
    std::string message;
};

// No value means success. Usage: `if (auto err = step()) return err;`
using Status = std::optional<Error>;

inline Error makeError(std::string message) { return Error{std::move(message)}; }

}  // namespace tolvane
