#include "runtime.h"

#include "core/paths.h"

namespace pelk {

GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options) {
    return GoogleAuthenticator(expand_user(config.credentials_path), token_file(), std::move(options));
}

}  // namespace pelk
