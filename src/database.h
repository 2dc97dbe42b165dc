#pragma once
// The state database: one SQLite file with the last-synchronised state of
// every path, the local exclusions, named settings, the activity history and
// the persistent transfer queue.
//
// One object serves every thread of the process. Each operation runs in its
// own transaction; write operations hold the object's re-entrant lock for the
// whole transaction, reads take no lock and see the last committed state (WAL).
// Failures (a lock held longer than 30 s, a taken key, a damaged file) throw
// after the transaction was rolled back. Path prefixes are exact and
// case-sensitive; no character of a path is special.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "models.h"

namespace pelk {

// Why the state database could not be opened.
enum class DatabaseProblem {
    DAMAGED,  // not an SQLite database, or damaged inside: it may be set aside
    LOCKED,   // another program holds it
    FOLDER,   // its folder cannot be created
    OTHER,    // cannot be read or written (permissions, disk)
};

// The failure to open the state database, with a Portuguese message that
// names the file and says what the user can do; the file is left untouched.
// SQLite's own (English) text goes to the log only.
class DatabaseOpenError : public PelkError {
public:
    DatabaseOpenError(DatabaseProblem problem, const std::filesystem::path& path);
    DatabaseProblem problem() const noexcept { return problem_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    DatabaseProblem problem_;
    std::filesystem::path path_;
};

// Sets a damaged database aside so that a fresh one can start: renames it,
// with its "-wal" and "-shm" companions, to "pelk_drive.damaged.{stamp}.db"
// in its folder and returns that path. Nothing is deleted. Throws PelkError
// when the file cannot be moved.
std::filesystem::path set_database_aside(const std::filesystem::path& path);

// What the user is told after set_database_aside: where the old file went and
// that the next pass reads both sides again, keeping differences as conflict copies.
std::string database_set_aside_text(const std::filesystem::path& aside);

// The user's state database (pelk_drive.db in the data folder), its folder
// created first. Throws DatabaseOpenError.
std::filesystem::path user_database_path();

namespace sqlite {
class Connection;
}

// One row of the activity history.
struct ActivityRow {
    std::int64_t id = 0;
    std::string created_at;  // SQLite CURRENT_TIMESTAMP form, UTC
    std::string kind;        // an ActivityKind text
    std::string path;
    std::string message;
};

// The fields update_transfer may set; an empty optional leaves the column alone.
struct TransferUpdate {
    std::optional<std::string> status = std::nullopt;
    std::optional<std::int64_t> transferred_bytes = std::nullopt;
    std::optional<std::int64_t> total_bytes = std::nullopt;
    std::optional<std::string> error = std::nullopt;  // cut to 4000 characters
    std::optional<std::string> remote_file_id = std::nullopt;
};

inline constexpr int ACTIVITY_HISTORY_LIMIT = 2000;
inline constexpr std::size_t TRANSFER_ERROR_MAX_CHARS = 4000;
inline constexpr const char* TRANSFER_INTERRUPTED_MESSAGE = "Transferência interrompida; pronta para continuar.";

class Database {
public:
    // How operations reach the file. PER_THREAD keeps one connection per
    // thread for the object's life (the default: opening a connection costs
    // more than the work of most operations); PER_OPERATION opens and closes
    // one around every operation. Either way each operation is one transaction.
    enum class ConnectionPolicy { PER_THREAD, PER_OPERATION };

    // Creates the folder when missing and applies the schema (WAL mode).
    // Throws DatabaseOpenError when the folder cannot be created or the file
    // cannot be opened, is held by another program or is not an SQLite
    // database; the file is then left as it was. Another program's write is
    // waited for up to `busy_timeout_ms` before an operation fails.
    static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 30000;
    explicit Database(std::filesystem::path path, ConnectionPolicy policy = ConnectionPolicy::PER_THREAD,
                      int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // --- file_records
    void upsert_record(const FileRecord& record);
    std::optional<FileRecord> get_record(std::string_view relative_path);
    std::map<std::string, FileRecord> list_records();
    void delete_record(std::string_view relative_path);
    // The path itself and every path below it.
    void delete_record_prefix(std::string_view relative_path);
    // Throws, changing nothing, when the new path is taken by another row.
    void rename_record(std::string_view old_path, std::string_view new_path);
    // The path and everything below it, shortest first; all or nothing.
    void rename_record_prefix(std::string_view old_path, std::string_view new_path);

    // --- local_exclusions ("/" removed from both ends on add and remove)
    void add_local_exclusion(std::string_view relative_path);
    void remove_local_exclusion(std::string_view relative_path);
    void rename_local_exclusion_prefix(std::string_view old_path, std::string_view new_path);
    std::set<std::string> list_local_exclusions();

    // --- settings
    void set_setting(std::string_view key, std::string_view value);
    std::string get_setting(std::string_view key, std::string_view default_value = "");
    void delete_setting(std::string_view key);

    // True when at least one path has a record.
    bool has_records();
    // In one transaction: stores every record and local exclusion as one JSON
    // object under the settings key `aside_key` (with `header` beside them),
    // then empties both tables and deletes the settings `forget_key`. The
    // state of a pair of folders is kept this way when the user moves the
    // sync to another pair, instead of being lost or read as deletions.
    void set_sync_state_aside(std::string_view aside_key, std::string_view header, std::string_view forget_key);

    // --- activities (the newest 2000 rows are kept)
    void add_activity(ActivityKind kind, std::string_view path, std::string_view message);
    void add_activity(std::string_view kind, std::string_view path, std::string_view message);
    std::vector<ActivityRow> list_activities(int limit = 200);  // highest ID first

    // --- transfer_jobs
    std::int64_t enqueue_transfer(const TransferJob& job);
    std::optional<TransferJob> get_transfer(std::int64_t id);
    std::vector<TransferJob> list_transfers(int limit = 500);  // highest ID first
    // Claims the oldest pending job: running, attempts + 1; returns it as stored.
    std::optional<TransferJob> next_pending_transfer();
    void update_transfer(std::int64_t id, const TransferUpdate& update);
    void pause_transfer(std::int64_t id);   // pending/running → paused
    void resume_transfer(std::int64_t id);  // paused/failed → pending, error cleared
    void cancel_transfer(std::int64_t id);  // anything but completed/cancelled → cancelled
    int clear_finished_transfers();         // deletes completed and cancelled jobs
    int recover_interrupted_transfers();    // running → pending with the interruption text

private:
    struct Slot;
    // The connection this operation uses: the thread's own, or a fresh one
    // (held by `owned`) under PER_OPERATION.
    sqlite::Connection& _connection(std::unique_ptr<sqlite::Connection>& owned);
    std::unique_ptr<sqlite::Connection> _open() const;

    std::filesystem::path path_;
    ConnectionPolicy policy_;
    int busy_timeout_ms_;
    std::uint64_t id_;
    std::recursive_mutex write_lock_;
    std::mutex slots_mutex_;
    std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace pelk
