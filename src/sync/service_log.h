#pragma once
// The logger of the automatic sync service and its watcher.
#include <spdlog/spdlog.h>

#include <memory>

namespace pelk {

inline std::shared_ptr<spdlog::logger> service_log() {
    if (auto logger = spdlog::get("sync.service")) return logger;
    return spdlog::default_logger();
}

}  // namespace pelk
