#pragma once
// The cryptography of signed updates: base64url, Ed25519 verification and a
// streaming SHA-256, all through OpenSSL's EVP interface.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// RFC 4648 URL-safe alphabet. Decoding first appends "=" until the length is
// a multiple of 4; any other character, or padding anywhere but at the end,
// gives nothing. Encoding writes no padding.
std::optional<std::string> decode_base64url(std::string_view text);
std::string encode_base64url(std::string_view bytes);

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
