#include "download/sha256.h"

#include <openssl/evp.h>

namespace tolvane {

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool started = false;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

bool Sha256::start() {
    Context& c = *context_;
    c.started = c.md && EVP_DigestInit_ex(c.md, EVP_sha256(), nullptr) == 1;
    return c.started;
}

bool Sha256::update(std::string_view bytes) {
    Context& c = *context_;
    return c.started && EVP_DigestUpdate(c.md, bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256::finishHex() {
    Context& c = *context_;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!c.started || EVP_DigestFinal_ex(c.md, digest, &len) != 1) return std::nullopt;
    c.started = false;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace tolvane
