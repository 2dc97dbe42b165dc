#include "runtime.h"

#include "auth/credentials_token_source.h"
#include "core/paths.h"
#include "database.h"

#include <mutex>

namespace pelk {

GoogleAuthenticator build_authenticator(const AppConfig& config, SignInOptions options) {
    return GoogleAuthenticator(expand_user(config.credentials_path), token_file(), std::move(options));
}

namespace {

// A task's sign-in and what every Drive client of the task is built from.
struct SignedIn {
    std::shared_ptr<AccessTokenSource> tokens;
    GoogleDriveClientOptions client;
};

SignedIn sign_in(const AppConfig& config, DriveOptions options) {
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

    SignedIn out;
    out.client = std::move(options.client);
    out.client.cancel = cancel;
    if (!out.client.on_retry_wait && options.status) {
        out.client.on_retry_wait = [status = options.status](const RetryWait& wait) { status(retry_wait_text(wait)); };
    }
    out.tokens = std::make_shared<CredentialsTokenSource>(std::move(credentials), token_transport);
    return out;
}

}  // namespace

std::unique_ptr<GoogleDriveClient> build_drive(const AppConfig& config, DriveOptions options) {
    SignedIn task = sign_in(config, std::move(options));
    return std::make_unique<GoogleDriveClient>(task.tokens, config.chunk_size_mb, std::move(task.client));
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
    if (options.drive.status) {
        // The transfer workers' clients report their waits too: one line at a time.
        options.drive.status = [inner = std::move(options.drive.status),
                                m = std::make_shared<std::mutex>()](const std::string& text) {
            std::lock_guard lock(*m);
            inner(text);
        };
    }
    const StatusCallback status = options.drive.status;
    SignedIn task = sign_in(config, std::move(options.drive));
    // One back-off for every client of the pass: Drive's "slow down" to one
    // worker holds back all of them.
    if (!task.client.retry.shared_backoff) task.client.retry.shared_backoff = std::make_shared<SharedBackoff>();
    // A transport given in place of libcurl serves one client: such a pass
    // runs its transfers one after the other.
    const bool workers = options.parallel_transfers && !task.client.transport;
    DriveFactory factory;
    if (workers) {
        factory = [tokens = task.tokens, chunk = config.chunk_size_mb, client = task.client] {
            return std::make_shared<GoogleDriveClient>(tokens, chunk, client);
        };
    }
    auto drive = std::make_unique<GoogleDriveClient>(task.tokens, config.chunk_size_mb, std::move(task.client));
    if (options.account) options.account(drive->account_info());
    auto engine = std::make_unique<SyncEngine>(config, database, *drive, status, std::move(options.progress),
                                               options.origin, cancel);
    if (factory) engine->set_transfer_drives(std::move(factory));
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
