#pragma once
// Builders that join the configuration to the Google sign-in (and, beside
// it, to the Drive client).
#include "auth/google_authenticator.h"
#include "core/config.h"

namespace pelk {

// A GoogleAuthenticator on the configured OAuth client file ("~" at its start
// expanded) and on the token file of this user.
GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options = {});

}  // namespace pelk
