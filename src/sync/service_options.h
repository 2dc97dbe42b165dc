#pragma once
// What the automatic service learns from the stored state of the sync, for
// the window and the command line alike.
#include <memory>

#include "core/config.h"
#include "database.h"
#include "sync/sync_service.h"

namespace pelk {

// `root_has_records` and `already_synced` reading `database` (kept alive by
// them) for the configured root and ignore patterns.
SyncService::StoredState stored_state_for(std::shared_ptr<Database> database, const AppConfig& config);

}  // namespace pelk
