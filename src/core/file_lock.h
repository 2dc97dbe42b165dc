#pragma once
// An advisory lock on a file, shared by every process of the user (flock on
// Linux, a byte-range lock on Windows). The holder writes a short text of its
// own into the file (who it is), which a process that finds the lock taken
// can read to say who holds it. The system drops the lock when the holding
// process ends in any way; a file left behind never blocks anyone.
//
// Two FileLock objects of one process on the same file also exclude each
// other.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.h"

namespace pelk {

// The lock file could not be created or opened: the Portuguese message, and
// the system's error for the log.
class LockFileError : public PelkError {
public:
    LockFileError(const std::filesystem::path& path, std::error_code code);
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

class FileLock {
public:
    explicit FileLock(std::filesystem::path path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting and, on success, replaces the file's
    // text with `holder`. Returns false when someone else holds it. Throws
    // LockFileError when the file cannot be created or opened.
    bool try_lock(const std::string& holder);
    // Gives the lock up; does nothing when not held.
    void unlock();
    bool held() const;
    // The text the current (or last) holder wrote; empty when none.
    std::string holder_text() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The running program's file name, without folder ("pelkdrive-cli").
std::string program_name();
// The running process's ID.
long process_id();

}  // namespace pelk
