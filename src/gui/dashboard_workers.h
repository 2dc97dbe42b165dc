#pragma once
// The account connection and the manual sync pass, each on its worker thread.
// Not moc classes: their `signals` member is the WorkerSignals bundle.
#include "auth/installed_app_flow.h"
#include "core/config.h"
#include "gui/worker.h"

#include <memory>

namespace pelk {
class Database;
}

namespace pelk {
class GoogleDriveClient;
}

namespace pelk::gui {

// The Drive client of one task, signed in first (the browser only when
// `allow_interactive`); a cancel of the task (quit, or a newer connection)
// abandons a wait for the browser. Every worker that reaches Drive uses it.
std::unique_ptr<GoogleDriveClient> connect_drive(const AppConfig& config, bool force_auth, bool allow_interactive,
                                                 CancelToken& token, const BrowserOpener& open_browser);

// Signs in (the saved authorisation, or the browser when allowed) and reports
// the account's details as `finished`.
class AccountWorker : public Worker {
public:
    AccountWorker(AppConfig config, bool force_auth, bool allow_interactive, BrowserOpener open_browser);

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    bool _force_auth;
    bool _allow_interactive;
    BrowserOpener _open_browser;
};

// Signs in (the browser when needed), reports the account as `account`, and
// runs one sync pass; `finished` carries its SyncResult.
class SyncWorker : public Worker {
public:
    SyncWorker(AppConfig config, std::shared_ptr<Database> database, bool force_auth, BrowserOpener open_browser);

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    std::shared_ptr<Database> _database;
    bool _force_auth;
    BrowserOpener _open_browser;
};

}  // namespace pelk::gui
