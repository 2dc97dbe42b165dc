#pragma once
// One running copy per user: an exclusive, non-blocking lock on the lock
// file (flock on Linux; on Windows a byte-range lock on a byte far past the
// end, so the PID stays readable). The system
// drops the lock when the process ends in any way, so a file left behind by
// a crashed run never blocks the next start. The file holds the PID of the
// holder, for people reading it.
#include <filesystem>

namespace pelk {

class SingleInstance {
public:
    explicit SingleInstance(std::filesystem::path path);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now holds the lock, false when another process
    // holds it. Throws std::filesystem::filesystem_error (the system's error)
    // when the folder cannot be created or the file cannot be opened.
    bool acquire();
    // Gives the lock up and closes the file; does nothing when not held.
    void release();
    bool held() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace pelk
