#pragma once
// The account connection and the manual sync pass, each on its worker thread.
// Not moc classes: their `signals` member is the WorkerSignals bundle.
#include "auth/installed_app_flow.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "drive/google_drive_client.h"
#include "gui/worker.h"

#include <functional>
#include <memory>
#include <string>

namespace pelk {
class Database;
}

namespace pelk {
class GoogleDriveClient;
}

namespace pelk::gui {

// The Drive client of a task that may open the browser for the sign-in; the
// task's token abandons that wait and stops requests in flight, and the
// client's retry waits reach `status`.
std::unique_ptr<GoogleDriveClient> connect_task_drive(const AppConfig& config, const BrowserOpener& open_browser,
                                                      CancelTokenPtr cancel,
                                                      std::function<void(const std::string&)> status);

// Signs in (the saved authorisation, or the browser when allowed) and reports
// the account's details as `finished`. The client's retry waits are reported
// as `status`.
class AccountWorker : public Worker {
public:
    AccountWorker(AppConfig config, bool force_auth, bool allow_interactive, BrowserOpener open_browser,
                  GoogleDriveClientOptions client = {});

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    bool _force_auth;
    bool _allow_interactive;
    BrowserOpener _open_browser;
    GoogleDriveClientOptions _client;
};

// Signs in (the browser when needed), reports the account as `account`, and
// runs one sync pass; `finished` carries its SyncResult. A cancel of the task
// reaches the sign-in, a transfer in progress and a retry wait. With
// `accept_new_pair` the user confirmed the configured folders. A pass stopped
// by a change of folders reports `pair_changed` before its `error`.
class SyncWorker : public Worker {
public:
    SyncWorker(AppConfig config, std::shared_ptr<Database> database, bool force_auth, BrowserOpener open_browser,
               GoogleDriveClientOptions client = {}, bool accept_new_pair = false);

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    std::shared_ptr<Database> _database;
    bool _force_auth;
    BrowserOpener _open_browser;
    GoogleDriveClientOptions _client;
    bool _accept_new_pair;
};

}  // namespace pelk::gui
