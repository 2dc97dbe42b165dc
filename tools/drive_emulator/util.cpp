/*
 * Stateless helpers for the drive emulator, plus two small stateful classes. The time functions
 * convert between epoch milliseconds and UTC timestamp text, and the URL functions encode, decode
 * and split query strings byte by byte. Md5 wraps one OpenSSL digest context that can be fed in
 * pieces, while IdSource draws its identifiers from one generator guarded by a mutex. The
 * remaining functions build JSON error bodies, map HTTP status codes to default texts, and parse
 * integers without throwing on malformed input.
 */
#include "drive_emulator/util.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace drive_emulator {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives UTC text with exactly three fractional digits, which parse_time can read back.
std::string format_time(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so times before 1970 can leave a negative remainder.
    // Borrowing one second keeps the fraction in 0..999: -1 ms becomes second -1 and 999 ms,
    // printed as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

namespace {
// Reads exactly the given number of digits, with no sign or spaces. The position moves on success
// alone, but out may already hold a partial value when this returns false.
bool read_int(std::string_view s, std::size_t& pos, int digits, int& out) {
    if (pos + digits > s.size()) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
}
// Consumes one expected character. A lowercase t is accepted where T is expected; other characters
// must match exactly.
bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) return false;
    ++pos;
    return true;
}
}  // namespace

// Walks the text left to right with one cursor: date, optional time, optional fraction, optional
// zone. Malformed or out-of-range input gives nullopt instead of an exception.
std::optional<std::int64_t> parse_time(std::string_view s) {
    std::size_t p = 0;
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (!read_int(s, p, 4, y) || !expect(s, p, '-') || !read_int(s, p, 2, mo) || !expect(s, p, '-') ||
        !read_int(s, p, 2, d))
        return std::nullopt;
    // A bare date is valid and means midnight, because the time fields start at zero.
    if (p < s.size()) {
        if (!expect(s, p, 'T') || !read_int(s, p, 2, h) || !expect(s, p, ':') || !read_int(s, p, 2, mi) ||
            !expect(s, p, ':') || !read_int(s, p, 2, se))
            return std::nullopt;
    }
    int millis = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        int scale = 100;
        std::size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // The weight goes 100, 10, 1, then 0, so short fractions scale up and extra digits are
            // dropped: .5 gives 500 and .1239 gives 123.
            millis += (s[p] - '0') * scale;
            scale /= 10;
            ++p;
        }
        // A dot must be followed by at least one digit.
        if (p == start) return std::nullopt;
    }
    // Stays zero when no zone is given, so such times are read as UTC.
    int offset_min = 0;
    if (p < s.size()) {
        if (s[p] == 'Z' || s[p] == 'z') {
            ++p;
        } else if (s[p] == '+' || s[p] == '-') {
            int sign = s[p] == '-' ? -1 : 1;
            ++p;
            int oh, om;
            if (!read_int(s, p, 2, oh) || !expect(s, p, ':') || !read_int(s, p, 2, om)) return std::nullopt;
            offset_min = sign * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    // The cursor must have reached the end, which rejects trailing text. Second 60 is let through
    // for leap seconds, and timegm carries it into the next minute.
    if (p != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // timegm treats the fields as UTC, whereas mktime would apply the host's time zone.
    std::int64_t secs = timegm(&tm);
    // The offset is how far local time is ahead of UTC, so it is subtracted: 02:00:00+02:00 has
    // offset 120 and becomes 00:00:00 UTC.
    return (secs - offset_min * 60LL) * 1000 + millis;
}

// Changes ASCII letters alone, independent of locale; other bytes, including UTF-8 sequences, pass
// through.
std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that values above 127 give valid indexes into the hex table.
    // A space becomes %20 and a slash %2F.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape is decoded when two hex digits follow; otherwise the percent sign is kept
        // literally, so malformed input never fails.
        if (s[i] == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
            out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped %26 or %3D stays inside its key or value. When a key
// repeats, the last value wins.
std::map<std::string, std::string> parse_query_string(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        auto part = query.substr(pos, amp - pos);
        if (!part.empty()) {
            // Only the first equals sign separates, so a=b=c yields key a with value b=c. A part
            // without one gets an empty value.
            auto eq = part.find('=');
            if (eq == std::string_view::npos)
                out[url_decode(part, true)] = "";
            else
                out[url_decode(part.substr(0, eq), true)] = url_decode(part.substr(eq + 1), true);
        }
        // After the last part this is size + 1, which ends the loop.
        pos = amp + 1;
    }
    return out;
}

// Emits no padding: a leftover single byte gives two characters, and two leftover bytes give
// three.
std::string base64url(std::string_view bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    while (i + 3 <= bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
        i += 3;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
    }
    return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Md5::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
// Finishing a digest closes the context to further updates, so it is initialised again and the
// object can hash new data from scratch.
std::string Md5::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string md5_hex(std::string_view data) {
    Md5 m;
    m.update(data.data(), data.size());
    return m.hex_digest();
}

// Returns the 32 digest bytes themselves, not hex; the string may contain zero bytes.
std::string sha256_raw(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// A nonzero seed makes the sequence repeatable; zero asks for a random one.
IdSource::IdSource(std::uint64_t seed) : rng_(seed ? seed : std::random_device{}() * 0x9E3779B97F4A7C15ULL ^ std::random_device{}()) {}

std::uint64_t IdSource::next() {
    std::lock_guard lock(mutex_);
    return rng_();
}

std::string IdSource::token(std::size_t length) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += tbl[rng_() % 64];
    return out;
}

std::string IdSource::digits(std::size_t length) {
    std::lock_guard lock(mutex_);
    std::string out;
    // The first digit is drawn from 1 to 9, so the number never starts with zero and keeps its
    // full length.
    for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('0' + (i == 0 ? 1 + rng_() % 9 : rng_() % 10));
    return out;
}

// Yields 33 characters; token does the locking.
std::string IdSource::file_id() { return "1" + token(32); }

nlohmann::json error_body(int code, const std::string& reason, const std::string& message,
                          const std::string& location, const std::string& location_type, const std::string& domain) {
    nlohmann::json item = {{"domain", domain}, {"reason", reason}, {"message", message}};
    // The location type is written only alongside a location, and is ignored when that is empty.
    if (!location.empty()) {
        item["location"] = location;
        item["locationType"] = location_type;
    }
    nlohmann::json err = {{"code", code}, {"message", message}, {"errors", nlohmann::json::array({item})}};
    return {{"error", err}};
}

std::string default_reason(int status) {
    switch (status) {
    case 400: return "badRequest";
    case 401: return "authError";
    case 403: return "userRateLimitExceeded";
    case 404: return "notFound";
    case 429: return "rateLimitExceeded";
    case 500: return "backendError";
    case 502: return "backendError";
    case 503: return "backendError";
    case 504: return "backendError";
    default: return "unknown";
    }
}

std::string default_message(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Request had invalid authentication credentials.";
    case 403: return "User rate limit exceeded.";
    case 404: return "Not Found";
    case 429: return "Rate Limit Exceeded";
    case 500: return "Internal Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
    }
}

std::string status_text(int status) {
    switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
    }
}

bool parse_int(const std::string& s, long long& out) {
    // At most 18 characters, sign included, always fit in a long long, so stoll below cannot
    // overflow. On failure out is left untouched.
    if (s.empty() || s.size() > 18) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    // Rejects a lone minus sign.
    if (i == s.size()) return false;
    for (std::size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    out = std::stoll(s);
    return true;
}

}  // namespace drive_emulator
