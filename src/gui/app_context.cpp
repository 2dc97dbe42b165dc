#include "gui/app_context.h"

#include "database.h"

namespace pelk::gui {

AppContext::AppContext(std::shared_ptr<AppConfig> loaded, std::shared_ptr<Database> opened, QObject* parent)
    : QObject(parent),
      config(std::move(loaded)),
      database(std::move(opened)),
      account(config, workers),
      sync(config, database, workers, account) {}

AppContext::~AppContext() {
    // Tasks first: a sign-in on a worker may still call back into the
    // account controller until its thread has ended.
    sync.shut_down();
    workers.cancel_all();
    workers.wait_all(QDeadlineTimer(QDeadlineTimer::Forever));
}

}  // namespace pelk::gui
