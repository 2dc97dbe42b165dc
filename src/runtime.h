#pragma once
// Builders that join the configuration to the Google sign-in (and, beside
// it, to the Drive client).
#include <memory>

#include "auth/google_authenticator.h"
#include "core/config.h"
#include "drive/google_drive_client.h"

namespace pelk {

// A GoogleAuthenticator on the configured OAuth client file ("~" at its start
// expanded) and on the token file of this user.
GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options = {});

// Signs in (`force_auth` skips the saved authorisation; `allow_interactive`
// false forbids the browser) and returns a Drive client on those credentials
// with the configured piece size. The client renews its access token itself.
std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, bool force_auth = false,
                                               bool allow_interactive = true, SignInOptions options = {});

}  // namespace pelk
