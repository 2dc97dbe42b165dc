// Google's OAuth 2.0 endpoints for installed applications: the consent
// step, the token endpoint (code exchange and refresh), revocation, the
// signing keys of ID tokens, and the bearer check of every Drive call.
#include <algorithm>
#include <cctype>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "drive_emulator/impl.h"

namespace drive_emulator {
namespace {

// A login moves through three maps of Impl, all used under its recursive mutex. authorize() stores
// a code in `codes`; /token trades it, through issue(), for a grant in `grants` and an access
// token in `tokens`; a refresh adds another access token to the same grant. check_auth() then
// looks up the bearer token and, behind it, the grant. Revocation sets flags on these entries
// instead of erasing them. ID tokens and both certificate routes share one signing key, set up by
// whichever needs it first. Short scope names are expanded through this table before they are
// checked or stored.
const std::map<std::string, std::string> SCOPE_ALIASES = {
    {"email", EMAIL_SCOPE},
    {"profile", PROFILE_SCOPE},
};

// Compared after aliases are expanded; one scope outside this set fails the whole consent request.
// Being listed here does not open Drive calls: check_auth() accepts just DRIVE_SCOPE and, for
// reads, drive.readonly.
const std::set<std::string> KNOWN_SCOPES = {
    "openid",
    EMAIL_SCOPE,
    PROFILE_SCOPE,
    DRIVE_SCOPE,
    "https://www.googleapis.com/auth/drive.file",
    "https://www.googleapis.com/auth/drive.readonly",
    "https://www.googleapis.com/auth/drive.metadata.readonly",
    "https://www.googleapis.com/auth/drive.appdata",
};

// Runs of spaces and spaces at either end yield no empty entries: " a  b" gives "a" and "b".
std::vector<std::string> split_scopes(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto sp = s.find(' ', pos);
        if (sp == std::string::npos) sp = s.size();
        if (sp > pos) out.push_back(s.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return out;
}

// Compares whole entries, not substrings, because one scope can be the beginning of another:
// drive.readonly must not satisfy a check for a shorter name it starts with.
bool has_scope(const std::string& granted, const std::string& scope) {
    for (const auto& s : split_scopes(granted))
        if (s == scope) return true;
    return false;
}

bool loopback_redirect(const std::string& uri) {
    for (const char* host : {"http://127.0.0.1", "http://[::1]", "http://localhost"}) {
        if (!starts_with(uri, host)) continue;
        std::size_t p = std::string(host).size();
        if (p < uri.size() && uri[p] == ':') {
            std::size_t start = ++p;
            while (p < uri.size() && std::isdigit(static_cast<unsigned char>(uri[p]))) ++p;
            if (p == start || p - start > 5) return false;
        }
        return p == uri.size() || uri[p] == '/';
    }
    return false;
}

std::string error_page(int status, const std::string& error, const std::string& description) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Error " + std::to_string(status) + " (" +
           error + ")</title></head><body><h1>Access blocked: authorization error</h1><p>Error " +
           std::to_string(status) + ": " + error + "</p><p>" + description + "</p></body></html>";
}

// Uses the flat error/error_description form of OAuth, unlike the nested error object of Drive
// calls. It returns void so that handlers can write "return token_error(...)" and leave in one
// statement.
void token_error(httplib::Response& res, int status, const std::string& error, const std::string& description) {
    res.set_header("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
    res.set_header("Pragma", "no-cache");
    res.status = status;
    res.set_content(Json{{"error", error}, {"error_description", description}}.dump(),
                    "application/json; charset=utf-8");
}

}  // namespace

// Returns the address to redirect the browser to, or nullopt with `page` and `status` filled in
// for an error shown directly. The checks run in order and the first failure decides the answer.
std::optional<std::string> DriveEmulator::Impl::authorize(const std::map<std::string, std::string>& params,
                                                          std::string& page, int& status) {
    auto get = [&](const char* k) {
        auto it = params.find(k);
        return it == params.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mutex);
    // Stored before any check, so a refused request is recorded too.
    last_auth_request = params;
    auto fail = [&](int st, const std::string& error, const std::string& description) -> std::optional<std::string> {
        status = st;
        page = error_page(st, error, description);
        return std::nullopt;
    };
    auto client_id = get("client_id");
    if (client_id.empty()) return fail(400, "invalid_request", "Missing required parameter: client_id");
    if (!options.clients.count(client_id)) return fail(401, "invalid_client", "The OAuth client was not found.");
    auto redirect = get("redirect_uri");
    if (redirect.empty()) return fail(400, "invalid_request", "Missing required parameter: redirect_uri");
    if (!loopback_redirect(redirect)) return fail(400, "redirect_uri_mismatch", "redirect_uri: " + redirect);
    if (get("response_type").empty()) return fail(400, "invalid_request", "Missing required parameter: response_type");
    auto scope_text = get("scope");
    if (scope_text.empty()) return fail(400, "invalid_request", "Missing required parameter: scope");
    std::vector<std::string> granted;
    for (auto s : split_scopes(scope_text)) {
        auto a = SCOPE_ALIASES.find(s);
        if (a != SCOPE_ALIASES.end()) s = a->second;
        if (!KNOWN_SCOPES.count(s)) return fail(400, "invalid_scope", "Some requested scopes were invalid: " + s);
        // A withheld scope is dropped without an error, as if the user had left it unticked, so
        // the client has to read the returned scope to learn what it got. Duplicates collapse
        // after alias expansion: "email" and its full form give one entry.
        if (!withheld_scopes.count(s) && std::find(granted.begin(), granted.end(), s) == granted.end())
            granted.push_back(s);
    }
    auto challenge = get("code_challenge");
    auto method = get("code_challenge_method");
    // A challenge without a method counts as "plain", which the require_pkce check below then
    // refuses.
    if (!challenge.empty() && method.empty()) method = "plain";
    if (options.require_pkce && challenge.empty())
        return fail(400, "invalid_request", "Missing required parameter: code_challenge");
    if (!challenge.empty()) {
        if (method != "S256" && method != "plain")
            return fail(400, "invalid_request", "Invalid code_challenge_method: " + method);
        if (options.require_pkce && method != "S256")
            return fail(400, "invalid_request", "code_challenge_method must be S256");
        // An S256 challenge is 32 hash bytes in unpadded base64url, which is exactly 43
        // characters, the lower bound here.
        if (challenge.size() < 43 || challenge.size() > 128)
            return fail(400, "invalid_request", "Invalid code_challenge");
    }
    auto state = get("state");
    if (options.require_state && state.empty())
        return fail(400, "invalid_request", "Missing required parameter: state");

    // The redirect address may already carry a query: "/cb?x=1" continues with "&", "/cb" with
    // "?".
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    // Failures up to here are shown on an error page. This one and a denied consent go back to the
    // application through its redirect address, with its own state, so its listener can react.
    if (get("response_type") != "code")
        return redirect + sep + "error=unsupported_response_type&state=" + url_encode(state);
    if (consent == Consent::Deny) return redirect + sep + "error=access_denied&state=" + url_encode(state);

    std::string scope;
    for (const auto& s : granted) scope += (scope.empty() ? "" : " ") + s;
    // Real codes carry a "/", which arrives percent-encoded at the listener.
    std::string code = "4/0A" + ids.token(70);
    // The code remembers the client, redirect address and challenge, because /token compares all
    // three with what the exchange sends. It lasts 10 * 60 * 1000 = 600000 ms, ten minutes.
    codes[code] = AuthCode{client_id, redirect, challenge, method, scope, now_ms() + 10 * 60 * 1000, false};
    return redirect + sep + "state=" + url_encode(state) + "&code=" + url_encode(code) + "&scope=" + url_encode(scope) +
           "&authuser=0&prompt=consent";
}

// Creates an access token, and with `with_refresh` also a new grant it belongs to. Without it the
// token has no grant yet, and the caller has to attach one.
TokenSet DriveEmulator::Impl::issue(const std::string& client_id, const std::string& scope, bool with_refresh) {
    std::lock_guard lock(mutex);
    TokenSet t;
    t.scope = scope;
    if (with_refresh) {
        t.refresh_token = "1//0" + ids.token(100);
        grants[t.refresh_token] = Grant{client_id, scope, false};
    }
    t.access_token = "ya29.a0" + ids.token(150);
    int lifetime = options.access_token_lifetime_seconds;
    // Multiplying by 1000LL makes the sum 64-bit, so a long lifetime does not overflow int. A
    // lifetime of 0 gives a token that is expired at once, since check_auth() wants an expiry
    // later than now.
    tokens[t.access_token] = AccessToken{t.refresh_token, client_id, scope, now_ms() + lifetime * 1000LL, false};
    // Reports one second less than the real lifetime, so 3600 is announced as 3599, and never a
    // negative number.
    t.expires_in = lifetime > 0 ? lifetime - 1 : 0;
    if (has_scope(scope, "openid")) t.id_token = id_token(client_id);
    return t;
}

namespace {
// One signing key per process: making an RSA key is slow, and tests start many emulators.
EVP_PKEY* process_signing_key() {
    // A function-local static is initialised once even when threads race for it. Impl::signing_key
    // merely borrows the pointer; freeing it there would break the other emulators in the process.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}
}  // namespace

// Builds a signed JWT. It takes no lock itself and relies on issue() holding the mutex while
// signing_key and key_id are set.
std::string DriveEmulator::Impl::id_token(const std::string& client_id) {
    if (!signing_key) {
        signing_key = process_signing_key();
        // The key ID is derived from the modulus, so emulators in one process agree on it, and the
        // token header names the same key as the two certificate routes.
        key_id = md5_hex(jwk_modulus());
    }
    auto u = user(me());
    auto iat = now_ms() / 1000;
    // Splits at the first space: "Test User Name" gives "Test" and "User Name". A one-word name is
    // all given name, and family_name is then left out of the claims.
    std::string given = u.display_name.substr(0, u.display_name.find(' '));
    std::string family = u.display_name.find(' ') == std::string::npos
                             ? ""
                             : u.display_name.substr(u.display_name.find(' ') + 1);
    // `sub` is derived from the email, so it stays the same for an account while the process runs:
    // a "1" followed by at most 19 digits, because the hash is reduced below 10^19. Times are in
    // seconds, and the one-hour validity does not follow the configured access-token lifetime.
    Json claims = {{"iss", "https://accounts.google.com"},
                   {"azp", client_id},
                   {"aud", client_id},
                   {"sub", "1" + std::to_string(std::hash<std::string>{}(me()) % 10000000000000000000ULL)},
                   {"email", me()},
                   {"email_verified", true},
                   {"name", u.display_name},
                   {"given_name", given},
                   {"iat", iat},
                   {"exp", iat + 3600}};
    if (!family.empty()) claims["family_name"] = family;
    if (!u.photo_link.empty()) claims["picture"] = u.photo_link;
    Json header = {{"alg", "RS256"}, {"kid", key_id}, {"typ", "JWT"}};
    // The signature covers this exact text, so the same string is signed and returned; dumping the
    // JSON again for the result would risk a mismatch.
    std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    // With a null output buffer EVP_DigestSign just reports the space needed. The second call
    // below writes the signature and sets `len` to its real size, 256 bytes for a 2048-bit key.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(signing_key)) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) == 1) {
        sig.resize(len);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return signing_input + "." + base64url(sig);
}

namespace {
// The signing key in a self-signed certificate, PEM: the form of Google's v1
// certificate list, which Google's libraries use to check ID tokens.
std::string certificate_pem(EVP_PKEY* key) {
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a day ago, so a checker whose clock runs somewhat behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 14L * 24 * 3600);
    // This points into the certificate itself, so the entry added below changes the subject
    // directly and the name must not be freed on its own.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("securetoken.system.gserviceaccount.com"), -1, -1,
                               0);
    // Issuer equal to subject is what makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    std::string pem;
    // Signing has to come after all fields are set, since the signature covers them. It returns
    // the signature's size, or 0 on failure, in which case the result is an empty string.
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // `data` points into the BIO's own buffer, so the text is copied out before the BIO is
        // freed.
        long len = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
    }
    X509_free(cert);
    return pem;
}

const std::string& process_certificate() {
    // Built once and kept, so repeated requests get identical text although the dates are taken
    // from the clock.
    static const std::string pem = certificate_pem(process_signing_key());
    return pem;
}
}  // namespace

std::string DriveEmulator::Impl::certificates_json() {
    std::lock_guard lock(mutex);
    if (!signing_key) {
        signing_key = process_signing_key();
        key_id = md5_hex(jwk_modulus());
    }
    // The nested braces make an object with key_id as the member name, not an array of two
    // strings.
    return Json{{key_id, process_certificate()}}.dump();
}

// Returns the modulus as raw big-endian bytes without leading zeros. It asks process_signing_key()
// directly, so it also works while signing_key is still being set up.
std::string DriveEmulator::Impl::jwk_modulus() {
    BIGNUM* bn = nullptr;
    // With `bn` null OpenSSL allocates the number, which makes this function responsible for
    // freeing it.
    EVP_PKEY_get_bn_param(process_signing_key(), OSSL_PKEY_PARAM_RSA_N, &bn);
    std::string raw(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(bn);
    return raw;
}

std::string DriveEmulator::Impl::jwk_json() {
    std::lock_guard lock(mutex);
    if (!signing_key) {
        signing_key = process_signing_key();
        key_id = md5_hex(jwk_modulus());
    }
    // JWK numbers are unsigned big-endian bytes in base64url with no padding to a fixed width: the
    // usual exponent 65537 is the bytes 01 00 01, written "AQAB".
    auto bn_text = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(signing_key), name, &bn);
        std::string raw(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
        BN_free(bn);
        return base64url(raw);
    };
    Json key = {{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", key_id},
                {"n", bn_text(OSSL_PKEY_PARAM_RSA_N)}, {"e", bn_text(OSSL_PKEY_PARAM_RSA_E)}};
    return Json{{"keys", Json::array({key})}}.dump();
}

// On false the answer has already been written, so the caller has to stop without sending another.
// 401 means the token is absent or no longer good; 403 means it is good but its scopes do not
// cover the call.
bool DriveEmulator::Impl::check_auth(Call& call, bool write) {
    std::string token;
    auto header = call.req.get_header_value("Authorization");
    // A Bearer header wins; the access_token parameter counts when there is no such header. The
    // prefix is seven characters including its space.
    if (starts_with(header, "Bearer ")) token = header.substr(7);
    else if (call.has("access_token")) token = call.param("access_token");
    auto unauthenticated = [&](const std::string& message) {
        auto body = error_body(401, "authError", message, "Authorization", "header");
        // The long message stays at the top level, while the entry in the errors list carries the
        // short text.
        body["error"]["errors"][0]["message"] = "Invalid Credentials";
        body["error"]["status"] = "UNAUTHENTICATED";
        call.res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
        send_json(call.res, 401, body);
        return false;
    };
    if (token.empty())
        return unauthenticated(
            "Request is missing required authentication credential. Expected OAuth 2 access token, login cookie or "
            "other valid authentication credential. See "
            "https://developers.google.com/identity/sign-in/web/devconsole-project.");
    std::lock_guard lock(mutex);
    auto it = tokens.find(token);
    bool ok = it != tokens.end() && !it->second.revoked && it->second.expires_ms > now_ms();
    // A token tied to a grant is good just as long as that grant, so the grant is looked up again
    // on each call.
    if (ok && !it->second.refresh_token.empty()) {
        auto g = grants.find(it->second.refresh_token);
        if (g == grants.end() || g->second.revoked) ok = false;
    }
    // This return must come before `it` is used below, because an unknown token leaves it at
    // end().
    if (!ok)
        return unauthenticated(
            "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
            "valid authentication credential. See https://developers.google.com/identity/sign-in/web/devconsole-project.");
    const auto& scope = it->second.scope;
    // Full Drive scope allows everything; the read-only scope suffices when `write` is false.
    bool allowed = has_scope(scope, DRIVE_SCOPE) ||
                   (!write && (has_scope(scope, "https://www.googleapis.com/auth/drive.readonly")));
    if (!allowed) {
        auto body = error_body(403, "insufficientPermissions", "Request had insufficient authentication scopes.");
        body["error"]["status"] = "PERMISSION_DENIED";
        send_json(call.res, 403, body);
        return false;
    }
    return true;
}

void DriveEmulator::Impl::install_oauth_routes() {
    auto auth_handler = [this](Call& call) {
        std::map<std::string, std::string> params;
        // Request parameters may repeat, and assigning into the map keeps the last value of each
        // name.
        for (const auto& [k, v] : call.req.params) params[k] = v;
        std::string page;
        int status = 400;
        auto location = authorize(params, page, status);
        if (!location) {
            call.res.status = status;
            call.res.set_content(page, "text/html; charset=utf-8");
            return;
        }
        call.res.status = 302;
        call.res.set_header("Location", *location);
        call.res.set_content("", "text/html; charset=utf-8");
    };
    route("GET", R"(/o/oauth2/auth)", auth_handler);
    route("GET", R"(/o/oauth2/v2/auth)", auth_handler);

    route("POST", R"(/token)", [this](Call& call) {
        auto& res = call.res;
        auto grant_type = call.param("grant_type");
        if (grant_type.empty()) return token_error(res, 400, "invalid_request", "Missing required parameter: grant_type");
        if (grant_type != "authorization_code" && grant_type != "refresh_token")
            return token_error(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
        auto client_id = call.param("client_id");
        if (client_id.empty())
            return token_error(res, 400, "invalid_request", "Could not determine client ID from request.");
        auto client = options.clients.find(client_id);
        if (client == options.clients.end())
            return token_error(res, 401, "invalid_client", "The OAuth client was not found.");
        // An absent secret answers 400 and a wrong one 401. A secret that is present but empty
        // goes on to the comparison.
        if (!call.has("client_secret")) return token_error(res, 400, "invalid_request", "client_secret is missing.");
        if (call.param("client_secret") != client->second) return token_error(res, 401, "invalid_client", "Unauthorized");

        std::string scope;
        bool refresh_grant = grant_type == "refresh_token";
        {
            // The lock spans the lookup and the marking as used, so two simultaneous exchanges of
            // one code cannot both succeed.
            std::lock_guard lock(mutex);
            if (!refresh_grant) {
                auto code = call.param("code");
                if (code.empty()) return token_error(res, 400, "invalid_request", "Missing required parameter: code");
                auto it = codes.find(code);
                if (it == codes.end()) return token_error(res, 400, "invalid_grant", "Malformed auth code.");
                auto& c = it->second;
                if (c.used || c.expires_ms < now_ms() || c.client_id != client_id)
                    return token_error(res, 400, "invalid_grant", "Bad Request");
                // Compared as exact text, port and path included, with the address the code was
                // issued for.
                if (call.param("redirect_uri") != c.redirect_uri)
                    return token_error(res, 400, "redirect_uri_mismatch", "Bad Request");
                // A code issued without a challenge needs no verifier. For S256 the verifier's raw
                // SHA-256 bytes are encoded and compared with the challenge; for "plain" the
                // verifier itself has to equal it.
                if (!c.challenge.empty()) {
                    auto verifier = call.param("code_verifier");
                    if (verifier.empty()) return token_error(res, 400, "invalid_grant", "Missing code verifier.");
                    auto expected = c.challenge_method == "S256" ? base64url(sha256_raw(verifier)) : verifier;
                    if (expected != c.challenge) return token_error(res, 400, "invalid_grant", "Invalid code verifier.");
                }
                // Set after all checks have passed, so a failed attempt does not use the code up.
                c.used = true;
                scope = c.scope;
            } else {
                auto rt = call.param("refresh_token");
                if (rt.empty())
                    return token_error(res, 400, "invalid_request", "Missing required parameter: refresh_token");
                auto it = grants.find(rt);
                if (it == grants.end() || it->second.revoked)
                    return token_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
                if (it->second.client_id != client_id)
                    return token_error(res, 400, "unauthorized_client", "Unauthorized");
                // The scope comes from the grant; a scope parameter in a refresh request is not
                // consulted.
                scope = it->second.scope;
            }
        }
        TokenSet t;
        if (refresh_grant) {
            t = issue(client_id, scope, false);
            std::lock_guard lock(mutex);
            // issue() left this link empty. Tying the new token to the existing grant makes it end
            // when the grant is revoked. `t` itself keeps an empty refresh_token, so the answer to
            // a refresh omits that member.
            tokens[t.access_token].refresh_token = call.param("refresh_token");
        } else {
            t = issue(client_id, scope, true);
        }
        Json body = {{"access_token", t.access_token}, {"expires_in", t.expires_in}, {"scope", t.scope},
                     {"token_type", "Bearer"}};
        if (!t.refresh_token.empty()) body["refresh_token"] = t.refresh_token;
        if (!t.id_token.empty()) body["id_token"] = t.id_token;
        res.set_header("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
        res.set_header("Pragma", "no-cache");
        res.status = 200;
        res.set_content(body.dump(), "application/json; charset=utf-8");
    });

    // Accepts an access token or a refresh token. Naming either one ends the whole grant; an
    // unknown or already revoked token answers 400.
    route("POST", R"(/revoke)", [this](Call& call) {
        auto token = call.param("token");
        std::lock_guard lock(mutex);
        bool found = false;
        std::string grant;
        if (auto it = tokens.find(token); it != tokens.end() && !it->second.revoked) {
            found = true;
            it->second.revoked = true;
            // Stays empty for an access token without a grant, in which case just that token is
            // revoked.
            grant = it->second.refresh_token;
        }
        if (auto g = grants.find(token); g != grants.end() && !g->second.revoked) {
            found = true;
            grant = token;
        }
        if (!found) {
            call.res.status = 400;
            call.res.set_content(Json{{"error", "invalid_token"}, {"error_description", "Token expired or revoked"}}.dump(),
                                 "application/json; charset=utf-8");
            return;
        }
        // A grant refreshed twice has three access tokens: revoking one of them ends the refresh
        // token and the other two as well.
        if (!grant.empty()) {
            grants[grant].revoked = true;
            for (auto& [k, v] : tokens)
                if (v.refresh_token == grant) v.revoked = true;
        }
        call.res.status = 200;
        call.res.set_content("{}", "application/json; charset=utf-8");
    });

    // This route gives the key as a JWK and the next one as a PEM certificate, under the same key
    // ID, so an ID token can be checked with either.
    route("GET", R"(/oauth2/v3/certs)", [this](Call& call) {
        call.res.status = 200;
        call.res.set_content(jwk_json(), "application/json; charset=UTF-8");
    });
    route("GET", R"(/oauth2/v1/certs)", [this](Call& call) {
        call.res.status = 200;
        call.res.set_content(certificates_json(), "application/json; charset=UTF-8");
    });
}

}  // namespace drive_emulator
