#pragma once
// The access token of signed-in credentials for the Drive client: renewed
// before use once it has expired, and on demand after Drive refused it.
// Several Drive clients of one task (the transfer workers of a pass) may
// share one source: a renewal happens once, under its lock.
#include <memory>
#include <mutex>

#include "auth/oauth_credentials.h"
#include "drive/request_executor.h"

namespace pelk {

class CredentialsTokenSource : public AccessTokenSource {
public:
    // `transport` reaches the token endpoint; none: libcurl per renewal.
    explicit CredentialsTokenSource(Credentials credentials, std::shared_ptr<HttpTransport> transport = nullptr);

    std::string access_token() override;
    // Fails with AuthenticationRequired (RefreshRefused) when Google refuses
    // the renewal; other failures pass through.
    void refresh() override;

    // Not for use while other threads renew the token.
    const Credentials& credentials() const { return credentials_; }

private:
    std::mutex mutex_;
    Credentials credentials_;
    std::shared_ptr<HttpTransport> transport_;
};

}  // namespace pelk
