/*
 * Hands out the access token under one mutex, held across both the expiry check and the renewal,
 * so a thread that arrives during a renewal waits and then finds the new token valid.
 */
#include "auth/credentials_token_source.h"

namespace pelk {

CredentialsTokenSource::CredentialsTokenSource(Credentials credentials, std::shared_ptr<HttpTransport> transport)
    : credentials_(std::move(credentials)), transport_(std::move(transport)) {}

std::string CredentialsTokenSource::access_token() {
    std::lock_guard lock(mutex_);
    if (!credentials_.valid()) credentials_.refresh(transport_.get());
    return credentials_.token;
}

// Renews without asking valid(), since Drive can refuse a token that has not expired yet.
void CredentialsTokenSource::refresh() {
    std::lock_guard lock(mutex_);
    credentials_.refresh(transport_.get());
}

}  // namespace pelk
