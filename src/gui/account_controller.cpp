/*
 * Keeps the window's picture of the Google sign-in and runs the connection on a worker. A start
 * shows the cached account first and then connects silently; a success stores the fresh account,
 * while a silent failure either schedules a retry or drops the account, depending on whether a
 * sign-in is still saved. The connection state is derived from the authenticator, `_unvalidated`
 * and `_account`, so these are changed before the state is refreshed. `_generation` numbers the
 * attempts, and the result of an outdated one is dropped.
 */
#include "gui/account_controller.h"

#include <QDesktopServices>
#include <QUrl>

#include <algorithm>
#include <filesystem>

#include "core/logging.h"
#include "core/paths.h"
#include "gui/dashboard_workers.h"
#include "gui/workers.h"
#include "runtime.h"

namespace pelk::gui {

AccountController::AccountController(std::shared_ptr<AppConfig> config, Workers& workers, QObject* parent)
    : QObject(parent), _config(std::move(config)), _workers(workers), _cache(account_cache_file()) {
    // A call from a worker's thread is queued to this object's thread and returns before the
    // browser opens; the URL is captured by value because the caller's string may be gone by then.
    browser_opener = [this](const std::string& url) {
        // Desktop services belong to the window's thread.
        QMetaObject::invokeMethod(this, [target = QUrl(QString::fromStdString(url))] {
            QDesktopServices::openUrl(target);
        });
    };
    // Single shot: each silent failure has to arm the timer again, which lets the delay grow
    // between tries.
    _retry_timer.setSingleShot(true);
    connect(&_retry_timer, &QTimer::timeout, this, [this] { _connect_account(false, true); });
}

bool AccountController::has_saved_sign_in() const {
    std::error_code ec;
    // With the error code, `exists` does not throw; a path that cannot be checked counts as no
    // saved sign-in.
    return std::filesystem::exists(build_authenticator(*_config).token_path(), ec);
}

void AccountController::start_up() {
    // This comes before the refresh, which reads `_account` to choose between SAVED_SESSION and
    // CONNECTED. The refresh then also corrects the state set while restoring, which was chosen
    // without asking the authenticator.
    _restore_cached_account();
    _refresh_connection_state();
    if (has_saved_sign_in()) {
        Q_EMIT status(QStringLiteral("Restaurando sessão salva…"));
        QTimer::singleShot(250, this, [this] { _connect_account(false, true); });
    }
}

void AccountController::_clear_cache() {
    try {
        _cache.clear();
    } catch (const std::exception& e) {
        // The cache only speeds up a start; a copy left behind is replaced by
        // the next account shown, and never shown without a saved sign-in.
        get_logger(WINDOW_LOGGER)->warn("Não foi possível remover o cache da conta: {}", e.what());
    }
}

void AccountController::_set_account(const AccountMap& account) { _show_account(account, false); }

void AccountController::_show_account(const AccountMap& account, bool restoring) {
    _account = account;
    try {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        for (const auto& [key, value] : account) payload[key] = value;
        _cache.save(payload);
    } catch (const std::exception& e) {
        // The cache only speeds up the next start; the account is still shown.
        get_logger(WINDOW_LOGGER)->warn("Não foi possível salvar o cache da conta: {}", e.what());
    }
    Q_EMIT account_changed(_account, restoring);
    // An account restored from the cache or kept during an outage does not prove that Google was
    // reached, so a pending validation outranks the account being shown.
    _set_state(_unvalidated ? ConnectionState::VALIDATION_PENDING : ConnectionState::CONNECTED);
}

void AccountController::_restore_cached_account() {
    if (!has_saved_sign_in()) {
        _clear_cache();
        return;
    }
    const nlohmann::ordered_json cached = _cache.load();
    // An unexpected or empty cache shows nothing; the silent connection can still supply the
    // account.
    if (!cached.is_object() || cached.empty()) return;
    AccountMap account;
    for (const auto& [key, value] : cached.items()) {
        if (value.is_null()) continue;
        // The map holds only text, so other JSON values are kept in their JSON form: the number 42
        // becomes "42". Null entries are left out instead of appearing as the word "null".
        account[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    _show_account(account, true);
}

void AccountController::_refresh_connection_state() {
    if (!build_authenticator(*_config).is_connected()) {
        // A sign-in that could not be read just now (a locked keyring) is
        // still saved: it waits for validation rather than being called gone.
        _set_state(_unvalidated && has_saved_sign_in() ? ConnectionState::VALIDATION_PENDING
                                                       : ConnectionState::DISCONNECTED);
        return;
    }
    if (_unvalidated) _set_state(ConnectionState::VALIDATION_PENDING);
    else _set_state(_account.empty() ? ConnectionState::SAVED_SESSION : ConnectionState::CONNECTED);
}

void AccountController::_set_state(ConnectionState state) {
    _state = state;
    // Emitted even when the state is unchanged, so listeners must tolerate hearing the same state
    // twice in a row.
    Q_EMIT connection_state_changed(state);
}

void AccountController::mark_unvalidated() {
    _unvalidated = true;
    _refresh_connection_state();
}

void AccountController::mark_validated() {
    _unvalidated = false;
    // Zero means that no retry series is running, so the next failure starts again from
    // `first_retry_delay`.
    _next_retry_delay = std::chrono::milliseconds(0);
    _retry_timer.stop();
    _refresh_connection_state();
}

void AccountController::_connect_account(bool force_auth, bool silent) {
    if (WorkerThread* running = _workers.thread(WorkerKind::ACCOUNT)) {
        // A sign-in that waits for the browser has no time limit: a new
        // interactive request abandons it and starts again once it has ended.
        if (!silent && !_silent) {
            // Only one request is held, so a further click replaces it. Raising the generation at
            // once silences the old worker: if it runs as 1, the counter becomes 2, its late
            // result no longer matches, and the restart runs as 3.
            _pending = std::make_unique<Pending>(Pending{force_auth, silent});
            ++_generation;
            running->cancel();
        }
        return;
    }
    _start_worker(force_auth, silent);
}

void AccountController::_start_worker(bool force_auth, bool silent) {
    if (!silent) {
        // The user asked: a retry waiting for its turn is no longer needed.
        _retry_timer.stop();
        Q_EMIT status(QStringLiteral("Conectando a conta Google…"));
    }
    // Remembers the kind of the running attempt, because `_connect_account` abandons one only when
    // both it and the new request are interactive.
    _silent = silent;
    const int generation = ++_generation;
    auto* account_worker = new AccountWorker(*_config, force_auth, !silent, browser_opener);
    // The number is captured by value and compared when the signal arrives, since `_generation`
    // may have moved on while the worker ran.
    connect(account_worker->signals, &WorkerSignals::finished, this, [this, generation](const QVariant& result) {
        if (generation == _generation) _on_connected(result);
    });
    connect(account_worker->signals, &WorkerSignals::error, this, [this, generation, silent](const QString& message) {
        if (generation != _generation) return;  // replaced by a newer connection
        if (silent) _on_silent_error(message);
        else _on_error(message);
    });
    if (!_workers.start(WorkerKind::ACCOUNT, account_worker)) return;
    Q_EMIT connecting_changed(true, silent);
    // Connected only after a successful start, when `account_thread` is this worker's thread. It
    // follows the thread's end rather than the result, so `connecting_changed(false)` also arrives
    // for an abandoned attempt, with the same `silent` value as its beginning.
    connect(_workers.account_thread, &QThread::finished, this, [this, silent] {
        Q_EMIT connecting_changed(false, silent);
        if (!_pending) return;
        // Copied before the reset, because the restart runs later from the event loop, when
        // `_pending` is already empty.
        const Pending next = *_pending;
        _pending.reset();
        // The clean-up slot of the ended thread runs before this one.
        QTimer::singleShot(0, this, [this, next] { _connect_account(next.force_auth, next.silent); });
    });
}

void AccountController::_on_connected(const QVariant& result) {
    _unvalidated = false;
    _next_retry_delay = std::chrono::milliseconds(0);
    _retry_timer.stop();
    _refresh_connection_state();
    // A result that is not a map leaves the account shown as it was; the connection still counts
    // as successful.
    if (result.canConvert<QVariantMap>()) _set_account(account_from_variant(result));
    Q_EMIT status(QStringLiteral("Conta Google conectada."));
    Q_EMIT connected();
}

void AccountController::_on_error(const QString& message) {
    Q_EMIT status(QStringLiteral("Falha ao conectar a conta"));
    Q_EMIT connect_failed(message);
}

void AccountController::_on_silent_error(const QString& message) {
    if (has_saved_sign_in()) {
        // Kept (Google unreachable, keyring locked): say so, keep the cached
        // account, and try again later by itself.
        _unvalidated = true;
        _set_state(ConnectionState::VALIDATION_PENDING);
        Q_EMIT status(QStringLiteral("Sessão salva, mas não foi possível validá-la agora."));
        Q_EMIT detail(message);
        _schedule_retry();
        return;
    }
    // No sign-in is saved any more. The cache and the account go before the signals, so a listener
    // that calls `account_info()` already finds it empty.
    _clear_cache();
    _account.clear();
    _unvalidated = false;
    Q_EMIT session_expired(message);
    Q_EMIT status(QStringLiteral("A conta Google precisa ser reconectada."));
    Q_EMIT detail(message);
    _refresh_connection_state();
    Q_EMIT signed_out();
}

void AccountController::_schedule_retry() {
    // Doubles up to the cap: with the defaults the waits are 15, 30, 60, 120 and 240 seconds, then
    // 300 each time, since 480 exceeds five minutes.
    _next_retry_delay = _next_retry_delay.count() == 0 ? first_retry_delay
                                                       : std::min(_next_retry_delay * 2, max_retry_delay);
    _retry_timer.start(_next_retry_delay);
}

void AccountController::_disconnect() {
    // Without this, a waiting silent retry could start a connection after the user asked to
    // disconnect.
    _retry_timer.stop();
    QStringList problems;
    try {
        build_authenticator(*_config).disconnect();
    } catch (const std::exception& e) {
        get_logger(WINDOW_LOGGER)->error("Não foi possível remover a autorização salva: {}", e.what());
        problems << QString::fromUtf8(e.what());
    }
    // A separate try block, so a failure to remove the authorisation does not keep the cache from
    // being removed. Unlike `_clear_cache`, this one also collects the error for the user, who
    // asked for the removal.
    try {
        _cache.clear();
    } catch (const std::exception& e) {
        get_logger(WINDOW_LOGGER)->error("Não foi possível remover o cache da conta: {}", e.what());
        problems << QString::fromUtf8(e.what());
    }
    _account.clear();
    _unvalidated = false;
    Q_EMIT account_changed(_account, false);
    _refresh_connection_state();
    Q_EMIT signed_out();
    // Reported last, once the account is cleared and the listeners have been told, whatever could
    // not be removed.
    if (!problems.isEmpty()) {
        Q_EMIT failed(QStringLiteral("Desconectar"),
                      QStringLiteral("A conta não pôde ser removida por completo deste computador: %1")
                          .arg(problems.join(QLatin1Char(' '))));
    }
}

}  // namespace pelk::gui
