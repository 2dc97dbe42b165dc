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

    void show_tab(int index) { Q_EMIT tab_requested(index); }
    // Called by the settings page once the configuration was loaded into it
    // and after every save that went through.
    void configuration_was_changed() { Q_EMIT configuration_changed(); }

Q_SIGNALS:
    void tab_requested(int index);
    void configuration_changed();
};

}  // namespace pelk::gui
