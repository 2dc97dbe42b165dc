#include "runtime.h"

#include "auth/credentials_token_source.h"
#include "core/paths.h"

namespace pelk {

GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options) {
    return GoogleAuthenticator(expand_user(config.credentials_path), token_file(), std::move(options));
}

std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, bool force_auth, bool allow_interactive,
                                               SignInOptions options) {
    auto credentials = build_authenticator(config, std::move(options)).authenticate(force_auth, allow_interactive);
    return std::make_unique<GoogleDriveClient>(std::make_shared<CredentialsTokenSource>(std::move(credentials)),
                                               config.chunk_size_mb);
}

}  // namespace pelk
