#pragma once
// Synchronisation as the window drives it: the manual pass on its worker, the
// automatic service, the user's pause, the pause rule for manual changes on
// Drive, and the results of both kinds of pass. Tabs call these operations
// and follow the signals; none of them holds the service.
//
// Rules kept here, in one place:
// - A pause by the user ("Pausar automático") holds until the user resumes;
//   nothing else (a finished pass, a connection, a saved setting) starts the
//   service meanwhile.
// - A manual rename or trash on Drive stops the service for its duration
//   (`_pause_for_manual_change`) and `_resume_sync_service` starts it again
//   250 ms after the change ended, when it ran before.
// - A pass of a service that was stopped meanwhile (a late result) changes no
//   state: it restarts nothing and is not reported as concluded.
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "core/config.h"
#include "gui/sync_types.h"
#include "sync/sync_service.h"

namespace pelk {
class Database;
}  // namespace pelk

namespace pelk::gui {

class AccountController;
class Workers;

class SyncController : public QObject {
    Q_OBJECT
public:
    SyncController(std::shared_ptr<AppConfig> config, std::shared_ptr<Database> database, Workers& workers,
                   AccountController& account, QObject* parent = nullptr);
    // Stops the service and waits for it.
    ~SyncController() override;

    enum class ManualStart { STARTED, BUSY, NO_LOCAL_FOLDER };
    // Starts a manual pass on the sync worker.
    ManualStart _run_sync(bool force_auth = false);
    bool manual_pass_running() const;

    // The automatic service while it exists.
    SyncService* sync_service() const { return _service.get(); }
    bool service_running() const { return _service != nullptr; }
    // True between the user's "Pausar automático" and "Ativar automático".
    bool paused_by_user() const { return _user_paused; }

    // Starts the service unless it exists, no local folder is configured, no
    // sign-in is saved, the user paused it, or a manual change is under way.
    // A service that cannot start is reported through `service_failed`.
    void _start_service();
    // Stops the service (a running pass is cancelled and waited for).
    void _stop_service();
    // The pause button: pause (held until resumed) or resume.
    void _toggle_service();
    // After a settings save: the service restarts with the new values, or
    // stays stopped when automatic sync is off, no sign-in is saved or no
    // local folder is set.
    void _apply_saved_settings();

    // The pause rule for manual changes on Drive.
    bool _pause_for_manual_change();
    void _resume_sync_service(bool was_running);

    // Results of manual and automatic passes alike.
    void _on_sync_finished(const QVariant& result);
    void _on_sync_error(const QString& message);
    void _on_status(const QString& text);
    void _on_progress(const QString& label, qint64 done, qint64 total);

    // Stops the service and cancels the manual pass (quit).
    void shut_down();

    // Tests replace the automatic service's passes and its delays here.
    SyncService::EngineFactory service_engine_factory;
    SyncService::Options service_options;

    // "Sincronização concluída com {total} alteração(ões) e {errors} erro(s)."
    static QString finished_text(const SyncResult& result);

Q_SIGNALS:
    // A manual pass began: buttons off, busy bar, "Iniciando sincronização…".
    void pass_started();
    void status(const QString& text);
    void progress(const QString& label, qint64 done, qint64 total);
    // A pass ended (manual, or automatic while its service runs). `shown` is
    // what the dashboard and the tray tell: an automatic pass that found
    // nothing to do leaves the result of the last pass that did the work in
    // place, and tells nothing (`notify` false).
    void pass_finished(const pelk::SyncResult& shown, bool notify);
    void pass_failed(const QString& message);
    // A pass ended after it was asked to stop (pause, quit): its work is in
    // the records and the history, but it is not a concluded pass.
    void pass_cancelled();
    // The service came or went: the pause button follows it.
    void service_state_changed(bool running);
    // The service could not start (a local folder that cannot be created).
    void service_failed(const QString& message);

private:
    struct Relay;
    void _on_service_result(int generation, const QVariant& result);
    void _on_service_error(int generation, const QString& message, bool cancelled);
    void _on_service_status(int generation, const QString& text);
    void _on_service_progress(int generation, const QString& label, qint64 done, qint64 total);
    bool _is_live(int generation) const;
    bool _may_start_by_itself() const;
    void _finish(const SyncResult& result, bool automatic);

    std::shared_ptr<AppConfig> _config;
    std::shared_ptr<Database> _database;
    Workers& _workers;
    AccountController& _account;
    std::unique_ptr<SyncService> _service;
    std::shared_ptr<Relay> _relay;
    int _service_generation = 0;
    bool _user_paused = false;
    int _manual_changes = 0;
    bool _manual_cancelled = false;
    std::optional<SyncResult> _last_worked;
};

}  // namespace pelk::gui
