#include "gui/sync_controller.h"

#include <QTimer>

#include <mutex>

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

namespace {

// One automatic pass: a Drive client on the saved authorisation and an engine
// over it, kept together because the engine uses the client.
class ServicePass final : public SyncRunner {
public:
    ServicePass(std::unique_ptr<GoogleDriveClient> drive, const AppConfig& config,
                std::shared_ptr<Database> database, StatusCallback status, SyncProgressCallback progress)
        : database_(std::move(database)),
          drive_(std::move(drive)),
          engine_(config, *database_, *drive_, std::move(status), std::move(progress), PassOrigin::AUTOMATIC) {}
    SyncResult sync_once() override { return engine_.sync_once(); }
    void cancel() override { engine_.cancel(); }

private:
    std::shared_ptr<Database> database_;
    std::unique_ptr<GoogleDriveClient> drive_;
    SyncEngine engine_;
};

}  // namespace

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

SyncController::ManualStart SyncController::_run_sync(bool force_auth) {
    if (manual_pass_running()) return ManualStart::BUSY;
    if (_config->local_root.empty()) return ManualStart::NO_LOCAL_FOLDER;
    _manual_cancelled = false;
    auto* sync_worker = new SyncWorker(*_config, _database, force_auth, _account.browser_opener);
    connect(sync_worker->signals, &WorkerSignals::status, this, &SyncController::_on_status);
    connect(sync_worker->signals, &WorkerSignals::progress, this, &SyncController::_on_progress);
    connect(sync_worker->signals, &WorkerSignals::account, this,
            [this](const QVariant& details) { _account._set_account(account_from_variant(details)); });
    connect(sync_worker->signals, &WorkerSignals::finished, this, &SyncController::_on_sync_finished);
    connect(sync_worker->signals, &WorkerSignals::error, this, [this](const QString& message) {
        if (_manual_cancelled) {
            Q_EMIT pass_cancelled();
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

void SyncController::_on_sync_finished(const QVariant& value) {
    _finish(value.value<SyncResult>(), false);
}

void SyncController::_finish(const SyncResult& result, bool automatic) {
    _account.mark_validated();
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

void SyncController::_on_service_result(int generation, const QVariant& result) {
    if (!_is_live(generation)) {
        Q_EMIT pass_cancelled();
        return;
    }
    _finish(result.value<SyncResult>(), true);
}

void SyncController::_on_service_error(int generation, const QString& message, bool cancelled) {
    if (!_is_live(generation) || cancelled) {
        get_logger(WINDOW_LOGGER)->info("Sincronização automática interrompida: {}", message.toStdString());
        Q_EMIT pass_cancelled();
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
    return _config->sync_enabled && !_service && !_user_paused && _manual_changes == 0;
}

void SyncController::_start_service() {
    const AppConfig& live = *_config;
    if (_service || _user_paused || _manual_changes > 0 || live.local_root.empty() || !_account.has_saved_sign_in())
        return;
    // The service's thread works on the values of this moment: a settings
    // save changes the live record on the window's thread, then restarts it.
    auto config = std::make_shared<const AppConfig>(live);
    std::shared_ptr<Database> database = _database;
    std::shared_ptr<Relay> relay = _relay;
    const int generation = ++_service_generation;
    SyncService::EngineFactory factory = [config, database, relay, generation]() -> std::unique_ptr<SyncRunner> {
        auto drive = build_drive(*config, false, false);  // never the browser
        return std::make_unique<ServicePass>(
            std::move(drive), *config, database,
            [relay, generation](const std::string& text) {
                relay->send([&](SyncController& c) {
                    QMetaObject::invokeMethod(&c, [&c, generation, t = QString::fromStdString(text)] {
                        c._on_service_status(generation, t);
                    });
                });
            },
            [relay, generation](const std::string& label, std::int64_t done, std::int64_t total) {
                relay->send([&](SyncController& c) {
                    QMetaObject::invokeMethod(&c, [&c, generation, l = QString::fromStdString(label), done, total] {
                        c._on_service_progress(generation, l, done, total);
                    });
                });
            });
    };
    if (service_engine_factory) factory = service_engine_factory;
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
                relay->send([&](SyncController& c) {
                    QMetaObject::invokeMethod(&c, [&c, generation, m = QString::fromUtf8(error.what()), cancelled] {
                        c._on_service_error(generation, m, cancelled);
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
        _user_paused = false;
        Q_EMIT status(QStringLiteral("Sincronização automática ativada."));
        _start_service();
    }
}

void SyncController::_apply_saved_settings() {
    _stop_service();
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
