#pragma once
// The cloud task runner and the pause rule: every interactive Drive operation
// of the window runs here, one at a time, on a CloudTaskWorker. Tabs (cloud,
// shared, explorer) hand it a task and the handlers for its outcome. The
// runner's start message, the manager's status texts, the progress and the
// failure text ("Falha: …") go out as `status_changed` and the progress
// signals, which the "Nuvem" page shows on its status line and bar; a success
// handler hides the bar (`_hide_progress`) and sets its own page's line.
//
//   controller._run_cloud_task(
//       [](GoogleDriveClient&, CloudManager& m) { return QVariant::fromValue(m.trashed()); },
//       [this](const QVariant& result) { … },          // on the window's thread
//       {},                                            // none: "Erro na nuvem" dialog
//       QStringLiteral("Carregando lixeira…"));
//
// A rename or trash on Drive goes through `_run_manual_change`, which keeps
// the automatic sync service stopped while the change runs and starts it
// again afterwards, whatever the outcome.
#include "core/config.h"
#include "gui/cloud_worker.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace pelk::gui {

class AccountController;
class SyncController;
class Workers;

class CloudController : public QObject {
    Q_OBJECT
public:
    using SuccessHandler = std::function<void(const QVariant&)>;
    using ErrorHandler = std::function<void(const QString&)>;

    CloudController(std::shared_ptr<AppConfig> config, Workers& workers, AccountController& account,
                    SyncController& sync, QObject* parent = nullptr);

    // Runs one Drive task. Returns false, calling neither handler, when it
    // was not started: another cloud task runs (information box
    // "Já existe uma operação da nuvem em andamento.") or no Google sign-in
    // is saved (status "Conecte sua conta Google para acessar a nuvem.");
    // the caller then undoes what it prepared. Otherwise shows
    // `start_message` and a busy bar; the success handler receives the
    // task's result (and hides the bar), the error handler the failure's
    // text, or without one the critical box "Erro na nuvem" shows it.
    bool _run_cloud_task(CloudTask task, SuccessHandler on_success, ErrorHandler on_error = {},
                         const QString& start_message = QStringLiteral("Conectando à nuvem…"));

    // For a success handler that asks for another listing: runs `start` as
    // soon as the finished task's thread has ended (at once when the runner
    // is idle), so that listing is never refused as concurrent.
    void _run_follow_up(std::function<void()> start);

    // True from the start of a task until its thread has ended and been
    // cleared.
    bool _cloud_task_running() const;

    // The pause rule. `_pause_sync_for_manual_change` stops the automatic
    // service and tells whether it ran; `_resume_sync_service` with that
    // answer starts it again 250 ms later (when sync is still enabled and a
    // sign-in is saved); `_manual_cloud_error` resumes and then shows the
    // failure in the critical box "Operação não concluída".
    bool _pause_sync_for_manual_change();
    void _resume_sync_service(bool was_running);
    void _manual_cloud_error(bool was_running, const QString& message);

    // A manual change on Drive under the pause rule: pauses, runs the task,
    // calls `on_success` and resumes; a failure goes to `_manual_cloud_error`;
    // a refused start resumes at once.
    bool _run_manual_change(CloudTask task, SuccessHandler on_success, const QString& start_message);

    // For handlers: the runner's status line and bar.
    void _show_status(const QString& text);
    void _hide_progress();

    // The pending task's handlers; empty while idle.
    SuccessHandler cloud_success_callback;
    ErrorHandler cloud_error_callback;
    // The window the runner's dialogs belong to.
    QPointer<QWidget> dialog_parent;

public Q_SLOTS:
    void _on_cloud_progress(const QString& label, qint64 done, qint64 total);
    void _cloud_task_finished(const QVariant& result);
    void _cloud_task_error(const QString& message);

    // A task that ended without a status of its own for the cloud line (the
    // shared list writes its own line): the line shows again what it showed
    // before the task, not a step that is over.
    void _settle_status() { Q_EMIT status_settled(); }

Q_SIGNALS:
    void status_changed(const QString& text);
    void status_settled();
    // Show the bar with the range 0..maximum at `value`; a maximum of 0 is the busy mode.
    void progress_changed(int maximum, int value);
    void progress_hidden();

private:
    void _thread_ended();

    std::shared_ptr<AppConfig> _config;
    Workers& _workers;
    AccountController& _account;
    SyncController& _sync;
    std::vector<std::function<void()>> _follow_ups;
};

}  // namespace pelk::gui
