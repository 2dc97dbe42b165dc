#pragma once
// One running copy per user: a FileLock on the lock file, taken without
// waiting. The system drops the lock when the process ends in any way, so a
// file left behind by a crashed run never blocks the next start. The file
// holds the PID of the holder, readable while the lock is held, for people
// reading it.
#include <filesystem>

#include "core/file_lock.h"

namespace pelk {

class SingleInstance {
public:
    explicit SingleInstance(std::filesystem::path path);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now holds the lock, false when another process
    // holds it. Throws std::filesystem::filesystem_error (the system's error)
    // when the folder cannot be created or the file cannot be opened.
    bool acquire();
    // Gives the lock up and closes the file; does nothing when not held.
    void release();
    bool held() const { return lock_.held(); }
    const std::filesystem::path& path() const { return lock_.path(); }

private:
    FileLock lock_;
};

}  // namespace pelk
