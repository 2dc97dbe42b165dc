/*
 * Keeps sync records, settings, activities, local exclusions and the transfer queue in one SQLite
 * file. The constructor prepares the file over a short-lived connection: WAL mode, tables, then
 * the added column. Operations later get a connection from _connection, either a fresh one or the
 * one kept for the calling thread, and work in a transaction that rolls back unless commit is
 * reached; writers also hold write_lock_. Failures to open become a DatabaseOpenError with a
 * reason, and a damaged file can be renamed out of the way together with its companions.
 */
#include "database.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <sqlite3.h>

#include <chrono>
#include <ctime>

#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/per_thread.h"
#include "core/sqlite.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace pelk {
namespace {


// Runs at every construction, so each statement must do nothing when its object is already there.
// For the same reason a column added here does not reach a table that exists; that takes a step in
// add_missing_columns as well.
constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS file_records (
    relative_path TEXT PRIMARY KEY,
    drive_file_id TEXT,
    is_folder INTEGER NOT NULL DEFAULT 0,
    local_size INTEGER,
    local_modified_ns INTEGER,
    local_md5 TEXT,
    remote_size INTEGER,
    remote_modified_time TEXT,
    remote_md5 TEXT,
    status TEXT NOT NULL,
    last_synced_at TEXT NOT NULL,
    local_identity TEXT
);
CREATE INDEX IF NOT EXISTS idx_file_records_drive_id ON file_records(drive_file_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS activities (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    kind TEXT NOT NULL,
    path TEXT NOT NULL,
    message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_activities_created ON activities(created_at DESC);
CREATE TABLE IF NOT EXISTS local_exclusions (
    relative_path TEXT PRIMARY KEY,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS transfer_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    direction TEXT NOT NULL CHECK (direction IN ('upload', 'download')),
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    total_bytes INTEGER NOT NULL DEFAULT 0,
    transferred_bytes INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    remote_file_id TEXT NOT NULL DEFAULT '',
    parent_id TEXT NOT NULL DEFAULT 'root',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_transfer_jobs_status ON transfer_jobs(status, id);
)SQL";

// The order is a contract: record_from_row reads these columns by position, and upsert_record
// binds its values in the same order. A new column goes at the end of all three.
constexpr const char* RECORD_COLUMNS =
    "relative_path, drive_file_id, is_folder, local_size, local_modified_ns, local_md5, "
    "remote_size, remote_modified_time, remote_md5, status, last_synced_at, local_identity";
// job_from_row reads these by position, so both must change together.
constexpr const char* JOB_COLUMNS =
    "id, direction, source, destination, display_name, status, total_bytes, transferred_bytes, "
    "attempts, error, remote_file_id, parent_id, created_at, updated_at";

// Rows at or below P: the path P itself, or a path in [P + "/", P + "0").
// '0' follows '/' in byte order, and TEXT compares byte by byte, so the
// range holds exactly the paths that begin with P + "/" and uses the key's
// index; no character of P has a special meaning.
constexpr const char* AT_OR_BELOW = "(relative_path = ?1 OR (relative_path >= ?2 AND relative_path < ?3))";

// For "docs" the bounds are "docs/" and "docs0". "docs/a.txt" lies between them, while "docs-old"
// sorts before the first and "docs2" after the second. The statement must use ?1 to ?3 for these
// and nothing else.
void bind_prefix(sqlite::Statement& st, std::string_view path) {
    const std::string p(path);
    st.bind(1, p).bind(2, p + "/").bind(3, p + "0");
}

// "/a/b/" becomes "a/b", and text made of slashes alone becomes empty.
std::string strip_slashes(std::string_view path) {
    const auto begin = path.find_first_not_of('/');
    if (begin == std::string_view::npos) return {};
    const auto end = path.find_last_not_of('/');
    return std::string(path.substr(begin, end - begin + 1));
}

// The first `max_chars` Unicode characters of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only bytes that start a character are counted, and the cut falls just before one, so no
        // character is split. "ação" cut to 2 stops at the lead byte of "ã", index 3, and gives
        // "aç", three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// Nullable columns go to optionals, so an unknown size stays distinct from a size of 0 and an
// absent hash from an empty one. Values are copied out, so the record outlives the statement's
// row.
FileRecord record_from_row(const sqlite::Statement& st) {
    FileRecord r;
    r.relative_path = st.text(0);
    r.drive_file_id = st.optional_text(1);
    r.is_folder = st.integer(2) != 0;
    r.local_size = st.optional_integer(3);
    r.local_modified_ns = st.optional_integer(4);
    r.local_md5 = st.optional_text(5);
    r.remote_size = st.optional_integer(6);
    r.remote_modified_time = st.optional_text(7);
    r.remote_md5 = st.optional_text(8);
    r.status = st.text(9);
    r.last_synced_at = st.text(10);
    r.local_identity = st.optional_text(11);
    return r;
}

TransferJob job_from_row(const sqlite::Statement& st) {
    TransferJob j;
    j.id = st.integer(0);
    j.direction = st.text(1);
    j.source = st.text(2);
    j.destination = st.text(3);
    j.display_name = st.text(4);
    j.status = st.text(5);
    j.total_bytes = st.integer(6);
    j.transferred_bytes = st.integer(7);
    j.attempts = static_cast<int>(st.integer(8));
    j.error = st.text(9);
    j.remote_file_id = st.text(10);
    j.parent_id = st.text(11);
    // An empty parent reads as "root", the same value enqueue_transfer stores for one.
    if (j.parent_id.empty()) j.parent_id = "root";
    j.created_at = st.text(12);
    j.updated_at = st.text(13);
    return j;
}

// Numbers are handed out once per process. A thread may still hold a slot of a destroyed Database,
// and a new Database at the same address must not find it, which keying by address would allow.
std::atomic<std::uint64_t> next_database_id{1};

// Databases written by earlier versions lack the columns added since; their
// rows read the new columns as empty.
bool has_column(sqlite::Connection& db, const char* table, std::string_view column) {
    auto st = db.prepare(std::string("PRAGMA table_info(") + table + ")");
    while (st.step())
        if (st.text(1) == column) return true;
    return false;
}

void add_missing_columns(sqlite::Connection& db) {
    // ADD COLUMN has no IF NOT EXISTS form in SQLite, and adding a column twice is an error, hence
    // the check first.
    if (has_column(db, "file_records", "local_identity")) return;
    try {
        db.exec("ALTER TABLE file_records ADD COLUMN local_identity TEXT");
    } catch (const sqlite::Error&) {
        // Another program opening the same file may have added it first.
        if (!has_column(db, "file_records", "local_identity")) throw;
    }
}

}  // namespace

// A thread's connection to one Database. The thread's table owns it; the
// Database keeps a weak reference so that it can close it when it goes away
// first.
struct Database::Slot {
    std::mutex mutex;
    // Reset by ~Database when the Database goes first; the emptied slot then stays in its thread's
    // table until that thread ends.
    std::unique_ptr<sqlite::Connection> connection;
};

namespace {
// The calling thread's slots, by Database ID (see PerThread: no thread_local
// object may have a destructor).
std::unordered_map<std::uint64_t, std::shared_ptr<void>>& thread_slots() {
    // Allocated and not deleted, so that threads ending late in the program still find a live key.
    // The values are shared_ptr<void> because Slot is private to Database; the pointer still
    // remembers how to delete a Slot.
    static auto* slots = new PerThread<std::unordered_map<std::uint64_t, std::shared_ptr<void>>>();
    return slots->get();
}

DatabaseProblem problem_of(int sqlite_code) {
    // Connection turns on extended result codes, which keep the primary code in the low byte.
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    switch (sqlite_code & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return DatabaseProblem::DAMAGED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return DatabaseProblem::LOCKED;
        default: return DatabaseProblem::OTHER;
    }
}

// The texts of a database that cannot be opened; the path goes between.
constexpr const char* MSG_OPEN_FAILED = "Não foi possível abrir o banco de dados ";
std::string reason_text(DatabaseProblem problem, const fs::path& path) {
    switch (problem) {
        case DatabaseProblem::DAMAGED:
            return "o arquivo está danificado ou não é um banco de dados do Pelk Drive. Ele não foi alterado.";
        case DatabaseProblem::LOCKED:
            return "ele está em uso por outro programa. Feche o outro programa e tente de novo.";
        case DatabaseProblem::FOLDER:
            return "a pasta " + path_utf8(path.parent_path()) + " não pôde ser criada.";
        case DatabaseProblem::OTHER: break;
    }
    return "o arquivo não pôde ser lido ou gravado. Verifique as permissões e o espaço em disco.";
}

}  // namespace

// The base class is built before problem_ and path_, so the message is made from the parameters,
// not from the members.
DatabaseOpenError::DatabaseOpenError(DatabaseProblem problem, const fs::path& path)
    : PelkError(MSG_OPEN_FAILED + path_utf8(path) + ": " + reason_text(problem, path)),
      problem_(problem),
      path_(path) {}

fs::path set_database_aside(const fs::path& path) {
    const std::tm tm = utc_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    const std::string stem = path_utf8(path.stem());
    // Never over an earlier set-aside copy.
    const fs::path aside = free_local_path(path.parent_path() / utf8_path(stem + ".damaged." + stamp + ".db"));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        get_logger("core.database")->error("O banco de dados danificado não pôde ser movido: {}", ec.message());
        throw PelkError("Não foi possível guardar o banco de dados danificado " + path_utf8(path) +
                        " com outro nome. Feche os programas que o usam e tente de novo.");
    }
    // The companions belong to the old file: a fresh database must not meet them.
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = path;
        // The suffix is added to the whole name, pelk_drive.db-wal, as SQLite does. The moved
        // companion gets it after the new name, so it still pairs with the file it belongs to.
        companion += suffix;
        if (!fs::exists(fs::symlink_status(companion, ec))) continue;
        fs::path moved = aside;
        moved += suffix;
        fs::rename(companion, moved, ec);
        // One that cannot be moved is deleted, because under its old name it would sit beside the
        // fresh database.
        if (ec) fs::remove(companion, ec);
    }
    get_logger("core.database")->warn("Banco de dados danificado guardado como {}", path_utf8(aside));
    return aside;
}

std::string database_set_aside_text(const fs::path& aside) {
    return "O banco de dados danificado foi guardado como " + path_utf8(aside.filename()) +
           " e um banco novo foi criado. A próxima sincronização lê de novo os arquivos do computador e do Google "
           "Drive; arquivos que diferirem entre os dois lados são mantidos como cópias de conflito.";
}

fs::path user_database_path() {
    try {
        return database_file();
    } catch (const fs::filesystem_error& e) {
        get_logger("core.database")->error("A pasta de dados não pôde ser criada: {}", e.what());
        // The exception's path is the folder that could not be made. The file name is added
        // because reason_text names the parent of the path it gets, which is then that folder.
        throw DatabaseOpenError(DatabaseProblem::FOLDER, e.path1() / "pelk_drive.db");
    }
}

// Does all the preparation up front, so an unusable file is reported here and not by some later
// operation. The ID is taken from the counter before anything can fail; a number lost that way
// does not matter.
Database::Database(fs::path path, ConnectionPolicy policy, int busy_timeout_ms)
    : path_(std::move(path)), policy_(policy), busy_timeout_ms_(busy_timeout_ms), id_(next_database_id++) {
    try {
        if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    } catch (const std::exception& e) {
        get_logger("core.database")->error("A pasta do banco de dados não pôde ser criada: {}", e.what());
        throw DatabaseOpenError(DatabaseProblem::FOLDER, path_);
    }
    try {
        // This connection closes at the end of the block. Threads open their own on first use.
        auto connection = _open();
        // WAL mode is recorded in the file itself, so later connections find it set. The
        // synchronous setting belongs to a connection, which is why _open sets that one each time.
        connection->exec("PRAGMA journal_mode=WAL");
        connection->exec(SCHEMA);
        // Must follow the schema: on a new file the table exists only from then on, already with
        // the column.
        add_missing_columns(*connection);
    } catch (const sqlite::Error& e) {
        get_logger("core.database")->error("O banco de dados {} não pôde ser aberto: {}", path_utf8(path_), e.what());
        // SQLite's code decides which reason the user reads, while its own text goes to the log
        // only.
        throw DatabaseOpenError(problem_of(e.code()), path_);
    } catch (const std::exception& e) {
        get_logger("core.database")->error("O banco de dados {} não pôde ser aberto: {}", path_utf8(path_), e.what());
        throw DatabaseOpenError(DatabaseProblem::OTHER, path_);
    }
}

Database::~Database() {
    std::lock_guard lock(slots_mutex_);
    // An expired entry belongs to a thread that has ended and taken its connection along. For the
    // others the connection is closed here, even though the owning thread's table still holds the
    // slot.
    for (auto& weak : slots_) {
        if (auto slot = weak.lock()) {
            std::lock_guard slot_lock(slot->mutex);
            slot->connection.reset();
        }
    }
    // Only the calling thread's table can be reached from here. Entries in other threads' tables
    // stay behind under an ID that no later Database gets.
    thread_slots().erase(id_);
}

std::unique_ptr<sqlite::Connection> Database::_open() const {
    auto connection = std::make_unique<sqlite::Connection>(path_, busy_timeout_ms_);
    // In WAL mode NORMAL syncs at checkpoints instead of at every commit: a
    // crash of the program loses nothing, a power cut may lose the last few
    // commits but never damages the file.
    connection->exec("PRAGMA synchronous=NORMAL");
    return connection;
}

// With PER_OPERATION the new connection is handed to the caller through `owned` and closes when
// the caller's scope ends. Otherwise `owned` stays null and the reference points into the thread's
// slot, so it must not be passed to another thread.
sqlite::Connection& Database::_connection(std::unique_ptr<sqlite::Connection>& owned) {
    if (policy_ == ConnectionPolicy::PER_OPERATION) {
        owned = _open();
        return *owned;
    }
    auto& mine = thread_slots();
    auto it = mine.find(id_);
    if (it != mine.end()) return *std::static_pointer_cast<Slot>(it->second)->connection;
    auto slot = std::make_shared<Slot>();
    // Opened before the slot is entered anywhere: if it throws, no slot without a connection is
    // left for the next call to find.
    slot->connection = _open();
    {
        // slots_ is shared by all threads and needs the lock; `mine` belongs to this thread alone
        // and does not.
        std::lock_guard lock(slots_mutex_);
        // Forget slots of threads that have ended.
        slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [](const auto& w) { return w.expired(); }),
                     slots_.end());
        slots_.push_back(slot);
    }
    // This is the owning reference. slots_ keeps a weak one, so the connection closes when the
    // thread ends.
    mine.emplace(id_, slot);
    return *slot->connection;
}

// Each operation: a connection, one transaction, the lock for writes.
#define PELK_WRITE                                      \
    std::lock_guard write_guard(write_lock_);           \
    std::unique_ptr<sqlite::Connection> owned_;         \
    sqlite::Connection& db = _connection(owned_);       \
    sqlite::Transaction tx(db, true)
// Readers skip write_lock_. The order of the declarations matters in both macros: locals are
// destroyed in reverse, so statements are finalized first, then the transaction rolls back if
// still open, and only then does an owned connection close.
#define PELK_READ                                       \
    std::unique_ptr<sqlite::Connection> owned_;         \
    sqlite::Connection& db = _connection(owned_);       \
    sqlite::Transaction tx(db, false)

// Replaces the whole row: an empty optional writes NULL over a value stored earlier. To change one
// field, read the record, alter it and pass all of it back.
void Database::upsert_record(const FileRecord& r) {
    PELK_WRITE;
    db.prepare(std::string("INSERT INTO file_records (") + RECORD_COLUMNS +
               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
               "ON CONFLICT(relative_path) DO UPDATE SET drive_file_id = excluded.drive_file_id, "
               "is_folder = excluded.is_folder, local_size = excluded.local_size, "
               "local_modified_ns = excluded.local_modified_ns, local_md5 = excluded.local_md5, "
               "remote_size = excluded.remote_size, remote_modified_time = excluded.remote_modified_time, "
               "remote_md5 = excluded.remote_md5, status = excluded.status, "
               "last_synced_at = excluded.last_synced_at, local_identity = excluded.local_identity")
        .bind_all(r.relative_path, r.drive_file_id, r.is_folder, r.local_size, r.local_modified_ns, r.local_md5,
                  r.remote_size, r.remote_modified_time, r.remote_md5, r.status, r.last_synced_at, r.local_identity)
        .run();
    tx.commit();
}

std::optional<FileRecord> Database::get_record(std::string_view relative_path) {
    PELK_READ;
    auto st = db.prepare(std::string("SELECT ") + RECORD_COLUMNS + " FROM file_records WHERE relative_path = ?1");
    st.bind(1, relative_path);
    std::optional<FileRecord> out;
    if (st.step()) out = record_from_row(st);
    tx.commit();
    return out;
}

std::map<std::string, FileRecord> Database::list_records() {
    PELK_READ;
    auto st = db.prepare(std::string("SELECT ") + RECORD_COLUMNS + " FROM file_records");
    std::map<std::string, FileRecord> out;
    while (st.step()) {
        FileRecord r = record_from_row(st);
        // The key is copied before the call, since r is moved in the same argument list and the
        // order in which arguments are evaluated is not fixed.
        std::string key = r.relative_path;
        out.emplace_hint(out.end(), std::move(key), std::move(r));
    }
    tx.commit();
    return out;
}

void Database::delete_record(std::string_view relative_path) {
    PELK_WRITE;
    db.prepare("DELETE FROM file_records WHERE relative_path = ?1").bind(1, relative_path).run();
    tx.commit();
}

void Database::delete_record_prefix(std::string_view relative_path) {
    PELK_WRITE;
    auto st = db.prepare(std::string("DELETE FROM file_records WHERE ") + AT_OR_BELOW);
    bind_prefix(st, relative_path);
    st.run();
    tx.commit();
}

// Moves a single row and leaves those below a folder alone. No row at old_path means no change; a
// row already at new_path breaks the key's constraint and the call throws.
void Database::rename_record(std::string_view old_path, std::string_view new_path) {
    PELK_WRITE;
    db.prepare("UPDATE file_records SET relative_path = ?2 WHERE relative_path = ?1")
        .bind_all(old_path, new_path)
        .run();
    tx.commit();
}

namespace {
// `paths` come shortest first. A folder moved into its own subtree ("y" to
// "y/y") must move its deepest paths first, or a path would be renamed onto
// one of its own descendants that has not moved yet.
void order_for_prefix_rename(std::vector<std::string>& paths, std::string_view old_path, std::string_view new_path) {
    // The character after the old path must be a slash: "y" to "y/y" counts, "y" to "yy" does not.
    // With rows "y" and "y/y", reversing moves "y/y" to "y/y/y" first, which frees "y/y" for "y".
    // In the opposite move, "y/y" to "y", shortest first is already right.
    const bool into_itself = new_path.size() > old_path.size() && new_path.substr(0, old_path.size()) == old_path &&
                             (old_path.empty() || new_path[old_path.size()] == '/');
    if (into_itself) std::reverse(paths.begin(), paths.end());
}
}  // namespace

void Database::rename_record_prefix(std::string_view old_path, std::string_view new_path) {
    PELK_WRITE;
    // The paths are collected before the first update, because changing the key while a SELECT
    // walks its index could skip rows or meet them twice.
    std::vector<std::string> paths;
    {
        auto st = db.prepare(std::string("SELECT relative_path FROM file_records WHERE ") + AT_OR_BELOW +
                             " ORDER BY length(relative_path), relative_path");
        bind_prefix(st, old_path);
        while (st.step()) paths.push_back(st.text(0));
    }
    order_for_prefix_rename(paths, old_path, new_path);
    auto update = db.prepare("UPDATE file_records SET relative_path = ?2 WHERE relative_path = ?1");
    // The part after the old prefix is kept. From "docs" to "work", "docs/a" leaves "/a" and
    // becomes "work/a", while "docs" itself leaves nothing and becomes "work".
    for (const auto& p : paths) {
        // A taken target raises the key's constraint: the whole rename rolls back.
        update.bind_all(p, std::string(new_path) + p.substr(old_path.size())).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        update.reset();
    }
    tx.commit();
}

void Database::add_local_exclusion(std::string_view relative_path) {
    const std::string path = strip_slashes(relative_path);
    // An empty path would stand for the root of the tree, so nothing is stored. This returns
    // before the lock and the connection are taken.
    if (path.empty()) return;
    PELK_WRITE;
    db.prepare("INSERT OR IGNORE INTO local_exclusions (relative_path) VALUES (?1)").bind(1, path).run();
    tx.commit();
}

void Database::remove_local_exclusion(std::string_view relative_path) {
    // Stripped as in add_local_exclusion, so "/docs/" finds the row stored as "docs". Exclusions
    // below the path go as well.
    const std::string path = strip_slashes(relative_path);
    PELK_WRITE;
    auto st = db.prepare(std::string("DELETE FROM local_exclusions WHERE ") + AT_OR_BELOW);
    bind_prefix(st, path);
    st.run();
    tx.commit();
}

// Unlike rename_record_prefix, this does not fail on a taken target: the two exclusions become
// one. The paths are not stripped here, so they have to come without outer slashes to match the
// stored rows.
void Database::rename_local_exclusion_prefix(std::string_view old_path, std::string_view new_path) {
    PELK_WRITE;
    std::vector<std::string> paths;
    {
        auto st = db.prepare(std::string("SELECT relative_path FROM local_exclusions WHERE ") + AT_OR_BELOW +
                             " ORDER BY length(relative_path), relative_path");
        bind_prefix(st, old_path);
        while (st.step()) paths.push_back(st.text(0));
    }
    order_for_prefix_rename(paths, old_path, new_path);
    auto remove = db.prepare("DELETE FROM local_exclusions WHERE relative_path = ?1");
    auto insert = db.prepare("INSERT OR IGNORE INTO local_exclusions (relative_path) VALUES (?1)");
    for (const auto& p : paths) {
        // The old row goes first and the insert ignores an existing one, so a path that is already
        // excluded simply stays excluded.
        remove.bind(1, p).run();
        remove.reset();
        insert.bind(1, std::string(new_path) + p.substr(old_path.size())).run();
        insert.reset();
    }
    tx.commit();
}

std::set<std::string> Database::list_local_exclusions() {
    PELK_READ;
    auto st = db.prepare("SELECT relative_path FROM local_exclusions");
    std::set<std::string> out;
    while (st.step()) out.insert(st.text(0));
    tx.commit();
    return out;
}

void Database::set_setting(std::string_view key, std::string_view value) {
    PELK_WRITE;
    db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
    tx.commit();
}

void Database::delete_setting(std::string_view key) {
    PELK_WRITE;
    db.prepare("DELETE FROM settings WHERE key = ?1").bind(1, key).run();
    tx.commit();
}

bool Database::has_records() {
    PELK_READ;
    auto st = db.prepare("SELECT 1 FROM file_records LIMIT 1");
    // One row is enough to answer. The commit below may run while this SELECT is still on its row,
    // since SQLite allows open reads at a commit.
    const bool any = st.step();
    tx.commit();
    return any;
}

// Saves the records and exclusions as one JSON setting, then empties both tables and removes
// forget_key. All of it is one transaction, so a failure leaves the old state in place. The two
// keys must differ, or the last delete would remove the copy just saved.
void Database::set_sync_state_aside(std::string_view aside_key, std::string_view header,
                                    std::string_view forget_key) {
    PELK_WRITE;
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    // An empty header is stored as JSON null.
    state["pair"] = nlohmann::ordered_json::parse(header.empty() ? std::string_view("null") : header, nullptr, false);
    auto& records = state["records"] = nlohmann::ordered_json::array();
    // The return type is spelled out because the two returns have different types. An empty
    // optional becomes null, so the copy keeps unknown values apart from 0 and "".
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (value) return *value;
        return nullptr;
    };
    {
        auto st = db.prepare(std::string("SELECT ") + RECORD_COLUMNS + " FROM file_records ORDER BY relative_path");
        while (st.step()) {
            const FileRecord r = record_from_row(st);
            records.push_back({{"relative_path", r.relative_path},
                               {"drive_file_id", optional(r.drive_file_id)},
                               {"is_folder", r.is_folder},
                               {"local_size", optional(r.local_size)},
                               {"local_modified_ns", optional(r.local_modified_ns)},
                               {"local_md5", optional(r.local_md5)},
                               {"remote_size", optional(r.remote_size)},
                               {"remote_modified_time", optional(r.remote_modified_time)},
                               {"remote_md5", optional(r.remote_md5)},
                               {"status", r.status},
                               {"last_synced_at", r.last_synced_at},
                               {"local_identity", optional(r.local_identity)}});
        }
    }
    // ordered_json keeps its members in a vector, so adding this one may move the earlier ones.
    // `records` must not be used from here on.
    auto& exclusions = state["local_exclusions"] = nlohmann::ordered_json::array();
    {
        auto st = db.prepare("SELECT relative_path FROM local_exclusions ORDER BY relative_path");
        while (st.step()) exclusions.push_back(st.text(0));
    }
    // An earlier copy under the same key is overwritten. dump() throws on text that is not valid
    // UTF-8, and at this point nothing has been deleted.
    db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(aside_key, state.dump())
        .run();
    db.prepare("DELETE FROM file_records").run();
    db.prepare("DELETE FROM local_exclusions").run();
    db.prepare("DELETE FROM settings WHERE key = ?1").bind(1, forget_key).run();
    tx.commit();
}

std::string Database::get_setting(std::string_view key, std::string_view default_value) {
    PELK_READ;
    auto st = db.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    // The default stands in only for a missing row; a setting stored as empty text comes back
    // empty.
    std::string out = st.step() ? st.text(0) : std::string(default_value);
    tx.commit();
    return out;
}

void Database::add_activity(ActivityKind kind, std::string_view path, std::string_view message) {
    add_activity(to_text(kind), path, message);
}

// Adds a row and trims the history in the same transaction. If the limit were 3 and the IDs 1 to
// 5, the subquery would skip 5, 4 and 3 and give 2, so 1 and 2 would go. With no more rows than
// the limit it gives NULL, the comparison is not true, and nothing is deleted.
void Database::add_activity(std::string_view kind, std::string_view path, std::string_view message) {
    PELK_WRITE;
    db.prepare("INSERT INTO activities (kind, path, message) VALUES (?1, ?2, ?3)").bind_all(kind, path, message).run();
    // Keep the newest rows only: everything at or below the ID that comes
    // right after the kept ones goes.
    db.prepare("DELETE FROM activities WHERE id <= "
               "(SELECT id FROM activities ORDER BY id DESC LIMIT 1 OFFSET ?1)")
        .bind(1, ACTIVITY_HISTORY_LIMIT)
        .run();
    tx.commit();
}

std::vector<ActivityRow> Database::list_activities(int limit) {
    PELK_READ;
    // Ordered by ID and not by created_at, whose one-second steps would leave rows of the same
    // second in no fixed order. SQLite takes a negative limit as no limit.
    auto st = db.prepare("SELECT id, created_at, kind, path, message FROM activities ORDER BY id DESC LIMIT ?1");
    st.bind(1, limit);
    std::vector<ActivityRow> out;
    while (st.step()) out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4)});
    tx.commit();
    return out;
}

// Stores the job as given, except that negative counts become 0, the error text is cut and an
// empty parent becomes "root". The job's own ID and times are ignored: the table assigns them.
std::int64_t Database::enqueue_transfer(const TransferJob& job) {
    PELK_WRITE;
    db.prepare("INSERT INTO transfer_jobs (direction, source, destination, display_name, status, total_bytes, "
               "transferred_bytes, attempts, error, remote_file_id, parent_id) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind_all(job.direction, job.source, job.destination, job.display_name, job.status,
                  std::max<std::int64_t>(job.total_bytes, 0), std::max<std::int64_t>(job.transferred_bytes, 0),
                  std::max(job.attempts, 0), cut_chars(job.error, TRANSFER_ERROR_MAX_CHARS), job.remote_file_id,
                  job.parent_id.empty() ? std::string("root") : job.parent_id)
        .run();
    // SQLite keeps this value per connection, and it changes with the next insert, so it is read
    // right after this one.
    const std::int64_t id = db.last_insert_rowid();
    tx.commit();
    return id;
}

std::optional<TransferJob> Database::get_transfer(std::int64_t id) {
    PELK_READ;
    auto st = db.prepare(std::string("SELECT ") + JOB_COLUMNS + " FROM transfer_jobs WHERE id = ?1");
    st.bind(1, id);
    std::optional<TransferJob> out;
    if (st.step()) out = job_from_row(st);
    tx.commit();
    return out;
}

std::vector<TransferJob> Database::list_transfers(int limit) {
    PELK_READ;
    auto st = db.prepare(std::string("SELECT ") + JOB_COLUMNS + " FROM transfer_jobs ORDER BY id DESC LIMIT ?1");
    st.bind(1, limit);
    std::vector<TransferJob> out;
    while (st.step()) out.push_back(job_from_row(st));
    tx.commit();
    return out;
}

// Takes the oldest pending job, marks it running and returns it as stored after the change. An
// attempt is counted at the claim, so a run that is cut short counts too. PELK_WRITE locks
// write_lock_ a second time on this thread, which requires a recursive mutex.
std::optional<TransferJob> Database::next_pending_transfer() {
    std::lock_guard claim_guard(write_lock_);  // covers the claim and the read that follows
    std::optional<std::int64_t> claimed;
    {
        PELK_WRITE;
        auto find = db.prepare("SELECT id FROM transfer_jobs WHERE status = 'pending' ORDER BY id LIMIT 1");
        // With an empty queue this leaves without a commit, and the rollback has nothing to undo.
        if (!find.step()) return std::nullopt;
        const std::int64_t id = find.integer(0);
        db.prepare("UPDATE transfer_jobs SET status = 'running', attempts = attempts + 1, "
                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?1 AND status = 'pending'")
            .bind(1, id)
            .run();
        // Another process may have claimed it between the two statements.
        if (db.changes() == 1) claimed = id;
        tx.commit();
    }
    if (!claimed) return std::nullopt;
    // Read after the block, so the claim is committed by then, while the outer guard still keeps
    // this object's other writers from changing the row.
    return get_transfer(*claimed);
}

void Database::update_transfer(std::int64_t id, const TransferUpdate& u) {
    // Column names are fixed texts; every value is a bound parameter.
    std::string sql = "UPDATE transfer_jobs SET updated_at = CURRENT_TIMESTAMP";
    // Parameter 1 is the ID, so fields count from 2. With only status and error set, the text gets
    // "status = ?2" and "error = ?3". With no field set, only updated_at changes.
    int n = 1;
    if (u.status) sql += ", status = ?" + std::to_string(++n);
    if (u.transferred_bytes) sql += ", transferred_bytes = ?" + std::to_string(++n);
    if (u.total_bytes) sql += ", total_bytes = ?" + std::to_string(++n);
    if (u.error) sql += ", error = ?" + std::to_string(++n);
    if (u.remote_file_id) sql += ", remote_file_id = ?" + std::to_string(++n);
    sql += " WHERE id = ?1";
    PELK_WRITE;
    auto st = db.prepare(sql);
    st.bind(1, id);
    // Counts again from the start. These tests must name the same fields in the same order as
    // those above, or a value would land in another column.
    n = 1;
    if (u.status) st.bind(++n, *u.status);
    if (u.transferred_bytes) st.bind(++n, *u.transferred_bytes);
    if (u.total_bytes) st.bind(++n, *u.total_bytes);
    if (u.error) st.bind(++n, cut_chars(*u.error, TRANSFER_ERROR_MAX_CHARS));
    if (u.remote_file_id) st.bind(++n, *u.remote_file_id);
    st.run();
    tx.commit();
}

// Acts only on pending or running jobs, so a job that finished in the meantime keeps its final
// status. Only the row changes here.
void Database::pause_transfer(std::int64_t id) {
    PELK_WRITE;
    db.prepare("UPDATE transfer_jobs SET status = 'paused', updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?1 AND status IN ('pending', 'running')")
        .bind(1, id)
        .run();
    tx.commit();
}

// Puts a paused or failed job back in the queue. The old error is cleared, but attempts and
// transferred_bytes keep their values, and the job returns to its place by ID, ahead of newer
// ones.
void Database::resume_transfer(std::int64_t id) {
    PELK_WRITE;
    db.prepare("UPDATE transfer_jobs SET status = 'pending', error = '', updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?1 AND status IN ('paused', 'failed')")
        .bind(1, id)
        .run();
    tx.commit();
}

// A failed or paused job can still be cancelled; a completed one stays completed, and repeating
// the call leaves updated_at as it was.
void Database::cancel_transfer(std::int64_t id) {
    PELK_WRITE;
    db.prepare("UPDATE transfer_jobs SET status = 'cancelled', updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?1 AND status NOT IN ('completed', 'cancelled')")
        .bind(1, id)
        .run();
    tx.commit();
}

// Failed and paused jobs are kept, since resume_transfer can still restart them. The return value
// is the number of rows deleted.
int Database::clear_finished_transfers() {
    PELK_WRITE;
    db.prepare("DELETE FROM transfer_jobs WHERE status IN ('completed', 'cancelled')").run();
    const int n = db.changes();
    tx.commit();
    return n;
}

// Puts jobs left as running back in the queue, because next_pending_transfer looks at pending ones
// only and would pass them over. The status alone cannot tell an interrupted job from one in
// progress, so this must run before any transfer is started.
int Database::recover_interrupted_transfers() {
    PELK_WRITE;
    db.prepare("UPDATE transfer_jobs SET status = 'pending', error = ?1, updated_at = CURRENT_TIMESTAMP "
               "WHERE status = 'running'")
        .bind(1, TRANSFER_INTERRUPTED_MESSAGE)
        .run();
    // Counts the rows of the UPDATE just run, so it has to be read before another change on this
    // connection.
    const int n = db.changes();
    tx.commit();
    return n;
}

#undef PELK_WRITE
#undef PELK_READ

}  // namespace pelk
