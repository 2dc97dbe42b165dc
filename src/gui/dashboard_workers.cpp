#include "gui/dashboard_workers.h"

#include "database.h"
#include "drive/google_drive_client.h"
#include "gui/sync_types.h"
#include "runtime.h"
#include "sync/sync_engine.h"

namespace pelk::gui {

std::unique_ptr<GoogleDriveClient> connect_drive(const AppConfig& config, bool force_auth, bool allow_interactive,
                                                 CancelToken& token, const BrowserOpener& open_browser) {
    SignInOptions options;
    options.open_browser = open_browser;
    options.abandon = std::make_shared<SignInAbandon>();
    auto guard = token.on_cancel([abandon = options.abandon] { abandon->abandon(); });
    return build_drive(config, force_auth, allow_interactive, options);
}

AccountWorker::AccountWorker(AppConfig config, bool force_auth, bool allow_interactive, BrowserOpener open_browser)
    : Worker(QStringLiteral("Falha ao conectar a conta")),
      _config(std::move(config)),
      _force_auth(force_auth),
      _allow_interactive(allow_interactive),
      _open_browser(std::move(open_browser)) {}

QVariant AccountWorker::_execute() {
    auto drive = connect_drive(_config, _force_auth, _allow_interactive, *cancel_token(), _open_browser);
    return account_to_variant(drive->account_info());
}

SyncWorker::SyncWorker(AppConfig config, std::shared_ptr<Database> database, bool force_auth,
                       BrowserOpener open_browser)
    : Worker(QStringLiteral("Falha na sincronização")),
      _config(std::move(config)),
      _database(std::move(database)),
      _force_auth(force_auth),
      _open_browser(std::move(open_browser)) {}

QVariant SyncWorker::_execute() {
    auto drive = connect_drive(_config, _force_auth, true, *cancel_token(), _open_browser);
    Q_EMIT signals->account(account_to_variant(drive->account_info()));
    SyncEngine engine(_config, *_database, *drive, _status_callback(), _progress_callback(), PassOrigin::MANUAL);
    auto cancel_guard = cancel_token()->on_cancel([&engine] { engine.cancel(); });
    return QVariant::fromValue(engine.sync_once());
}

}  // namespace pelk::gui
