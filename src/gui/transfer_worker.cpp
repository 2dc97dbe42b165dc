/*
 * Runs the transfer queue as one worker task: it connects to Drive first, then hands the queue its
 * callbacks and returns the processed jobs as the task's result. The queue's progress callback
 * serves two ends, reporting bytes and stopping the run by an exception once the token is
 * cancelled.
 */
#include "gui/transfer_worker.h"

#include <algorithm>

#include "core/cancel_token.h"
#include "database.h"
#include "drive/google_drive_client.h"
#include "gui/dashboard_workers.h"
#include "transfers/transfer_queue.h"

namespace pelk::gui {

TransferWorker::TransferWorker(AppConfig config, std::shared_ptr<Database> database, BrowserOpener open_browser)
    : Worker(QStringLiteral("Falha ao processar fila de transferências")),
      _config(std::move(config)),
      _database(std::move(database)),
      _open_browser(std::move(open_browser)) {}

QVariant TransferWorker::_execute() {
    auto drive = connect_task_drive(_config, _open_browser, cancel_token(), _status_callback());
    auto report = _progress_callback();
    const CancelTokenPtr token = cancel_token();
    TransferQueue queue(*_database, *drive, _status_callback(), [report, token](const TransferJob& job) {
        // Thrown between pieces: the queue puts the job back as interrupted.
        if (token->cancelled()) throw OperationCancelled();
        // An empty file has a total of 0, which goes out as 1 so that receivers can divide by it.
        report(job.display_name, job.transferred_bytes, std::max<std::int64_t>(job.total_bytes, 1));
    });
    return QVariant::fromValue(queue.process_all());
}

}  // namespace pelk::gui
