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

// No value means success, so a check reads as a question about failure:
// `if (auto err = step()) return err;` or `if (failed(step())) return;`. A Status cannot be
// dropped unseen: where a failure really changes nothing, say so with `(void)`.
class [[nodiscard]] Status : public std::optional<Error> {
public:
    using std::optional<Error>::optional;
};

inline bool failed(const Status& status) { return status.has_value(); }

inline Error makeError(std::string message) { return Error{std::move(message)}; }

}  // namespace tolvane
