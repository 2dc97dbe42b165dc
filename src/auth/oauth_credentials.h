#pragma once
// OAuth 2.0 credentials of one Google account for an installed application:
// the access token with its expiry, the refresh token, the OAuth client that
// obtained them, the granted scopes and the OpenID Connect ID token.
//
// Their JSON form is the authorised-user form of Google's client libraries
// (`token`, `refresh_token`, `token_uri`, `client_id`, `client_secret`,
// `scopes`, `expiry`), so token files written by earlier versions are read.
// Nothing here writes a token or secret to a log or an error text.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace pelk {

class HttpTransport;

inline constexpr std::string_view GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view GOOGLE_CLIENT_ID_SUFFIX = ".apps.googleusercontent.com";

// Google refused to renew the credentials (the grant was revoked or has
// expired): only a new sign-in helps.
class RefreshRefused : public AuthenticationRequired {
public:
    explicit RefreshRefused(std::string error_code);
    // Google's error code ("invalid_grant", …).
    const std::string& error_code() const noexcept { return error_code_; }

private:
    std::string error_code_;
};

class Credentials {
public:
    using Clock = std::chrono::system_clock;
    // An access token this close to its expiry counts as expired.
    static constexpr std::chrono::seconds EXPIRY_MARGIN{60};

    std::string token;                     // access token
    std::optional<Clock::time_point> expiry;  // none: no known expiry
    std::string refresh_token;             // empty: none
    std::string token_uri{GOOGLE_TOKEN_URI};
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;       // granted scopes
    std::string id_token;                  // empty: none

    bool expired() const;
    // An access token that has not expired.
    bool valid() const;
    bool has_scopes(std::span<const std::string_view> required) const;

    // Renews the access token at Google's token endpoint (through
    // PELKDRIVE_GOOGLE_ENDPOINT when set). Throws RefreshRefused when Google
    // refuses; any other failure (no network, a time-out, a server error)
    // passes through as PelkError and leaves the credentials as they were.
    // Without a transport, a libcurl one is made for the call.
    void refresh(HttpTransport* transport = nullptr);

    // The authorised-user JSON form (without the ID token).
    nlohmann::ordered_json to_json() const;
    // Credentials from that form. `default_scopes` stand in when it lists
    // none. Throws PelkError when the object lacks `refresh_token`,
    // `client_id` or `client_secret` or a member has the wrong type.
    static Credentials from_authorized_user_info(const nlohmann::json& info,
                                                 std::span<const std::string_view> default_scopes);
};

// "2026-12-15T03:04:05.123456Z" (the fraction left out when zero), as
// Google's libraries write `expiry`; parsing ignores the fraction.
std::string format_expiry(Credentials::Clock::time_point t);
std::optional<Credentials::Clock::time_point> parse_expiry(std::string_view text);

// One form-encoded POST to Google's token endpoint; the JSON answer of a 200.
// A refusal (a 4xx answer other than 408 and 429) throws RefreshRefused when
// `refusal_is_expired_grant`, else PelkError with Google's error code; no
// network or a server failure throws PelkError.
nlohmann::json token_endpoint_request(const std::vector<std::pair<std::string, std::string>>& form,
                                      HttpTransport* transport, bool refusal_is_expired_grant);

// Fills token, expiry, scopes, ID token and (when present) refresh token from
// a token-endpoint answer.
void apply_token_answer(Credentials& credentials, const nlohmann::json& answer);

}  // namespace pelk
