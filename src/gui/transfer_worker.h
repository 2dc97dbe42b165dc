#pragma once
// The run that drains the transfer queue. Not a moc class: its `signals`
// member is the WorkerSignals bundle (see worker.h).
#include <QMetaType>

#include <memory>
#include <vector>

#include "auth/installed_app_flow.h"
#include "core/config.h"
#include "gui/worker.h"
#include "models.h"

Q_DECLARE_METATYPE(std::vector<pelk::TransferJob>)

namespace pelk {
class Database;
}

namespace pelk::gui {

// Signs in (the saved authorisation; the browser when it cannot be used) and
// runs every pending job, taking jobs queued meanwhile too. `status` carries
// the queue's texts, `progress` the running job's name and bytes (the total
// at least 1), `finished` the processed jobs as std::vector<TransferJob>.
// A cancel of the task (quit) stops the running job at its next piece and
// leaves it pending with the interruption text for the next run.
class TransferWorker : public Worker {
public:
    TransferWorker(AppConfig config, std::shared_ptr<Database> database, BrowserOpener open_browser);

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    std::shared_ptr<Database> _database;
    BrowserOpener _open_browser;
};

}  // namespace pelk::gui
