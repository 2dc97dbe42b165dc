#include "support/emulator_fixture.h"

#include <curl/curl.h>

#include <cstdlib>

#include "core/constants.h"

namespace pelk::testing {
namespace {

struct Url {
    std::string host;
    int port = 80;
    std::string target;  // path and query
};

bool parse_http_url(const std::string& url, Url& out) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    auto rest = url.substr(scheme.size());
    auto slash = rest.find_first_of("/?");
    auto authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (out.target[0] == '?') out.target = "/" + out.target;
    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    out.host = host;
    if (!port.empty()) {
        try {
            out.port = std::stoi(port);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

bool is_loopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

EmulatorFixture::EmulatorFixture(drive_emulator::Options options)
    : emulator_(std::make_unique<drive_emulator::DriveEmulator>(std::move(options))) {
    emulator_->start();
    base_url_ = emulator_->base_url();
    if (const char* v = std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")) {
        had_endpoint_ = true;
        saved_endpoint_ = v;
    }
    ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", base_url_.c_str(), 1);
}

EmulatorFixture::~EmulatorFixture() {
    browser_results();
    emulator_->stop();
    if (had_endpoint_) ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", saved_endpoint_.c_str(), 1);
    else ::unsetenv("PELKDRIVE_GOOGLE_ENDPOINT");
}

drive_emulator::TokenSet EmulatorFixture::tokens() { return emulator_->issue_tokens(); }

Credentials EmulatorFixture::credentials(Credentials::Clock::time_point expiry) {
    const auto set = tokens();
    Credentials c;
    c.token = set.access_token;
    c.refresh_token = set.refresh_token;
    c.id_token = set.id_token;
    c.expiry = expiry;
    c.client_id = drive_emulator::DEFAULT_CLIENT_ID;
    c.client_secret = drive_emulator::DEFAULT_CLIENT_SECRET;
    c.scopes.assign(SCOPES.begin(), SCOPES.end());
    return c;
}

std::string EmulatorFixture::access_token() {
    // Without "openid": no ID token to sign, which keeps plain Drive tests quick.
    if (token_.empty())
        token_ = emulator_->issue_tokens({drive_emulator::EMAIL_SCOPE, drive_emulator::PROFILE_SCOPE,
                                          drive_emulator::DRIVE_SCOPE})
                     .access_token;
    return token_;
}

void EmulatorFixture::write_client_file(const std::filesystem::path& path) const {
    emulator_->write_client_file(path);
}

ConsentResult EmulatorFixture::open_authorization_url(const std::string& url) {
    ConsentResult result;
    Url auth;
    if (!parse_http_url(url, auth) || auth.host != "127.0.0.1" || auth.port != emulator_->port()) {
        result.error = "not an address of the emulator: " + url;
        return result;
    }
    // libcurl keeps the Location header exactly as sent (percent-encoding included).
    auto fetch = [](const std::string& target, long& status, std::string& body, std::string& location) {
        CURL* curl = curl_easy_init();
        if (!curl) return false;
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        auto rc = curl_easy_perform(curl);
        if (rc == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            char* redirect = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
            if (redirect) location = redirect;
        }
        curl_easy_cleanup(curl);
        return rc == CURLE_OK;
    };
    long status = 0;
    std::string page, location;
    if (!fetch(url, status, page, location)) {
        result.error = "the emulator did not answer";
        return result;
    }
    if (status != 302 || location.empty()) {
        result.body = page;
        result.error = "the emulator showed an error page (" + std::to_string(status) + ")";
        return result;
    }
    result.redirect_url = location;
    Url back;
    if (!parse_http_url(location, back) || !is_loopback(back.host)) {
        result.error = "redirect is not a loopback address: " + location;
        return result;
    }
    long answer = 0;
    std::string ignored;
    if (!fetch(location, answer, result.body, ignored)) {
        result.error = "the loopback listener did not answer";
        return result;
    }
    result.status = static_cast<int>(answer);
    return result;
}

std::function<void(const std::string&)> EmulatorFixture::browser() {
    return [this](const std::string& url) {
        std::lock_guard lock(mutex_);
        visits_.push_back(std::async(std::launch::async, [this, url] { return open_authorization_url(url); }));
    };
}

std::vector<ConsentResult> EmulatorFixture::browser_results() {
    std::vector<std::future<ConsentResult>> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(visits_);
    }
    std::vector<ConsentResult> done;
    for (auto& f : pending) done.push_back(f.get());
    std::lock_guard lock(mutex_);
    for (auto& r : done) results_.push_back(r);
    return results_;
}

}  // namespace pelk::testing
