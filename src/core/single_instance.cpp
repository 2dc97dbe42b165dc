#include "core/single_instance.h"

#include <string>

namespace fs = std::filesystem;

namespace pelk {

SingleInstance::SingleInstance(fs::path path) : lock_(std::move(path)) {}

bool SingleInstance::acquire() {
    if (lock_.held()) return true;
    // A folder that cannot be made is the system's error, shown as such at start.
    if (path().has_parent_path()) fs::create_directories(path().parent_path());
    try {
        return lock_.try_lock(std::to_string(process_id()));
    } catch (const LockFileError& e) {
        throw fs::filesystem_error("cannot open lock file", path(), e.code());
    }
}

void SingleInstance::release() { lock_.unlock(); }

}  // namespace pelk
