/*
 * Turns the saved token file into usable Google credentials, or runs the browser sign-in when that
 * fails and the caller allows it. authenticate() takes the saved credentials through a chain of
 * checks; each one keeps them, drops them or throws, and whatever survives is returned. Reading
 * undoes the protection, parses the JSON and saves an older plain file again in protected form.
 * Writes, quarantines and removals share one process-wide mutex, which is not recursive, so no
 * method may call another that locks it while holding it.
 */
#include "auth/google_authenticator.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "auth/auth_messages.h"
#include "auth/secure_store.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "models.h"

namespace pelk {
namespace msg = auth_messages;

namespace {

// Every write, rename and removal of a token file in this process.
std::mutex& token_file_mutex() {
    // One mutex for the process rather than one per object, because several authenticators may
    // point at the same token file.
    static std::mutex m;
    return m;
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("auth.google"); }

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as missing.
    return std::filesystem::exists(p, ec);
}

// Decides by the first byte that is not white space: "\n {" counts as plain JSON, while an empty
// or blank file does not and goes on to be unprotected.
bool starts_as_plain_json(const std::string& bytes) {
    for (unsigned char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        return c == '{';
    }
    return false;
}

std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buf[32];
    // Fixed-width fields from year to second make the names of set-aside files sort by time; UTC
    // keeps clock changes of the time zone out of that order.
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string member_text(const nlohmann::json& object, const char* key) {
    // A missing key and a value of another type both become empty text, so the caller's own check
    // reports them. The contains() test must come first, as a const object may not be indexed with
    // an absent key.
    if (!object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size comparison comes first because the unsigned subtraction would wrap around for a
    // text shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

GoogleAuthenticator::GoogleAuthenticator(std::filesystem::path credentials_path, std::filesystem::path token_path,
                                         SignInOptions options)
    : credentials_path_(std::move(credentials_path)), token_path_(std::move(token_path)),
      options_(std::move(options)) {}

Credentials GoogleAuthenticator::authenticate(bool force, bool allow_interactive) {
    std::optional<Credentials> saved;

    // 1. The saved authorisation, unless a new sign-in is forced.
    if (!force && path_exists(token_path_)) {
        try {
            // ProtectionUnavailable is caught ahead of the general handler; in the other order a
            // locked keyring would get a good token set aside as damaged.
            saved = _read_token();
        } catch (const ProtectionUnavailable&) {
            // The keyring is locked or not there yet (at log-on): the token is
            // kept whole for a later try, whether or not the browser may run.
            logger()->warn("O chaveiro do sistema não pôde ser aberto; a autorização salva foi mantida");
            throw;
        } catch (const std::exception&) {
            logger()->warn("A autorização salva não pôde ser lida e foi posta de lado");
            _quarantine_token("corrompido");
            if (!allow_interactive) throw AuthenticationRequired(msg::TOKEN_CORRUPTED);
        }
    }

    // 2. Made for the OAuth client the program now uses? Without a client
    // file the saved authorisation still serves.
    if (saved && path_exists(credentials_path_)) {
        std::optional<std::string> configured;
        try {
            configured = _configured_client_id();
        } catch (const PelkError&) {
            // Only the copy in memory is dropped. The token file stays, since it is the client
            // file that failed its checks.
            saved.reset();
            if (!allow_interactive) throw AuthenticationRequired(msg::CLIENT_FILE_INVALID_SILENT);
        }
        // After a failed check `configured` is empty, so the test stops before it touches the
        // `saved` that was just reset.
        if (configured && *configured != saved->client_id) {
            logger()->warn("A autorização salva é de outro cliente OAuth e foi posta de lado");
            // A refresh token works only for the client it was issued to, so this file could not
            // be renewed with the new client.
            _quarantine_token("client_id_alterado");
            saved.reset();
        }
    }

    // 3. Every permission the program needs.
    if (saved && !saved->has_scopes(SCOPES)) {
        // The file is left in place; a successful sign-in later overwrites it.
        saved.reset();
        if (!allow_interactive) throw AuthenticationRequired(msg::SCOPES_MISSING);
    }

    // 4. Renew an expired access token.
    if (saved && saved->expired()) {
        if (saved->refresh_token.empty()) {
            // Nothing is thrown here: a silent call ends at NO_SESSION below, an interactive one
            // at the browser.
            saved.reset();
        } else {
            try {
                // Only a refusal by Google sets the file aside. Other failures, such as a lost
                // connection, leave the function with the token file still there for a later try.
                saved->refresh(options_.transport);
                _save(*saved);
                logger()->info("Token de acesso do Google renovado");
            } catch (const RefreshRefused&) {
                logger()->warn("O Google recusou a renovação da autorização salva; ela foi posta de lado");
                _quarantine_token("expirado");
                saved.reset();
                if (!allow_interactive) throw AuthenticationRequired(msg::SESSION_EXPIRED);
            }
        }
    }

    // 5.
    if (saved && saved->valid()) return *saved;

    // 6.–8. The browser sign-in, when allowed and possible.
    if (!allow_interactive) throw AuthenticationRequired(msg::NO_SESSION);
    if (!path_exists(credentials_path_)) {
        throw PelkError(std::string(msg::CLIENT_FILE_MISSING_BEFORE) + path_utf8(credentials_path_) +
                        msg::CLIENT_FILE_MISSING_AFTER);
    }
    // Called for its checks alone, the result being dropped. It stops a wrong client file with its
    // exact message before a browser opens; ClientSecrets::read checks much less.
    _configured_client_id();

    // 9.
    std::vector<std::string> scopes(SCOPES.begin(), SCOPES.end());
    InstalledAppFlow flow(ClientSecrets::read(credentials_path_), scopes,
                          {options_.open_browser, options_.abandon, options_.transport});
    // A forced sign-in asks for consent again, which makes Google issue a new refresh token;
    // otherwise the user just picks the account.
    Credentials fresh = flow.run(force ? "consent" : "select_account");

    // 10.–11.
    if (fresh.refresh_token.empty()) throw AuthenticationRequired(msg::NO_REFRESH_TOKEN);
    // Saved only after the refresh token check, so credentials that cannot be renewed never
    // replace an existing file.
    _save(fresh);
    return fresh;
}

// PENDING counts as not connected here; callers that must tell a locked keyring apart use
// saved_sign_in().
bool GoogleAuthenticator::is_connected() const { return saved_sign_in() == SavedSignIn::USABLE; }

SavedSignIn GoogleAuthenticator::saved_sign_in() const {
    try {
        if (!path_exists(token_path_)) return SavedSignIn::NONE;
        const Credentials c = _read_token();
        // An expired access token still counts as usable with a refresh token. Google is not
        // asked, so a revoked sign-in shows only at the next renewal.
        return c.valid() || !c.refresh_token.empty() ? SavedSignIn::USABLE : SavedSignIn::UNUSABLE;
    } catch (const ProtectionUnavailable&) {
        return SavedSignIn::PENDING;
    } catch (...) {
        return SavedSignIn::UNUSABLE;
    }
}

void GoogleAuthenticator::disconnect() const {
    std::lock_guard lock(token_file_mutex());
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disconnecting twice succeeds.
    std::filesystem::remove(token_path_, ec);
    if (ec) throw std::filesystem::filesystem_error("remove", token_path_, ec);
}

std::string GoogleAuthenticator::_configured_client_id() const {
    nlohmann::json data;
    try {
        const std::string text = read_file_bytes(credentials_path_);
        // Thrown inside the try on purpose: the handler below turns it, a read failure and a parse
        // error into the same message.
        if (!is_valid_utf8(text)) throw PelkError(msg::CLIENT_FILE_UNREADABLE);
        data = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        throw PelkError(msg::CLIENT_FILE_UNREADABLE);
    }
    // Google puts desktop clients under "installed"; the file of a web client has "web" instead
    // and is refused here.
    if (!data.is_object() || !data.contains("installed") || !data["installed"].is_object())
        throw PelkError(msg::CLIENT_FILE_NOT_INSTALLED);
    const auto& installed = data["installed"];
    const std::string client_id = member_text(installed, "client_id");
    const std::string auth_uri = member_text(installed, "auth_uri");
    const std::string token_uri = member_text(installed, "token_uri");
    if (!ends_with(client_id, GOOGLE_CLIENT_ID_SUFFIX))
        throw PelkError(msg::CLIENT_ID_INVALID);
    // The flow uses the program's constants and not the addresses in the file, so these checks
    // only refuse a file made for other endpoints.
    if (auth_uri != GOOGLE_AUTH_URI) throw PelkError(msg::AUTH_URI_UNEXPECTED);
    if (token_uri != GOOGLE_TOKEN_URI) throw PelkError(msg::TOKEN_URI_UNEXPECTED);
    return client_id;
}

Credentials GoogleAuthenticator::_read_token() const {
    const std::string bytes = read_file_bytes(token_path_);
    const bool plain = starts_as_plain_json(bytes);
    // Stays outside the try below so that ProtectionUnavailable reaches the caller as itself and
    // not as an invalid file.
    const std::string text = plain ? bytes : unprotect_bytes(bytes);
    nlohmann::json data;
    try {
        data = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        throw PelkError(msg::TOKEN_FILE_INVALID);
    }
    if (!data.is_object()) throw PelkError(msg::TOKEN_FILE_INVALID);
    Credentials credentials = Credentials::from_authorized_user_info(data, SCOPES);
    if (data.contains("id_token") && data["id_token"].is_string())
        credentials.id_token = data["id_token"].get<std::string>();
    if (plain) {
        // The earlier form lies in the clear: protect it now. When that
        // cannot be done the file stays as it was and still serves.
        try {
            // _save takes the token file mutex, so this method must be called without holding it.
            _save(credentials);
            logger()->info("A autorização salva em texto simples foi protegida");
        } catch (const std::exception& e) {
            logger()->warn("A autorização salva em texto simples não pôde ser protegida: {}", e.what());
        }
    }
    return credentials;
}

void GoogleAuthenticator::_save(const Credentials& credentials) const {
    nlohmann::ordered_json data = credentials.to_json();
    if (!credentials.id_token.empty()) data["id_token"] = credentials.id_token;
    data["pelk_saved_at"] = FileRecord::now_iso();
    // Protecting comes before the lock: it may fail or wait on the system, and the mutex then
    // covers just the file write.
    const std::string blob = protect_bytes(data.dump());
    std::lock_guard lock(token_file_mutex());
    save_file_atomically(token_path_, blob);
}

void GoogleAuthenticator::_quarantine_token(std::string_view reason) const {
    std::lock_guard lock(token_file_mutex());
    if (!path_exists(token_path_)) return;
    // The reason "expirado" gives "token.expirado.{stamp}.bak" in the token's own folder, so the
    // move is a plain rename.
    const auto target = token_path_.parent_path() / ("token." + std::string(reason) + "." + utc_stamp() + ".bak");
    std::error_code ec;
    std::filesystem::rename(token_path_, target, ec);
    if (ec) {
        std::error_code ignored;
        // If it stayed under its name, the next call would read the same unusable file again.
        std::filesystem::remove(token_path_, ignored);
    }
}

}  // namespace pelk
