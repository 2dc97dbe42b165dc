/*
 * Runs the OAuth sign-in for a desktop program: it opens Google's page in the browser, receives
 * the redirect on a local port and trades the code for tokens. run() starts a small HTTP server on
 * its own thread, then waits on a condition variable until the request handler stores a redirect
 * or SignInAbandon wakes it. The handler, the waiting thread and the wake callback share one
 * reference-counted state. A random state value ties the redirect to this run, and a PKCE verifier
 * ties the code to the later token request. Scope objects stop the server and remove the callback
 * on every way out, exceptions included.
 */
#include "auth/installed_app_flow.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "auth/auth_messages.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/google_endpoint.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/text.h"
#include "drive/http_transport.h"

namespace pelk {
namespace msg = auth_messages;

namespace {

std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // Without random bytes the sign-in stops, since a string of zeros would make the state and the
    // verifier predictable.
    if (!random_bytes(raw.data(), raw.size())) throw PelkError(msg::LISTENER_FAILED);
    // The 64 bytes of a code verifier give at least 86 characters, within the 43 to 128 that PKCE
    // allows.
    return encode_base64url(raw);
}

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

// Google's error codes are short identifiers; anything else is not repeated.
std::string safe_code(const std::string& code) {
    // The code comes from the request's query and ends up in a message, so "invalid_scope" passes
    // while capitals, spaces, markup or more than 64 characters give an empty string.
    if (code.empty() || code.size() > 64) return {};
    for (unsigned char c : code)
        if (!(std::islower(c) || std::isdigit(c) || c == '_')) return {};
    return code;
}

// What the redirect brought.
struct Redirect {
    // The handler fills only one of the two; an error wins when the request carries both.
    std::string code;
    std::string error;
};

}  // namespace

// --- helpers -----------------------------------------------------------------

std::string make_code_verifier() { return random_token(64); }

// The browser address carries only this hash. The verifier itself goes out with the token request,
// so a code caught on the way is of no use without it.
std::string code_challenge_s256(std::string_view verifier) {
    return encode_base64url(sha256(verifier));
}

void open_in_system_browser(const std::string& url) {
#ifdef _WIN32
    // The result is not looked at: if no browser opens, run() keeps waiting until it is abandoned.
    ShellExecuteW(nullptr, L"open", utf8_to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // The address goes to xdg-open as one argument; no shell reads it.
    if (!start_program({"xdg-open", url})) get_logger("auth.google")->warn("Não foi possível abrir o navegador com xdg-open");
#endif
}

// --- SignInAbandon -------------------------------------------------------------

void SignInAbandon::abandon() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        abandoned_ = true;
        // Moved out under the lock and called after it, so the callback runs at most once and may
        // take other locks, or use this object, without a deadlock.
        wake = std::move(wake_);
        wake_ = nullptr;
    }
    if (wake) wake();
}

bool SignInAbandon::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

void SignInAbandon::_watch(std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    // Catches an abandon that came before the callback was registered; without this the wake-up
    // would be lost and the wait would go on. The lock is released first, as in abandon().
    if (abandoned_) {
        lock.unlock();
        wake();
        return;
    }
    wake_ = std::move(wake);
}

// Keeps later abandons from calling back. A callback that abandon() has already taken out may
// still run afterwards, so it must own whatever it touches.
void SignInAbandon::_unwatch() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

// --- ClientSecrets -------------------------------------------------------------

ClientSecrets ClientSecrets::read(const std::filesystem::path& path) {
    // at() and get() throw on a missing key or a wrong type, so those cases end in the same
    // message as a file that cannot be read or parsed.
    try {
        const auto data = nlohmann::json::parse(read_file_bytes(path));
        const auto& installed = data.at("installed");
        ClientSecrets c;
        c.client_id = installed.at("client_id").get<std::string>();
        // The secret is optional and stays empty when absent; the client ID is required.
        if (installed.contains("client_secret") && installed["client_secret"].is_string())
            c.client_secret = installed["client_secret"].get<std::string>();
        return c;
    } catch (const std::exception&) {
        throw PelkError(msg::CLIENT_FILE_UNREADABLE);
    }
}

// --- InstalledAppFlow ----------------------------------------------------------

InstalledAppFlow::InstalledAppFlow(ClientSecrets client, std::vector<std::string> scopes,
                                   InstalledAppFlowOptions options)
    : client_(std::move(client)), scopes_(std::move(scopes)), options_(std::move(options)) {
    if (!options_.open_browser) options_.open_browser = open_in_system_browser;
}

std::string InstalledAppFlow::authorization_url(const std::string& client_id, const std::vector<std::string>& scopes,
                                                const std::string& redirect_uri, const std::string& state,
                                                const std::string& code_challenge, std::string_view prompt) {
    // A list of pairs keeps the parameters in this order. access_type=offline is what asks Google
    // for a refresh token beside the access token.
    const std::vector<std::pair<std::string, std::string>> params = {
        {"response_type", "code"},
        {"client_id", client_id},
        {"redirect_uri", redirect_uri},
        {"scope", join_scopes(scopes)},
        {"state", state},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
        {"access_type", "offline"},
        {"prompt", std::string(prompt)},
    };
    std::string url = google_url(GOOGLE_AUTH_URI);
    // The first pair follows "?", the later ones "&": "?response_type=code&client_id=...".
    char sep = '?';
    for (const auto& [k, v] : params) {
        url += sep;
        url += url_encode(k) + "=" + url_encode(v);
        sep = '&';
    }
    return url;
}

// The order matters: the port must be known before the address is built, and the listener and the
// abandon callback must be in place before the browser opens. The call blocks without a time limit
// until the redirect or an abandon.
Credentials InstalledAppFlow::run(std::string_view prompt) {
    auto log = get_logger("auth.google");
    // Checked before any port opens or browser window appears.
    if (options_.abandon && options_.abandon->abandoned()) throw AuthenticationRequired(msg::SIGN_IN_ABANDONED);

    const std::string state = random_token(32);
    const std::string verifier = make_code_verifier();

    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Redirect> redirect;
        bool abandoned = false;
    };
    // Held by shared_ptr because the wake callback may still run on another thread after this
    // function has returned.
    auto shared = std::make_shared<Shared>();

    httplib::Server server;
    // One request per connection, so an idle connection kept by the browser does not delay
    // stopping the server.
    server.set_keep_alive_max_count(1);
    // Only the redirect with our `state` is answered; anything else is refused
    // and the wait goes on.
    server.Get(R"(/.*)", [shared, state](const httplib::Request& req, httplib::Response& res) {
        // Other pages and programs on the machine can reach the port too, and browsers ask for
        // things like /favicon.ico; without the right state they cannot end the wait.
        const bool ours = req.path == "/" && req.has_param("state") && same_secret(req.get_param_value("state"), state) &&
                          (req.has_param("code") || req.has_param("error"));
        if (!ours) {
            res.status = 400;
            res.set_content(msg::PAGE_BAD_REQUEST, "text/html; charset=utf-8");
            return;
        }
        Redirect r;
        if (req.has_param("error")) r.error = req.get_param_value("error");
        else r.code = req.get_param_value("code");
        const bool granted = r.error.empty() && !r.code.empty();
        {
            std::lock_guard lock(shared->mutex);
            // The first redirect wins. Reloading the page gets an answer again but does not change
            // the stored result.
            if (!shared->redirect) shared->redirect = std::move(r);
        }
        shared->cv.notify_all();
        res.status = 200;
        res.set_content(granted ? msg::PAGE_DONE : msg::PAGE_NOT_DONE, "text/html; charset=utf-8");
    });
    // Binds to the loopback address only, with a free port picked by the system. Doing this before
    // the thread starts makes the port known here and lets early connections queue.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw PelkError(msg::LISTENER_FAILED);
    // Lets the loop below end when listening fails at once; is_running() might then never be seen
    // as true.
    std::atomic<bool> listener_done{false};
    // Holds references to locals of this function, which works because StopListener joins the
    // thread before they are destroyed.
    std::thread listener([&server, &listener_done] {
        server.listen_after_bind();
        listener_done = true;
    });
    // The socket already listens; the loop must be running before stop() can end it.
    while (!server.is_running() && !listener_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Runs on every exit from here on. Without the join, destroying a running std::thread would
    // end the program.
    struct StopListener {
        httplib::Server& server;
        std::thread& thread;
        ~StopListener() {
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } stop_listener{server, listener};

    if (options_.abandon) {
        // Captures the shared state by value, so a late call finds it alive. The flag is set under
        // the mutex so that the waiting thread cannot miss it between its test and its sleep.
        options_.abandon->_watch([shared] {
            {
                std::lock_guard lock(shared->mutex);
                shared->abandoned = true;
            }
            shared->cv.notify_all();
        });
    }
    // Declared after StopListener and so destroyed first: the callback is removed before the
    // server is stopped.
    struct Unwatch {
        SignInAbandon* abandon;
        ~Unwatch() {
            if (abandon) abandon->_unwatch();
        }
    } unwatch{options_.abandon.get()};

    // Kept in a variable because Google requires the token request to repeat exactly the address
    // used in the authorisation request.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/";
    log->info("Aguardando a autorização do Google no navegador (porta local {})", port);
    options_.open_browser(
        authorization_url(client_.client_id, scopes_, redirect_uri, state, code_challenge_s256(verifier), prompt));

    Redirect redirect;
    {
        std::unique_lock lock(shared->mutex);
        // The condition is tested before sleeping and after each wake-up, so a redirect that
        // arrives early is not missed and a spurious wake-up does no harm.
        shared->cv.wait(lock, [&] { return shared->redirect.has_value() || shared->abandoned; });
        // When a redirect and an abandon have both arrived, the redirect wins.
        if (!shared->redirect) {
            log->info("A espera pela autorização do Google foi abandonada");
            throw AuthenticationRequired(msg::SIGN_IN_ABANDONED);
        }
        redirect = *shared->redirect;
    }
    if (!redirect.error.empty()) {
        // The standard code for a user who declines, so it gets a plain text of its own instead of
        // a code.
        if (redirect.error == "access_denied") throw AuthenticationRequired(msg::ACCESS_DENIED);
        const std::string code = safe_code(redirect.error);
        throw AuthenticationRequired(std::string(msg::FLOW_FAILED) + (code.empty() ? "." : " (" + code + ")."));
    }

    const nlohmann::json answer = token_endpoint_request({{"grant_type", "authorization_code"},
                                                          {"code", redirect.code},
                                                          {"code_verifier", verifier},
                                                          {"client_id", client_.client_id},
                                                          {"client_secret", client_.client_secret},
                                                          {"redirect_uri", redirect_uri}},
                                                         options_.transport, false);
    Credentials credentials;
    credentials.client_id = client_.client_id;
    credentials.client_secret = client_.client_secret;
    credentials.token_uri = std::string(GOOGLE_TOKEN_URI);
    // By the OAuth standard the answer may leave out the scope when it equals the one requested,
    // so the requested list goes in before the answer is applied.
    credentials.scopes = scopes_;
    apply_token_answer(credentials, answer);
    std::vector<std::string_view> wanted(scopes_.begin(), scopes_.end());
    // Google's consent page lets the user untick single permissions, so a successful answer can
    // still grant too little. Throwing here keeps such credentials from being saved by the caller.
    if (!credentials.has_scopes(wanted)) throw AuthenticationRequired(msg::SCOPES_NOT_GRANTED);
    log->info("Autorização do Google recebida");
    return credentials;
}

}  // namespace pelk
