#pragma once
// The "Visão geral" page: the account card and the sync card. It shows what
// the account and sync controllers report and hands the user's requests to
// them; the dialogs of those requests are shown here.
#include <QString>
#include <QWidget>

#include <functional>

#include "gui/sync_types.h"

namespace pelk::gui {

class AccountCard;
class AppContext;
class SyncCard;
enum class ConnectionState;

class DashboardTab : public QWidget {
    Q_OBJECT
public:
    explicit DashboardTab(AppContext& context, QWidget* parent = nullptr);

    AccountCard* account_card;
    SyncCard* sync_card;

    // The user's requests.
    void _connect_account(bool force_auth = false, bool silent = false);
    // Asks first; stops the automatic service and removes the saved sign-in.
    void _disconnect();
    // Without a local folder: the settings page and a warning.
    void _run_sync(bool force_auth = false);
    void _toggle_service();
    void _open_local_folder();

    // "{local}  ↔  {remote}" from the live configuration.
    void _update_sync_path_label();

    // Opens the folder in the desktop's file manager (replaced by tests).
    std::function<void(const QString&)> open_folder;

    // What the controllers report.
    void _show_account(const AccountMap& account, bool restoring);
    void _on_pass_started();
    void _on_progress(const QString& label, qint64 done, qint64 total);
    void _on_pass_finished(const SyncResult& shown);
    void _on_pass_failed(const QString& message);
    void _on_pass_cancelled();
    void _show_status(const QString& text);

private:

    AppContext& _context;
};

}  // namespace pelk::gui
