/*
 * Carries one Drive task at a time from the calling page to a worker thread and its outcome back
 * to the handlers kept in two callback fields. The worker's signals lead to the slots here, which
 * empty both fields and then call the matching handler. The thread's end comes later and releases
 * the follow-ups that were held back meanwhile. Manual changes wrap the same path between a pause
 * and a resume of the sync service.
 */
#include "gui/cloud_controller.h"

#include <QMessageBox>

#include <algorithm>

#include "gui/account_controller.h"
#include "gui/sync_controller.h"
#include "gui/workers.h"

namespace pelk::gui {

CloudController::CloudController(std::shared_ptr<AppConfig> config, Workers& workers, AccountController& account,
                                 SyncController& sync, QObject* parent)
    : QObject(parent), _config(std::move(config)), _workers(workers), _account(account), _sync(sync) {}

bool CloudController::_cloud_task_running() const {
    // Busy until the clean-up has run, not merely until the thread stops: the
    // ended task's result is still queued behind it, and a task started in
    // between would have its handlers taken by that older result.
    return _workers.cloud_thread != nullptr || _workers.running(WorkerKind::CLOUD);
}

bool CloudController::_run_cloud_task(CloudTask task, SuccessHandler on_success, ErrorHandler on_error,
                                      const QString& start_message) {
    // Both refusals come before the callback fields are written. A refused call must leave the
    // running task's handlers in place, or that task's result would reach the wrong page.
    if (_cloud_task_running()) {
        QMessageBox::information(dialog_parent, QStringLiteral("Pelk Drive"),
                                 QStringLiteral("Já existe uma operação da nuvem em andamento."));
        return false;
    }
    if (!_account.has_saved_sign_in()) {
        _show_status(QStringLiteral("Conecte sua conta Google para acessar a nuvem."));
        return false;
    }
    cloud_success_callback = std::move(on_success);
    cloud_error_callback = std::move(on_error);
    _show_status(start_message);
    Q_EMIT progress_changed(0, 0);

    auto* cloud_worker = new CloudTaskWorker(*_config, std::move(task), _account.browser_opener);
    // The signals are connected before the thread starts, so that no early status or result is
    // lost.
    connect(cloud_worker->signals, &WorkerSignals::status, this, &CloudController::_show_status);
    connect(cloud_worker->signals, &WorkerSignals::progress, this, &CloudController::_on_cloud_progress);
    connect(cloud_worker->signals, &WorkerSignals::finished, this, &CloudController::_cloud_task_finished);
    connect(cloud_worker->signals, &WorkerSignals::error, this, &CloudController::_cloud_task_error);
    if (!_workers.start(WorkerKind::CLOUD, cloud_worker)) return false;
    // Connected after the kind's clean-up slot, so it runs once the fields are clear.
    connect(_workers.cloud_thread, &QThread::finished, this, &CloudController::_thread_ended);
    return true;
}

void CloudController::_run_follow_up(std::function<void()> start) {
    if (_cloud_task_running()) {
        _follow_ups.push_back(std::move(start));
        return;
    }
    start();
}

void CloudController::_thread_ended() {
    // A follow-up may start a task, whose thread then takes the later ones.
    std::vector<std::function<void()>> pending;
    // The list is emptied before any entry runs, because _run_follow_up may append to it. With two
    // entries waiting, if the first starts a task, the second goes back into the list and runs
    // when that task's thread ends.
    pending.swap(_follow_ups);
    for (auto& start : pending) _run_follow_up(std::move(start));
}

void CloudController::_on_cloud_progress(const QString& label, qint64 done, qint64 total) {
    // An unknown total of 0 is raised to 1 to avoid dividing by zero, and the clamp keeps the
    // result within 0 and 100. For example, 1 of 3 gives 33, 0 of 0 gives 0, and 5 of 0 gives 100.
    const double ratio = static_cast<double>(done) / static_cast<double>(std::max<qint64>(total, 1));
    const int percent = static_cast<int>(std::clamp(ratio * 100.0, 0.0, 100.0));
    Q_EMIT progress_changed(100, percent);
    _show_status(QStringLiteral("%1 — %2%").arg(label).arg(percent));
}

void CloudController::_cloud_task_finished(const QVariant& result) {
    Q_EMIT progress_changed(100, 100);
    // The handler is moved out and both fields are emptied before it is called. A message box
    // inside it runs its own event loop, in which a new task may store its handlers; clearing the
    // fields afterwards would erase those.
    SuccessHandler on_success = std::exchange(cloud_success_callback, nullptr);
    cloud_error_callback = nullptr;
    if (on_success) on_success(result);
}

void CloudController::_cloud_task_error(const QString& message) {
    _hide_progress();
    _show_status(QStringLiteral("Falha: %1").arg(message));
    ErrorHandler on_error = std::exchange(cloud_error_callback, nullptr);
    cloud_success_callback = nullptr;
    if (on_error) {
        on_error(message);
    } else {
        QMessageBox::critical(dialog_parent, QStringLiteral("Erro na nuvem"), message);
    }
}

bool CloudController::_pause_sync_for_manual_change() { return _sync._pause_for_manual_change(); }

void CloudController::_resume_sync_service(bool was_running) { _sync._resume_sync_service(was_running); }

void CloudController::_manual_cloud_error(bool was_running, const QString& message) {
    _resume_sync_service(was_running);
    QMessageBox::critical(dialog_parent, QStringLiteral("Operação não concluída"), message);
}

// `was_running` is captured by both handlers, so whichever outcome arrives restores the state
// found at the start and a service that was already stopped is not started. `on_success` must not
// be empty: it is called here without the test that _cloud_task_finished makes.
bool CloudController::_run_manual_change(CloudTask task, SuccessHandler on_success, const QString& start_message) {
    const bool was_running = _pause_sync_for_manual_change();
    const bool started = _run_cloud_task(
        std::move(task),
        [this, was_running, on_success = std::move(on_success)](const QVariant& result) {
            // The page's handler finishes before the resume is requested, so the tree is already
            // up to date by then.
            on_success(result);
            _resume_sync_service(was_running);
        },
        [this, was_running](const QString& message) { _manual_cloud_error(was_running, message); },
        start_message);
    if (!started) _resume_sync_service(was_running);
    return started;
}

void CloudController::_show_status(const QString& text) { Q_EMIT status_changed(text); }

void CloudController::_hide_progress() { Q_EMIT progress_hidden(); }

}  // namespace pelk::gui
