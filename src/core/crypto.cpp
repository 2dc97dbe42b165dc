/*
 * Computes SHA-256 digests, writes bytes as hex, compares secrets and converts between bytes and
 * base64url. Both base64url directions share one alphabet and map three bytes to four characters.
 * The functions keep no state between calls.
 */
#include "core/crypto.h"

#include <algorithm>

namespace pelk {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    const auto at = ALPHABET.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string sha256(std::string_view bytes) {
    HashDigest digest(HashAlgorithm::SHA256);
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

std::string to_hex(std::string_view bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and above.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered over the whole length instead of stopping at the first, so the time
    // does not tell where the inputs part. `volatile` keeps the compiler from adding an early
    // exit.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// Padding is optional: "TQ" and "TQ==" both give "M". A single left-over character would need
// three "=" and is refused, since six bits make no byte.
std::optional<std::string> decode_base64url(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded += '=';
    std::string out;
    out.reserve(padded.size() / 4 * 3);
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        const bool last = i + 4 == padded.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = padded[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || k < 2) return std::nullopt;
                ++pads;
                v[k] = 0;
                continue;
            }
            if (pads > 0) return std::nullopt;
            v[k] = sextet(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                                (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out += static_cast<char>((triple >> 16) & 0xFF);
        // One "=" leaves two bytes in the group, two leave one.
        if (pads < 2) out += static_cast<char>((triple >> 8) & 0xFF);
        if (pads < 1) out += static_cast<char>(triple & 0xFF);
    }
    return out;
}

std::string encode_base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned triple = 0;
        for (std::size_t k = 0; k < 3; ++k)
            triple = (triple << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes need n + 1 characters, and no "=" is written. "M" fills the triple as 0x4D0000,
        // whose top two sextets, 19 and 16, give "TQ".
        for (std::size_t k = 0; k < n + 1; ++k) out += ALPHABET[(triple >> (18 - 6 * k)) & 63];
    }
    return out;
}

}  // namespace pelk
