#pragma once
// The little cryptography the core needs besides the protection of secrets:
// digests, random bytes, base64url and a constant-time comparison. Digests
// and random bytes come from the platform (OpenSSL on Linux, CNG on
// Windows), so the Windows build needs no OpenSSL.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

enum class HashAlgorithm { MD5, SHA256 };

// A streaming digest. Throws PelkError when the platform cannot provide it.
class HashDigest {
public:
    explicit HashDigest(HashAlgorithm algorithm);
    ~HashDigest();
    HashDigest(const HashDigest&) = delete;
    HashDigest& operator=(const HashDigest&) = delete;

    void update(const void* data, std::size_t n);
    // The raw digest of everything since the last reset; the digest starts over.
    std::string finish();
    void reset();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// Raw 32-byte SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);
// Lower-case hexadecimal, two characters a byte.
std::string to_hex(std::string_view bytes);

// `n` bytes from the system's cryptographic generator (none for 0); false when
// it fails.
bool random_bytes(void* out, std::size_t n);

// Compares in a time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// RFC 4648 URL-safe alphabet. Decoding first appends "=" until the length is
// a multiple of 4; any other character, or padding anywhere but at the end,
// gives nothing. Encoding writes no padding.
std::optional<std::string> decode_base64url(std::string_view text);
std::string encode_base64url(std::string_view bytes);

}  // namespace pelk
