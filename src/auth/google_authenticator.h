#pragma once
// Usable Google credentials for the user's account: from the saved token
// file when it serves, renewed when its access token has expired, and from
// the browser sign-in only when the caller allows it. The token file is kept
// protected for the current user; a file that can no longer be used is set
// aside as "token.{reason}.{stamp}.bak".
//
// Each call reads the token file again; the object holds no credentials.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "auth/installed_app_flow.h"
#include "auth/oauth_credentials.h"

namespace pelk {

// How a browser sign-in reaches the user, and how it is abandoned.
struct SignInOptions {
    BrowserOpener open_browser;              // default: open_in_system_browser
    std::shared_ptr<SignInAbandon> abandon;  // none: wait until the redirect
    HttpTransport* transport = nullptr;      // token endpoint (tests); none: libcurl
};

// What the token file holds, as the window shows it.
enum class SavedSignIn {
    NONE,      // no token file
    USABLE,    // readable, with a valid access token or a refresh token
    PENDING,   // kept, but the system keyring cannot open it now: "Validação pendente", try later
    UNUSABLE,  // damaged or without any usable token
};

class GoogleAuthenticator {
public:
    GoogleAuthenticator(std::filesystem::path credentials_path, std::filesystem::path token_path,
                        SignInOptions options = {});

    // Usable credentials, or a failure with a Portuguese message
    // (AuthenticationRequired when only the user's interaction can help;
    // ProtectionUnavailable, with the token file kept, when the system
    // keyring cannot open it now).
    // `force` skips the saved authorisation; `allow_interactive` false forbids
    // the browser sign-in. Blocks for the whole browser flow.
    Credentials authenticate(bool force = false, bool allow_interactive = true);

    // True when the token file exists, can be read, and holds credentials
    // that are valid or carry a refresh token. Never sets the file aside and
    // never fails; an earlier plain-JSON file is protected on the way.
    bool is_connected() const;
    // The same reading, with the state the keyring leaves it in. Never fails.
    SavedSignIn saved_sign_in() const;

    // Deletes the token file if it exists; nothing is revoked at Google.
    void disconnect() const;

    const std::filesystem::path& credentials_path() const { return credentials_path_; }
    const std::filesystem::path& token_path() const { return token_path_; }

    // The client ID of the OAuth client file, after its checks; throws
    // PelkError with the message of the first check that fails.
    std::string _configured_client_id() const;
    // Reads the token file (either form); throws PelkError when it cannot be
    // turned into credentials. An earlier plain-JSON file is saved protected.
    Credentials _read_token() const;
    // Writes the credentials protected, atomically; saves within the process
    // are serialised.
    void _save(const Credentials& credentials) const;
    // Renames the token file to "token.{reason}.{stamp}.bak" (or deletes it
    // when the rename fails); nothing happens without a token file.
    void _quarantine_token(std::string_view reason) const;

private:
    std::filesystem::path credentials_path_;
    std::filesystem::path token_path_;
    SignInOptions options_;
};

}  // namespace pelk
