#pragma once
// Small helpers shared by the emulator's pieces: times, IDs, hashes, URL
// and base64url coding, and Google's error bodies.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drive_emulator {

std::int64_t now_ms();
// RFC 3339 in UTC with a millisecond fraction: 2025-04-03T23:40:05.860Z.
std::string format_time(std::int64_t ms);
// Any RFC 3339 form (zone offset, optional fraction); nullopt when malformed.
std::optional<std::int64_t> parse_time(std::string_view text);

std::string to_lower(std::string_view s);
// A decimal integer of at most 18 characters, optionally negative.
bool parse_int(const std::string& s, long long& out);
bool starts_with(std::string_view s, std::string_view prefix);
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s, bool plus_as_space);
std::map<std::string, std::string> parse_query_string(std::string_view query);  // last value wins
std::string base64url(std::string_view bytes);

// Incremental MD5 (lower-case hex result).
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex_digest();  // finishes; the object is reset afterwards
private:
    void* ctx_;
};
std::string md5_hex(std::string_view data);
std::string sha256_raw(std::string_view data);

// Random Drive-like IDs and opaque tokens; thread-safe.
class IdSource {
public:
    explicit IdSource(std::uint64_t seed);
    std::string file_id();                  // 33 chars, "1" + base64url alphabet
    std::string token(std::size_t length);  // base64url alphabet
    std::string digits(std::size_t length);
    std::uint64_t next();
private:
    std::mutex mutex_;
    std::mt19937_64 rng_;
};

// Google's Drive error envelope.
nlohmann::json error_body(int code, const std::string& reason, const std::string& message,
                          const std::string& location = "", const std::string& location_type = "parameter",
                          const std::string& domain = "global");
// The usual reason and message of a status, for injected faults.
std::string default_reason(int status);
std::string default_message(int status);
std::string status_text(int status);  // gRPC-style status name, e.g. UNAUTHENTICATED

}  // namespace drive_emulator
