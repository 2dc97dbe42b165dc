#include "gui/sync_controller.h"

#include <QTimer>

#include <mutex>
#include <utility>

#include "core/cancel_token.h"
#include "core/logging.h"
#include "core/paths.h"
#include "database.h"
#include "gui/account_controller.h"
#include "gui/dashboard_workers.h"
#include "gui/workers.h"
#include "runtime.h"
#include "sync/service_options.h"
#include "sync/sync_service.h"

namespace pelk::gui {

// Lets the service's threads reach the controller while it exists; each
// report carries the generation of the service that made it, so a report of
// a stopped service is told from the running one's.
struct SyncController::Relay {
    std::mutex mutex;
    SyncController* controller;

    template <class Send>
    void send(Send&& deliver) {
        std::lock_guard lock(mutex);
        if (controller) deliver(*controller);
    }
};

SyncController::SyncController(std::shared_ptr<AppConfig> config, std::shared_ptr<Database> database,
                               Workers& workers, AccountController& account, QObject* parent)
    : QObject(parent),
      _config(std::move(config)),
      _database(std::move(database)),
      _workers(workers),
      _account(account),
      _relay(std::make_shared<Relay>()) {
    _relay->controller = this;
    // A connection starts the service 300 ms later; a sign-out stops it.
    connect(&_account, &AccountController::connected, this, [this] {
        if (_config->sync_enabled && !_config->local_root.empty() && !_service) {
            QTimer::singleShot(300, this, [this] { _start_service(); });
        }
    });
    connect(&_account, &AccountController::signed_out, this, [this] { _stop_service(); });
}

SyncController::~SyncController() {
    {
        std::lock_guard lock(_relay->mutex);
        _relay->controller = nullptr;
    }
    _service.reset();  // stops and waits
}

bool SyncController::_is_live(int generation) const { return _service && generation == _service_generation; }

bool SyncController::manual_pass_running() const { return _workers.running(WorkerKind::SYNC); }

// ---- manual pass ----------------------------------------------------------------------

SyncController::ManualStart SyncController::_run_sync(bool force_auth, bool accept_new_pair) {
    if (manual_pass_running()) return ManualStart::BUSY;
    if (_config->local_root.empty()) return ManualStart::NO_LOCAL_FOLDER;
    _manual_cancelled = false;
    _manual_pair_change.reset();
    auto* sync_worker = new SyncWorker(*_config, _database, force_auth, _account.browser_opener,
                                       drive_client_options, accept_new_pair);
    connect(sync_worker->signals, &WorkerSignals::status, this, &SyncController::_on_status);
    connect(sync_worker->signals, &WorkerSignals::progress, this, &SyncController::_on_progress);
    connect(sync_worker->signals, &WorkerSignals::account, this,
            [this](const QVariant& details) { _account._set_account(account_from_variant(details)); });
    connect(sync_worker->signals, &WorkerSignals::finished, this, &SyncController::_on_sync_finished);
    connect(sync_worker->signals, &WorkerSignals::pair_changed, this,
            [this](int reason) { _manual_pair_change = static_cast<PairMismatch>(reason); });
    connect(sync_worker->signals, &WorkerSignals::error, this, [this](const QString& message) {
        if (_manual_cancelled) {
            Q_EMIT pass_cancelled();
            return;
        }
        if (auto reason = std::exchange(_manual_pair_change, std::nullopt)) {
            _on_pair_change(*reason, message);
            return;
        }
        _on_sync_error(message);
    });
    if (!_workers.start(WorkerKind::SYNC, sync_worker)) return ManualStart::BUSY;
    Q_EMIT pass_started();
    return ManualStart::STARTED;
}

// ---- results --------------------------------------------------------------------------

void SyncController::_on_status(const QString& text) { Q_EMIT status(text); }

void SyncController::_on_progress(const QString& label, qint64 done, qint64 total) {
    Q_EMIT progress(label, done, total);
}

QString SyncController::finished_text(const SyncResult& result) {
    return QStringLiteral("Sincronização concluída com %1 alteração(ões) e %2 erro(s).")
        .arg(result.total_changes())
        .arg(result.errors);
}

QString SyncController::pair_hold_text() {
    return QStringLiteral("Sincronização automática parada: as pastas configuradas mudaram e a troca ainda não foi "
                          "confirmada.");
}

void SyncController::_on_sync_finished(const QVariant& value) {
    _finish(value.value<SyncResult>(), false);
}

void SyncController::_finish(const SyncResult& result, bool automatic) {
    _account.mark_validated();
    // A pass went through: the configured folders are the synchronised pair.
    _pair_hold = false;
    const bool quiet = result.total_changes() == 0 && result.errors == 0;
    if (automatic && quiet) {
        // Passes on the interval that find nothing must not hide what the
        // last pass with work did, nor tell the user every few seconds.
        Q_EMIT pass_finished(_last_worked.value_or(result), false);
    } else {
        _last_worked = result;
        Q_EMIT pass_finished(result, true);
    }
    if (_may_start_by_itself()) _start_service();
}

void SyncController::_on_sync_error(const QString& message) {
    // A pass that could not finish has not shown that the connection works.
    _account.mark_unvalidated();
    _last_worked.reset();
    Q_EMIT pass_failed(message);
}

void SyncController::_on_pair_change(PairMismatch reason, const QString& message) {
    _last_worked.reset();
    // Every pass would stop the same way: the service waits for the answer.
    _pair_hold = true;
    _stop_service();
    Q_EMIT status(pair_hold_text());
    const bool ask = _pair_asked.insert(reason).second;
    Q_EMIT pair_change_found(reason, message, ask);
}

void SyncController::_answer_pair_change(PairMismatch reason, bool accept) {
    _pair_asked.erase(reason);
    if (!accept) {
        Q_EMIT status(pair_hold_text());
        return;
    }
    _pair_hold = false;
    _run_sync(false, true);
}

void SyncController::_on_service_result(int generation, const QVariant& result) {
    if (!_is_live(generation)) {
        Q_EMIT pass_cancelled();
        return;
    }
    _finish(result.value<SyncResult>(), true);
}

void SyncController::_on_service_error(int generation, const QString& message, bool cancelled,
                                       std::optional<PairMismatch> pair_change) {
    if (!_is_live(generation) || cancelled) {
        get_logger(WINDOW_LOGGER)->info("Sincronização automática interrompida: {}", message.toStdString());
        Q_EMIT pass_cancelled();
        return;
    }
    if (pair_change) {
        _on_pair_change(*pair_change, message);
        return;
    }
    _on_sync_error(message);
}

void SyncController::_on_service_status(int generation, const QString& text) {
    if (_is_live(generation)) Q_EMIT status(text);
}

void SyncController::_on_service_progress(int generation, const QString& label, qint64 done, qint64 total) {
    if (_is_live(generation)) Q_EMIT progress(label, done, total);
}

// ---- automatic service ------------------------------------------------------------------

bool SyncController::_may_start_by_itself() const {
    return _config->sync_enabled && !_service && !_user_paused && _manual_changes == 0 && !_pair_hold;
}

void SyncController::_start_service() {
    const AppConfig& live = *_config;
    if (_service || _user_paused || _pair_hold || _manual_changes > 0 || live.local_root.empty() ||
        !_account.has_saved_sign_in())
        return;
    // The service's thread works on the values of this moment: a settings
    // save changes the live record on the window's thread, then restarts it.
    auto config = std::make_shared<const AppConfig>(live);
    std::shared_ptr<Database> database = _database;
    std::shared_ptr<Relay> relay = _relay;
    const int generation = ++_service_generation;
    StatusCallback status = [relay, generation](const std::string& text) {
        relay->send([&](SyncController& c) {
            QMetaObject::invokeMethod(&c, [&c, generation, t = QString::fromStdString(text)] {
                c._on_service_status(generation, t);
            });
        });
    };
    SyncProgressCallback progress = [relay, generation](const std::string& label, std::int64_t done,
                                                        std::int64_t total) {
        relay->send([&](SyncController& c) {
            QMetaObject::invokeMethod(&c, [&c, generation, l = QString::fromStdString(label), done, total] {
                c._on_service_progress(generation, l, done, total);
            });
        });
    };
    // Each pass signs in without the browser; the service's stop cancels its
    // token, which ends a transfer or a retry wait at once.
    SyncService::PassFactory factory =
        automatic_pass_factory(*config, database, std::move(status), std::move(progress), drive_client_options);
    if (service_engine_factory) {
        factory = [make = service_engine_factory](const CancelTokenPtr&) { return make(); };
    }
    try {
        auto service = std::make_unique<SyncService>(
            std::move(factory), expand_user(config->local_root), config->sync_interval_seconds,
            [relay, generation](const SyncResult& result) {
                relay->send([&](SyncController& c) {
                    QMetaObject::invokeMethod(&c, [&c, generation, v = QVariant::fromValue(result)] {
                        c._on_service_result(generation, v);
                    });
                });
            },
            [relay, generation](const std::exception& error) {
                const bool cancelled = dynamic_cast<const OperationCancelled*>(&error) != nullptr;
                std::optional<PairMismatch> pair_change;
                if (const auto* change = dynamic_cast<const SyncPairChanged*>(&error)) pair_change = change->reason();
                relay->send([&](SyncController& c) {
                    QMetaObject::invokeMethod(&c, [&c, generation, m = QString::fromUtf8(error.what()), cancelled,
                                                   pair_change] {
                        c._on_service_error(generation, m, cancelled, pair_change);
                    });
                });
            },
            service_options);
        service->use_stored_state(stored_state_for(database, *config));
        service->start();
        service->trigger();
        _service = std::move(service);
    } catch (const std::exception& e) {
        // A local folder that cannot be created (below a file, on an absent
        // drive): the program goes on and says why nothing syncs.
        log_exception(*get_logger(WINDOW_LOGGER), "Falha ao iniciar a sincronização automática");
        Q_EMIT service_failed(QString::fromUtf8(e.what()));
        Q_EMIT service_state_changed(false);
        return;
    }
    Q_EMIT service_state_changed(true);
}

void SyncController::_stop_service() {
    if (_service) {
        // Taken out first: reports that arrive while it stops are late ones.
        std::unique_ptr<SyncService> stopping = std::move(_service);
        stopping->stop();
    }
    Q_EMIT service_state_changed(false);
}

void SyncController::_toggle_service() {
    if (_service) {
        _user_paused = true;
        _stop_service();
        Q_EMIT status(QStringLiteral("Sincronização automática pausada."));
    } else {
        // The user asks for it: a change of folders still unconfirmed is
        // found again by its first pass, and asked again.
        _user_paused = false;
        _pair_hold = false;
        Q_EMIT status(QStringLiteral("Sincronização automática ativada."));
        _start_service();
    }
}

void SyncController::_apply_saved_settings() {
    _stop_service();
    // The new settings may name the synchronised folders again.
    _pair_hold = false;
    if (_config->sync_enabled && _account.has_saved_sign_in() && !_config->local_root.empty()) _start_service();
}

bool SyncController::_pause_for_manual_change() {
    const bool was_running = _service != nullptr;
    ++_manual_changes;
    _stop_service();
    return was_running;
}

void SyncController::_resume_sync_service(bool was_running) {
    _manual_changes = std::max(0, _manual_changes - 1);
    if (!was_running || !_config->sync_enabled || !_account.has_saved_sign_in()) return;
    QTimer::singleShot(250, this, [this] {
        if (_manual_changes == 0) _start_service();
    });
}

void SyncController::shut_down() {
    _stop_service();
    if (WorkerThread* manual = _workers.thread(WorkerKind::SYNC)) {
        _manual_cancelled = true;
        manual->cancel();
    }
}

}  // namespace pelk::gui
