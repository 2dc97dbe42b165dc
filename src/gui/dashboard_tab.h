#pragma once
// The "Visão geral" page and the window's account and sync control: the
// account card, the sync card, the connection line, the account and manual
// sync workers, and the automatic sync service.
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "auth/installed_app_flow.h"

namespace pelk::gui {

class AccountCard;
class MainWindow;
class SyncCard;

class DashboardTab : public QWidget {
    Q_OBJECT
public:
    explicit DashboardTab(MainWindow& window, QWidget* parent = nullptr);
    ~DashboardTab() override;

    AccountCard* account_card;
    SyncCard* sync_card;

    // Account and connection line.
    void _restore_cached_account();
    void _set_account(const std::map<std::string, std::string>& account);
    void _refresh_connection_state();
    void _connect_account(bool force_auth = false, bool silent = false);
    void _on_account_connected(const QVariant& result);
    void _on_account_error(const QString& message);
    void _on_silent_account_error(const QString& message);
    void _disconnect();

    // Manual pass, and the results of manual and automatic passes alike.
    void _run_sync(bool force_auth = false);
    void _on_progress(const QString& label, qint64 done, qint64 total);
    void _on_sync_finished(const QVariant& result);
    void _on_sync_error(const QString& message);

    // Automatic service.
    void _start_service();
    void _stop_service();
    void _toggle_service();

    // A manual rename or trash on Drive keeps the service stopped for its
    // duration: `_pause_for_manual_change` stops it and tells whether it ran;
    // `_resume_sync_service` with that answer starts it again 250 ms later.
    // A pass that ends in between does not restart it.
    bool _pause_for_manual_change();
    void _resume_sync_service(bool was_running);

    void _open_local_folder();

    // Start-up: the cached account, the connection line and, with a saved
    // sign-in, the silent connection 250 ms later.
    void _start_up();
    // The window is going away: late results of a pass that outlived the
    // service's stop no longer reach it.
    void _detach_from_window();

    // Opens the folder in the desktop's file manager (replaced by tests).
    std::function<void(const QString&)> open_folder;
    // Shows Google's consent page to the user: the system browser (replaced
    // by tests). Called on a worker's thread.
    BrowserOpener browser_opener;

private:
    bool _token_file_exists() const;
    void _start_account_worker(bool force_auth, bool silent);
    void _show_status(const QString& text);

    struct ServiceRelay;

    MainWindow& _window;
    std::shared_ptr<ServiceRelay> _relay;
    int _manual_changes = 0;
    int _account_generation = 0;
    bool _account_silent = false;
    struct PendingConnection {
        bool force_auth;
        bool silent;
    };
    std::unique_ptr<PendingConnection> _pending_connection;
};

}  // namespace pelk::gui
