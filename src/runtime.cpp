#include "runtime.h"

#include "auth/credentials_token_source.h"
#include "core/paths.h"
#include "database.h"

namespace pelk {

GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options) {
    return GoogleAuthenticator(expand_user(config.credentials_path), token_file(), std::move(options));
}

std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, DriveOptions options) {
    const CancelTokenPtr cancel = options.cancel ? options.cancel : make_cancel_token();
    SignInOptions sign_in = std::move(options.sign_in);
    // Google's token endpoint is reached through a transport that the token
    // stops, both for the sign-in and for the renewals during the task.
    std::shared_ptr<HttpTransport> token_transport;
    if (!sign_in.transport) {
        HttpSettings settings = options.client.http;
        settings.cancel = cancel;
        token_transport = std::make_shared<CurlTransport>(settings);
        sign_in.transport = token_transport.get();
    }
    if (!sign_in.abandon) sign_in.abandon = std::make_shared<SignInAbandon>();
    Credentials credentials;
    try {
        auto abandon_on_cancel = cancel->on_cancel([abandon = sign_in.abandon] { abandon->abandon(); });
        cancel->throw_if_cancelled();
        credentials = build_authenticator(config, sign_in).authenticate(options.force_auth, options.allow_interactive);
    } catch (...) {
        // Whatever the cancel cut short (the browser wait, a renewal) ends as a cancel.
        if (cancel->cancelled()) throw OperationCancelled();
        throw;
    }

    GoogleDriveClientOptions client = std::move(options.client);
    client.cancel = cancel;
    if (!client.on_retry_wait && options.status) {
        client.on_retry_wait = [status = options.status](const RetryWait& wait) { status(retry_wait_text(wait)); };
    }
    return std::make_unique<GoogleDriveClient>(
        std::make_shared<CredentialsTokenSource>(std::move(credentials), token_transport), config.chunk_size_mb,
        std::move(client));
}

std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, bool force_auth, bool allow_interactive,
                                               SignInOptions options) {
    DriveOptions drive;
    drive.force_auth = force_auth;
    drive.allow_interactive = allow_interactive;
    drive.sign_in = std::move(options);
    return build_drive(config, std::move(drive));
}

SyncPass::SyncPass(std::unique_ptr<GoogleDriveClient> drive, std::unique_ptr<SyncEngine> engine, CancelTokenPtr cancel)
    : drive_(std::move(drive)), engine_(std::move(engine)), cancel_(std::move(cancel)) {}

std::unique_ptr<SyncPass> build_pass(const AppConfig& config, Database& database, PassOptions options) {
    if (!options.drive.cancel) options.drive.cancel = make_cancel_token();
    const CancelTokenPtr cancel = options.drive.cancel;
    const StatusCallback status = options.drive.status;
    auto drive = build_drive(config, std::move(options.drive));
    if (options.account) options.account(drive->account_info());
    auto engine = std::make_unique<SyncEngine>(config, database, *drive, status, std::move(options.progress),
                                               options.origin, cancel);
    if (options.accept_new_pair) engine->accept_new_pair();
    return std::make_unique<SyncPass>(std::move(drive), std::move(engine), cancel);
}

SyncService::PassFactory automatic_pass_factory(AppConfig config, std::shared_ptr<Database> database,
                                                StatusCallback status, SyncProgressCallback progress,
                                                GoogleDriveClientOptions client) {
    return [config = std::move(config), database = std::move(database), status = std::move(status),
            progress = std::move(progress), client = std::move(client)](const CancelTokenPtr& cancel) {
        PassOptions options;
        options.drive.allow_interactive = false;  // never the browser
        options.drive.cancel = cancel;
        options.drive.status = status;
        options.drive.client = client;
        options.origin = PassOrigin::AUTOMATIC;
        options.progress = progress;
        return std::unique_ptr<SyncRunner>(build_pass(config, *database, std::move(options)));
    };
}

}  // namespace pelk
