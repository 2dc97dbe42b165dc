#pragma once
// The logger of the automatic sync service and its watcher.
#include "core/logging.h"

namespace pelk {

inline std::shared_ptr<spdlog::logger> service_log() { return get_logger("sync.service"); }

}  // namespace pelk
