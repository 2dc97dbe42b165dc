#pragma once
// The cryptography of signed updates: Ed25519 verification through OpenSSL's
// EVP interface and a streaming SHA-256 (base64url is in core/crypto.h).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"

namespace pelk {

// True when `signature` (64 bytes) is the Ed25519 signature of `message`
// under the 32-byte `public_key`. Keys or signatures of the wrong length
// are false, never an error.
bool verify_ed25519(std::string_view public_key, std::string_view signature, std::string_view message);

class Sha256Digest {
public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    void update(const void* data, std::size_t n);
    // 64 lower-case hexadecimal characters of everything given so far.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace pelk
