#pragma once
// The worker of one cloud task. Not a moc class: its `signals` member is the
// WorkerSignals bundle (see worker.h).
#include "auth/installed_app_flow.h"
#include "core/config.h"
#include "gui/worker.h"

#include <functional>

namespace pelk {
class CloudManager;
class GoogleDriveClient;
}  // namespace pelk

namespace pelk::gui {

// A Drive operation run off the window's thread. It receives the task's
// signed-in client and a manager reporting through the worker's signals, and
// returns its result (entries, a link, a count…) in a QVariant.
using CloudTask = std::function<QVariant(GoogleDriveClient&, CloudManager&)>;

// Signs in (the saved authorisation; the browser when it cannot be used),
// builds a CloudManager whose status and progress are the worker's signals,
// runs the task and emits its result as `finished`.
class CloudTaskWorker : public Worker {
public:
    CloudTaskWorker(AppConfig config, CloudTask task, BrowserOpener open_browser);

protected:
    QVariant _execute() override;

private:
    AppConfig _config;
    CloudTask _task;
    BrowserOpener _open_browser;
};

}  // namespace pelk::gui
