#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// A SHA-256 over bytes that arrive in pieces. Used by one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts over; false when the digest cannot be made (no memory, or the crypto library
    // refuses), and then every call after it fails too.
    bool start();
    bool update(std::string_view bytes);
    // The digest of the bytes since start(), as 64 lower-case hex digits.
    std::optional<std::string> finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tolvane
