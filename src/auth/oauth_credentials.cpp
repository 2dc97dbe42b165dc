/*
 * Renews the access token of one Google account and turns its credentials into JSON and back. A
 * renewal posts the refresh token through token_endpoint_request, which returns only an answer
 * holding a non-empty access token, and apply_token_answer then merges that answer into a copy
 * that replaces the object. Loading sets an expiry even when the file has none, so valid() can
 * tell from the loaded object whether refresh() must come first. The two expiry functions carry
 * the time in UTC.
 */
#include "auth/oauth_credentials.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

#include "auth/auth_messages.h"
#include "core/google_endpoint.h"
#include "core/logging.h"
#include "drive/http_transport.h"

namespace pelk {
namespace msg = auth_messages;

namespace {

// Google's error codes are short identifiers; anything else is not repeated.
std::string safe_error_code(const nlohmann::json& body) {
    // The body is const here, and operator[] on a const object needs the key to exist, so
    // contains() has to come before it. A body that failed to parse is no object and also ends
    // here.
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return {};
    const std::string code = body["error"].get<std::string>();
    if (code.empty() || code.size() > 64) return {};
    // The parameter is unsigned char because islower and isdigit are undefined for negative
    // values. "invalid_grant" passes; one space or capital letter drops the whole code.
    const bool plain = std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return std::islower(c) || std::isdigit(c) || c == '_';
    });
    return plain ? code : std::string();
}

// The full stop is added here, so `text` comes without one: "X" with "invalid_grant" gives "X
// (invalid_grant).", and with no detail "X.".
std::string with_detail(const char* text, const std::string& detail) {
    return detail.empty() ? std::string(text) + "." : std::string(text) + " (" + detail + ").";
}

std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find(' ', pos);
        const auto piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Doubled, leading or trailing spaces give empty pieces, which are dropped: "a  b" yields
        // "a" and "b".
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

// `required` governs only a missing key. An explicit null reads as empty even for a required one,
// which lets the null that to_json writes for an absent refresh token load again.
std::string optional_text(const nlohmann::json& info, const char* key, bool required) {
    if (!info.contains(key)) {
        if (required) throw PelkError(msg::TOKEN_FILE_INVALID);
        return {};
    }
    const auto& v = info[key];
    if (v.is_null()) return {};
    if (!v.is_string()) throw PelkError(msg::TOKEN_FILE_INVALID);
    return v.get<std::string>();
}

}  // namespace

// `error_code` is empty when Google's answer held no code that safe_error_code accepts.
RefreshRefused::RefreshRefused(std::string error_code)
    : AuthenticationRequired(msg::SESSION_EXPIRED), error_code_(std::move(error_code)) {}

bool Credentials::expired() const {
    if (!expiry) return false;
    // With an expiry of 12:00:00 the token counts as expired from 11:59:00 on, which leaves a
    // request time to finish.
    return Clock::now() >= *expiry - EXPIRY_MARGIN;
}

bool Credentials::valid() const { return !token.empty() && !expired(); }

// Names are compared whole and their order does not matter; an empty `required` gives true.
bool Credentials::has_scopes(std::span<const std::string_view> required) const {
    return std::all_of(required.begin(), required.end(), [&](std::string_view s) {
        return std::find(scopes.begin(), scopes.end(), s) != scopes.end();
    });
}

nlohmann::json token_endpoint_request(const std::vector<std::pair<std::string, std::string>>& form,
                                      HttpTransport* transport, bool refusal_is_expired_grant) {
    // Owns the transport made for this call, so that it outlives the request; one passed in stays
    // the caller's.
    std::unique_ptr<HttpTransport> own;
    if (!transport) {
        own = std::make_unique<CurlTransport>();
        transport = own.get();
    }
    HttpRequest request;
    request.method = "POST";
    request.url = google_url(GOOGLE_TOKEN_URI);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    for (const auto& [key, value] : form) {
        if (!request.body.empty()) request.body += '&';
        // Both sides are encoded so that a '&' or '=' inside a secret cannot split the form.
        request.body += url_encode(key) + "=" + url_encode(value);
    }
    // The form can carry the refresh token and client secret, which must not travel on to another
    // address. A 3xx answer therefore ends as "HTTP 302" or the like below.
    request.follow_redirects = false;
    const HttpResponse response = transport->perform(request);
    if (response.error != TransportError::NONE) {
        get_logger("auth.google")->warn("Google's token endpoint gave no answer: {}", response.error_message);
        throw PelkError(with_detail(msg::TOKEN_ENDPOINT_UNREACHABLE, response.error_text));
    }
    // With exceptions off, a body that is not JSON becomes a discarded value, so an HTML error
    // page still gets sorted by its status.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status == 200) {
        if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
            body["access_token"].get<std::string>().empty())
            throw PelkError(msg::TOKEN_ANSWER_INVALID);
        return body;
    }
    // 408 and 429 are passing conditions, so they are reported like a 5xx. Counting them as
    // refusals would make refresh() demand a new sign-in.
    const bool refusal = response.status >= 400 && response.status < 500 && response.status != 408 &&
                         response.status != 429;
    const std::string code = safe_error_code(body);
    if (refusal) {
        if (refusal_is_expired_grant) throw RefreshRefused(code);
        throw PelkError(with_detail(msg::TOKEN_REQUEST_REFUSED, code));
    }
    throw PelkError(with_detail(msg::TOKEN_ENDPOINT_UNAVAILABLE, "HTTP " + std::to_string(response.status)));
}

// Changes `credentials` member by member and can throw at the first line, so refresh() hands it a
// copy.
void apply_token_answer(Credentials& credentials, const nlohmann::json& answer) {
    credentials.token = answer.at("access_token").get<std::string>();
    if (answer.contains("expires_in") && answer["expires_in"].is_number()) {
        const auto seconds = answer["expires_in"].get<double>();
        credentials.expiry = std::chrono::time_point_cast<Credentials::Clock::duration>(
            Credentials::Clock::now() + std::chrono::duration<double>(seconds));
    } else {
        // The old expiry belonged to the replaced token and must not be applied to the new one.
        credentials.expiry.reset();
    }
    // A renewal answer may omit the refresh token; the one already held then stays in use.
    if (answer.contains("refresh_token") && answer["refresh_token"].is_string() &&
        !answer["refresh_token"].get<std::string>().empty())
        credentials.refresh_token = answer["refresh_token"].get<std::string>();
    if (answer.contains("scope") && answer["scope"].is_string()) {
        auto granted = split_scopes(answer["scope"].get<std::string>());
        // An absent or blank `scope` keeps the scopes known so far.
        if (!granted.empty()) credentials.scopes = std::move(granted);
    }
    if (answer.contains("id_token") && answer["id_token"].is_string())
        credentials.id_token = answer["id_token"].get<std::string>();
}

void Credentials::refresh(HttpTransport* transport) {
    if (refresh_token.empty()) throw AuthenticationRequired(msg::NO_SESSION);
    const nlohmann::json answer = token_endpoint_request({{"grant_type", "refresh_token"},
                                                          {"refresh_token", refresh_token},
                                                          {"client_id", client_id},
                                                          {"client_secret", client_secret}},
                                                         transport, true);
    // Work on a copy: if the answer cannot be applied, this object keeps its old token and expiry
    // together.
    Credentials renewed = *this;
    apply_token_answer(renewed, answer);
    *this = std::move(renewed);
}

nlohmann::ordered_json Credentials::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["token"] = token;
    out["refresh_token"] = refresh_token.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(refresh_token);
    out["token_uri"] = token_uri;
    out["client_id"] = client_id;
    out["client_secret"] = client_secret;
    out["scopes"] = scopes;
    // Left out when unknown; from_authorized_user_info then treats the token as expired.
    if (expiry) out["expiry"] = format_expiry(*expiry);
    return out;
}

Credentials Credentials::from_authorized_user_info(const nlohmann::json& info,
                                                   std::span<const std::string_view> default_scopes) {
    if (!info.is_object()) throw PelkError(msg::TOKEN_FILE_INVALID);
    Credentials c;
    c.token = optional_text(info, "token", false);
    c.refresh_token = optional_text(info, "refresh_token", true);
    c.client_id = optional_text(info, "client_id", true);
    c.client_secret = optional_text(info, "client_secret", true);
    // Renewal always goes to Google's own endpoint, whatever the file says.
    c.token_uri = std::string(GOOGLE_TOKEN_URI);
    if (info.contains("scopes") && !info["scopes"].is_null()) {
        const auto& s = info["scopes"];
        if (s.is_string()) {
            c.scopes = split_scopes(s.get<std::string>());
        } else if (s.is_array()) {
            // Unlike the string form, array items are taken as they are, without splitting.
            for (const auto& item : s) {
                if (!item.is_string()) throw PelkError(msg::TOKEN_FILE_INVALID);
                c.scopes.push_back(item.get<std::string>());
            }
        } else {
            throw PelkError(msg::TOKEN_FILE_INVALID);
        }
    }
    // Reached for a missing, null or empty list alike.
    if (c.scopes.empty()) {
        for (auto s : default_scopes) c.scopes.emplace_back(s);
    }
    const std::string expiry = optional_text(info, "expiry", false);
    if (!expiry.empty()) {
        c.expiry = parse_expiry(expiry);
        if (!c.expiry) throw PelkError(msg::TOKEN_FILE_INVALID);
    } else {
        // No saved expiry: the access token is taken as expired, so it is renewed.
        c.expiry = Clock::now() - EXPIRY_MARGIN - std::chrono::seconds(1);
    }
    return c;
}

std::string format_expiry(Credentials::Clock::time_point t) {
    using namespace std::chrono;
    const auto us = time_point_cast<microseconds>(t);
    // floor rounds towards the past, so the fraction is never negative: 0.25 s before 1970 becomes
    // second -1 plus 750000 µs.
    const auto secs = floor<seconds>(us);
    const auto frac = (us - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (frac != 0) {
        char f[32];
        // Padded to six digits, since 42 µs must read ".000042" and not ".42".
        std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
        out += f;
    }
    return out + "Z";
}

std::optional<Credentials::Clock::time_point> parse_expiry(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or "+00:00" after it.
    if (text.size() < 19) return std::nullopt;
    const std::string head(text.substr(0, 19));
    std::tm tm{};
    // Catches a leftover character: all 19 must be used up by the six numbers, so a seventh
    // conversion means a field was too short.
    char extra = 0;
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &extra) != 6)
        return std::nullopt;
    // %d skips leading blanks, so " 2026-12-15T3:04:05" also gives six numbers; the fixed
    // positions reject it.
    if (head[4] != '-' || head[7] != '-' || (head[10] != 'T' && head[10] != ' ') || head[13] != ':' ||
        head[16] != ':')
        return std::nullopt;
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
#else
    // Reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t t = timegm(&tm);
#endif
    // -1 is the error value, so the second just before 1970 is rejected too.
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return Credentials::Clock::from_time_t(t);
}

}  // namespace pelk
