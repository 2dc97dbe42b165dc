/*
 * Runs one caller-supplied cloud task on a worker: `_execute` connects the Drive client first,
 * then lends it and a locally built manager to the task, so neither may be kept after the task
 * returns.
 */
#include "gui/cloud_worker.h"

#include "cloud/cloud_manager.h"
#include "drive/google_drive_client.h"
#include "gui/dashboard_workers.h"

namespace pelk::gui {

CloudTaskWorker::CloudTaskWorker(AppConfig config, CloudTask task, BrowserOpener open_browser)
    : Worker(QStringLiteral("Falha na operação da nuvem")),
      _config(std::move(config)),
      _task(std::move(task)),
      _open_browser(std::move(open_browser)) {}

QVariant CloudTaskWorker::_execute() {
    auto drive = connect_task_drive(_config, _open_browser, cancel_token(), _status_callback());
    CloudManager manager(*drive, _status_callback(), _progress_callback());
    return _task(*drive, manager);
}

}  // namespace pelk::gui
