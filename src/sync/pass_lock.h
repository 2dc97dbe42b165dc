#pragma once
// The right to run a pass, across every process of the user: an advisory
// lock on the database (a file beside it) and one on the sync root (a file in
// the root's own folder), held for the pass. The window, the automatic
// service and the command line all take them, always the database's first,
// so two programs never work on one folder or one database at once.
#include <atomic>

#include "core/cancel_token.h"
#include <filesystem>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/file_lock.h"
#include "sync/sync_engine.h"

namespace pelk {

inline constexpr const char* MSG_WAIT_AUTOMATIC = "Aguardando a sincronização automática terminar…";
inline constexpr const char* MSG_WAIT_MANUAL = "Aguardando a sincronização manual terminar…";

// Another program holds the pass lock and the caller chose not to wait.
class SyncBusyElsewhere : public PelkError {
public:
    using PelkError::PelkError;
};

class PassLock {
public:
    PassLock(PassOrigin origin, bool wait, const CancelToken& cancelled, StatusCallback status);

    // Each returns false when cancelled while waiting; with `wait` off, a
    // lock held elsewhere throws SyncBusyElsewhere naming its holder.
    bool lock_database(const std::filesystem::path& database_path);
    bool lock_root(const std::filesystem::path& root);
    // Lets go of the folder's lock and removes its file, and the program's
    // own folder there if nothing else is in it: for a folder that turned
    // out not to be the synced one, which keeps nothing of ours.
    void leave_root(const std::filesystem::path& root);

private:
    bool _take(FileLock& lock);

    PassOrigin origin_;
    bool wait_;
    const CancelToken& cancelled_;
    StatusCallback status_;
    bool announced_ = false;
    std::unique_ptr<FileLock> database_;
    std::unique_ptr<FileLock> root_;
};

// The lock files.
std::filesystem::path database_lock_file(const std::filesystem::path& database_path);
std::filesystem::path root_lock_file(const std::filesystem::path& root);

}  // namespace pelk
