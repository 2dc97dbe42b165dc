/*
 * Opens Drive for the window's background tasks, joining the cancel token and status callback of
 * each task to the client's options. The constructors only store their arguments; signing in and
 * transferring wait for `_execute`. Results leave it as a QVariant, failures as exceptions.
 */
#include "gui/dashboard_workers.h"

#include "database.h"
#include "gui/sync_types.h"
#include "runtime.h"
#include "sync/sync_pair.h"

namespace pelk::gui {

// Sets only the browser, cancel and status options; whether to force or allow an interactive
// sign-in stays at the DriveOptions defaults.
std::unique_ptr<GoogleDriveClient> connect_task_drive(const AppConfig& config, const BrowserOpener& open_browser,
                                                      CancelTokenPtr cancel,
                                                      std::function<void(const std::string&)> status) {
    DriveOptions options;
    options.sign_in.open_browser = open_browser;
    options.cancel = std::move(cancel);
    options.status = std::move(status);
    return build_drive(config, std::move(options));
}

AccountWorker::AccountWorker(AppConfig config, bool force_auth, bool allow_interactive, BrowserOpener open_browser,
                             GoogleDriveClientOptions client)
    : Worker(QStringLiteral("Falha ao conectar a conta")),
      _config(std::move(config)),
      _force_auth(force_auth),
      _allow_interactive(allow_interactive),
      _open_browser(std::move(open_browser)),
      _client(std::move(client)) {}

QVariant AccountWorker::_execute() {
    DriveOptions options;
    options.force_auth = _force_auth;
    options.allow_interactive = _allow_interactive;
    options.sign_in.open_browser = _open_browser;
    options.cancel = cancel_token();
    options.status = _status_callback();
    options.client = _client;
    auto drive = build_drive(_config, std::move(options));
    return account_to_variant(drive->account_info());
}

SyncWorker::SyncWorker(AppConfig config, std::shared_ptr<Database> database, bool force_auth,
                       BrowserOpener open_browser, GoogleDriveClientOptions client, bool accept_new_pair)
    : Worker(QStringLiteral("Falha na sincronização")),
      _config(std::move(config)),
      _database(std::move(database)),
      _force_auth(force_auth),
      _open_browser(std::move(open_browser)),
      _client(std::move(client)),
      _accept_new_pair(accept_new_pair) {}

QVariant SyncWorker::_execute() {
    PassOptions options;
    options.drive.force_auth = _force_auth;
    options.drive.sign_in.open_browser = _open_browser;
    options.drive.cancel = cancel_token();
    options.drive.status = _status_callback();
    options.drive.client = _client;
    options.origin = PassOrigin::MANUAL;
    options.progress = _progress_callback();
    options.accept_new_pair = _accept_new_pair;
    // The callback captures this pointer instead of the worker, so the signal bundle has to live
    // as long as the pass that may call it.
    WorkerSignals* out = signals;
    options.account = [out](const AccountMap& account) { Q_EMIT out->account(account_to_variant(account)); };
    // The pass gets the database by reference; the worker's shared pointer keeps it alive while
    // the pass runs.
    auto pass = build_pass(_config, *_database, std::move(options));
    try {
        return QVariant::fromValue(pass->sync_once());
    } catch (const SyncPairChanged& change) {
        // The reason is sent as an int, and the bare throw then passes on the original exception,
        // so the pass still ends as a failure.
        Q_EMIT out->pair_changed(static_cast<int>(change.reason()));
        throw;
    }
}

}  // namespace pelk::gui
