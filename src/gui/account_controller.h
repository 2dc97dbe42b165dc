#pragma once
// The Google account as the window sees it: whether a sign-in is saved (asked
// of the authenticator), the connection line's state, the account shown and
// its protected cache, and the account connection on its worker. Tabs read
// the state here and follow its signals; none of them looks at the token
// file itself.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "auth/installed_app_flow.h"
#include "auth/secure_store.h"
#include "core/config.h"
#include "gui/sync_types.h"

namespace pelk::gui {

class Workers;

// What the connection line in the window's heading shows.
enum class ConnectionState {
    DISCONNECTED,        // no usable saved authorisation
    SAVED_SESSION,       // usable, no account shown yet
    CONNECTED,           // usable, an account shown, the last contact with Google worked
    VALIDATION_PENDING,  // saved, but the last attempt to use it failed (offline, keyring locked)
};

class AccountController : public QObject {
    Q_OBJECT
public:
    AccountController(std::shared_ptr<AppConfig> config, Workers& workers, QObject* parent = nullptr);

    // True when a Google sign-in is saved on this computer, usable or not.
    bool has_saved_sign_in() const;
    ConnectionState connection_state() const { return _state; }
    // The account shown; empty when none.
    const AccountMap& account_info() const { return _account; }

    // Start-up: the cached account (or, without a saved sign-in, the cache
    // removed), the connection line, and the silent connection 250 ms later.
    void start_up();
    void _restore_cached_account();
    // Shows an account and keeps it in the cache.
    void _set_account(const AccountMap& account);
    void _refresh_connection_state();
    // An interactive request while another interactive one waits for the
    // browser abandons the older one and starts again; a silent request
    // while one runs is ignored.
    void _connect_account(bool force_auth = false, bool silent = false);
    // Removes the saved sign-in and the cached account. Failures to remove a
    // file are reported through `failed`; what could be removed is removed.
    void _disconnect();

    // A pass or a task could not reach Google with the saved sign-in: the
    // connection line stops claiming a working connection.
    void mark_unvalidated();
    // A pass or a task reached Google.
    void mark_validated();

    // Delay before the next silent retry after an offline start; grows up to
    // `max_retry_delay`. Tests shorten both.
    std::chrono::milliseconds first_retry_delay{std::chrono::seconds(15)};
    std::chrono::milliseconds max_retry_delay{std::chrono::minutes(5)};
    bool retry_scheduled() const { return _retry_timer.isActive(); }

    // Shows Google's consent page to the user: the system browser (replaced
    // by tests). Called on a worker's thread.
    BrowserOpener browser_opener;

Q_SIGNALS:
    // The account shown changed (empty: none). `restoring` marks a cached
    // account shown before Google answered.
    void account_changed(const AccountMap& account, bool restoring);
    void connection_state_changed(ConnectionState state);
    // A status line for the dashboard.
    void status(const QString& text);
    // A detail for the line under the status (the failure's message).
    void detail(const QString& text);
    // A connection (silent or interactive) succeeded.
    void connected();
    // A connection attempt began or ended: the connect button follows it.
    void connecting_changed(bool connecting, bool silent);
    // An interactive connection failed: shown as "Login não concluído".
    void connect_failed(const QString& message);
    // A silent connection found the saved sign-in unusable and set it aside.
    void session_expired(const QString& message);
    // The saved sign-in was removed (disconnection, or set aside).
    void signed_out();
    // Something the user asked for could not be done; `title` names the box.
    void failed(const QString& title, const QString& message);

private:
    void _start_worker(bool force_auth, bool silent);
    void _on_connected(const QVariant& result);
    void _on_error(const QString& message);
    void _on_silent_error(const QString& message);
    void _show_account(const AccountMap& account, bool restoring);
    void _set_state(ConnectionState state);
    void _clear_cache();
    void _schedule_retry();

    std::shared_ptr<AppConfig> _config;
    Workers& _workers;
    SecureJsonStore _cache;
    AccountMap _account;
    ConnectionState _state = ConnectionState::DISCONNECTED;
    bool _unvalidated = false;
    int _generation = 0;
    bool _silent = false;
    struct Pending {
        bool force_auth;
        bool silent;
    };
    std::unique_ptr<Pending> _pending;
    QTimer _retry_timer;
    std::chrono::milliseconds _next_retry_delay{0};
};

}  // namespace pelk::gui

Q_DECLARE_METATYPE(pelk::gui::ConnectionState)
