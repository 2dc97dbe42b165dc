#pragma once
// The Drive + OAuth emulator for one test: started in-process on a free
// loopback port, with PELKDRIVE_GOOGLE_ENDPOINT pointing at it for the
// test's lifetime (the previous value is restored afterwards).
//
//   pelk::testing::EmulatorFixture drive;
//   auto folder = drive->add_folder("Fotos");            // seed
//   drive->add_fault({.method = "GET", .path = "^/drive/v3/files$", .status = 503});
//   auto token = drive.access_token();                   // skip the browser
//   ... code under test talks to drive.base_url() ...
//   EXPECT_TRUE(drive->find_path("Fotos/a.jpg"));        // inspect
//
// Sign-in tests hand `browser()` to the code that would open the system
// browser: it visits the authorisation URL as a browser would (consent as
// set with drive->set_consent) and follows the redirect to the loopback
// listener, on its own thread so the caller can block waiting for it.
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth_credentials.h"
#include "drive_emulator/emulator.h"

namespace pelk::testing {

struct ConsentResult {
    int status = 0;            // what the loopback listener answered; 0: not reached
    std::string redirect_url;  // where the emulator sent the browser; empty after an error page
    std::string body;          // the listener's page, or the emulator's error page
    std::string error;         // why the visit stopped early, if it did
};

class EmulatorFixture {
public:
    explicit EmulatorFixture(drive_emulator::Options options = {});
    ~EmulatorFixture();
    EmulatorFixture(const EmulatorFixture&) = delete;
    EmulatorFixture& operator=(const EmulatorFixture&) = delete;

    drive_emulator::DriveEmulator& emulator() { return *emulator_; }
    drive_emulator::DriveEmulator* operator->() { return emulator_.get(); }
    const std::string& base_url() const { return base_url_; }
    int port() const { return emulator_->port(); }

    // Tokens for the signed-in account with every scope the program asks for (ID token included).
    drive_emulator::TokenSet tokens();
    // A saved-authorisation form of fresh tokens() for the emulator's default
    // client, with every scope, expiring at `expiry`.
    Credentials credentials(Credentials::Clock::time_point expiry);
    // A valid access token (the same one on every call until it is expired or revoked).
    std::string access_token();
    // An OAuth client file for the emulator's default client, with Google's real auth_uri/token_uri.
    void write_client_file(const std::filesystem::path& path) const;

    // Visits an authorisation URL as a browser would and follows the redirect to the
    // loopback listener. Only the emulator and loopback addresses are ever contacted.
    ConsentResult open_authorization_url(const std::string& url);
    // A "browser opener" that does the same on a background thread and returns at once.
    std::function<void(const std::string&)> browser();
    // Waits for the background visits started so far; returns their results in order.
    std::vector<ConsentResult> browser_results();

private:
    std::unique_ptr<drive_emulator::DriveEmulator> emulator_;
    std::string base_url_;
    std::string saved_endpoint_;
    bool had_endpoint_ = false;
    std::string token_;
    std::mutex mutex_;
    std::vector<std::future<ConsentResult>> visits_;
    std::vector<ConsentResult> results_;
};

}  // namespace pelk::testing
