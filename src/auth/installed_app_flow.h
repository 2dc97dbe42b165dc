#pragma once
// The OAuth 2.0 authorisation-code flow for installed applications: a
// listener on 127.0.0.1 with a port from the system receives the redirect,
// PKCE (S256) binds the code to this sign-in and a random `state` that must
// come back unchanged keeps other pages from feeding a code in.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth_credentials.h"

namespace pelk {

class HttpTransport;

// Shows the user Google's consent page at `url` (the system browser, or a
// test that consents on the user's behalf). An exception thrown here ends
// the sign-in and reaches its caller.
using BrowserOpener = std::function<void(const std::string& url)>;

// Opens the system's default browser (xdg-open on Linux) without a shell.
void open_in_system_browser(const std::string& url);

// Lets another thread abandon a sign-in that waits for the browser (quit, or
// a new connection). Once abandoned it stays so: a later wait ends at once.
class SignInAbandon {
public:
    void abandon();
    bool abandoned() const;

    // Used by the flow: `wake` runs (once) when the wait is abandoned.
    void _watch(std::function<void()> wake);
    void _unwatch();

private:
    mutable std::mutex mutex_;
    bool abandoned_ = false;
    std::function<void()> wake_;
};

// The members of an OAuth client file (`installed`) that the flow uses.
struct ClientSecrets {
    std::string client_id;
    std::string client_secret;

    // Reads `installed` → `client_id` and `client_secret`; throws PelkError
    // "credentials.json inválido." when the file is unusable.
    static ClientSecrets read(const std::filesystem::path& path);
};

struct InstalledAppFlowOptions {
    BrowserOpener open_browser;              // default: open_in_system_browser
    std::shared_ptr<SignInAbandon> abandon;  // none: the wait lasts until the redirect
    HttpTransport* transport = nullptr;      // token endpoint; none: libcurl
};

class InstalledAppFlow {
public:
    InstalledAppFlow(ClientSecrets client, std::vector<std::string> scopes, InstalledAppFlowOptions options = {});

    // Runs the whole flow: listen, open the browser at Google's authorisation
    // endpoint with access type "offline" and the given prompt ("consent" or
    // "select_account"), wait for the redirect with the right `state`, and
    // exchange its code. Fails with a Portuguese message when the user
    // refuses, the wait is abandoned, Google refuses the code, or the granted
    // scopes lack one that was asked for.
    Credentials run(std::string_view prompt);

    // The address the browser is sent to (exposed for tests).
    static std::string authorization_url(const std::string& client_id, const std::vector<std::string>& scopes,
                                         const std::string& redirect_uri, const std::string& state,
                                         const std::string& code_challenge, std::string_view prompt);

private:
    ClientSecrets client_;
    std::vector<std::string> scopes_;
    InstalledAppFlowOptions options_;
};

// A PKCE verifier: 86 characters from the unreserved set.
std::string make_code_verifier();
// BASE64URL(SHA-256(verifier)).
std::string code_challenge_s256(std::string_view verifier);

}  // namespace pelk
