#include "auth/credentials_token_source.h"

namespace pelk {

CredentialsTokenSource::CredentialsTokenSource(Credentials credentials, std::shared_ptr<HttpTransport> transport)
    : credentials_(std::move(credentials)), transport_(std::move(transport)) {}

std::string CredentialsTokenSource::access_token() {
    if (!credentials_.valid()) refresh();
    return credentials_.token;
}

void CredentialsTokenSource::refresh() { credentials_.refresh(transport_.get()); }

}  // namespace pelk
