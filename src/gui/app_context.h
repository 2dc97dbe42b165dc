#pragma once
// What every tab of the window shares, in one place: the configuration and
// its store, the state database, the background workers, and the two
// controllers that own the shared state (account and sync).
//
// How a new tab plugs in:
// - Its constructor takes `AppContext&` and keeps it; it builds its own
//   widgets and connects to the controllers' signals it cares about
//   (`sync.pass_finished` to refresh after a pass, `account.connected` and
//   `account.signed_out` to follow the sign-in, `configuration_changed`
//   to follow new settings).
// - Drive operations go through `cloud._run_cloud_task` (one at a time; see
//   cloud_controller.h), a rename or trash on Drive through
//   `cloud._run_manual_change`, which applies the pause rule.
// - A page that stored a transfer job calls `transfer_was_queued(text)`:
//   "Transferências" comes to the front and the transfers page shows the
//   text, refreshes and runs the queue (`transfer_queued`).
// - A page that wrote an activity entry the user should see at once (a
//   local delete) calls `activity_was_added()`; the "Atividade" page reads
//   the history again (`activity_changed`).
// - It asks, never reaches: `account.has_saved_sign_in()` and
//   `account.account_info()` for the sign-in, `sync._pause_for_manual_change()`
//   and `sync._resume_sync_service(was_running)` around a manual change on
//   Drive, `workers.start(kind, worker)` for slow work (one task per kind),
//   `show_tab(index)` to bring a page to the front.
// - It never calls another tab. What two tabs must both know lives in a
//   controller and reaches them through its signals.
// - MainWindow builds it in `_build_ui` and adds it to `tabs` at its place.
#include <QObject>

#include <memory>

#include "core/config.h"
#include "gui/account_controller.h"
#include "gui/cloud_controller.h"
#include "gui/sync_controller.h"
#include "gui/workers.h"

namespace pelk {
class Database;
}

namespace pelk::gui {

class AppContext : public QObject {
    Q_OBJECT
public:
    // Takes the loaded configuration and the opened database.
    AppContext(std::shared_ptr<AppConfig> config, std::shared_ptr<Database> database, QObject* parent = nullptr);
    // Stops the service and every task, and waits for their threads.
    ~AppContext() override;

    ConfigStore store;
    // The one live configuration; workers get copies taken when they start.
    // Only the settings page changes it, on the window's thread.
    const std::shared_ptr<AppConfig> config;
    // The state database, shared with every worker that needs it.
    const std::shared_ptr<Database> database;
    Workers workers;
    AccountController account;
    SyncController sync;
    CloudController cloud;

    void show_tab(int index) { Q_EMIT tab_requested(index); }
    // Called by the settings page once the configuration was loaded into it
    // and after every save that went through.
    void configuration_was_changed() { Q_EMIT configuration_changed(); }
    // A page stored a transfer job (see above).
    void transfer_was_queued(const QString& status_text);
    void activity_was_added() { Q_EMIT activity_changed(); }

Q_SIGNALS:
    void tab_requested(int index);
    void configuration_changed();
    void transfer_queued(const QString& status_text);
    void activity_changed();
};

}  // namespace pelk::gui
