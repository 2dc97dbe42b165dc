#pragma once
// State and helpers shared by the two halves of SyncEngine (the pass and the
// actions of reconciliation). Not for use outside src/sync.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "database.h"
#include "sync/remote_tree_cache.h"
#include "sync/ignore_matcher.h"
#include "sync/sync_engine.h"
#include "sync/transfer_pool.h"

namespace pelk::sync_detail {

namespace fs = std::filesystem;

// Paths are "/"-separated texts; a prefix holds its own path and everything below it.
inline bool at_or_below(const std::string& path, const std::string& prefix) {
    return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                              path[prefix.size()] == '/');
}

inline bool below_any(const std::string& path, const std::set<std::string>& prefixes) {
    // Walk up the path's own ancestors instead of every prefix.
    if (prefixes.empty()) return false;
    std::string p = path;
    for (;;) {
        if (prefixes.count(p)) return true;
        auto slash = p.rfind('/');
        if (slash == std::string::npos) return false;
        p.resize(slash);
    }
}

// The keys of a path-keyed map at or below `prefix`. Keys below a prefix are
// not contiguous in code-point order ("A b" sorts between "A" and "A/x"), so
// the walk covers every key that begins with the prefix and keeps those at
// or below it.
template <typename Map>
std::vector<typename Map::iterator> entries_at_or_below(Map& map, const std::string& prefix) {
    std::vector<typename Map::iterator> out;
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (at_or_below(it->first, prefix)) out.push_back(it);
    return out;
}

inline std::size_t depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

inline std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The same as parent_of and last_component, as views into `path`.
inline std::string_view parent_view(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

inline std::string_view last_view(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

inline std::string local_stamp(const char* format) {
    std::time_t t = std::time(nullptr);
    const std::tm tm = local_time(t);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

struct FileState {
    bool exists = false;
    bool is_folder = false;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
};

// Read the way the scanner reads, so the two can be compared.
inline FileState stat_path(const fs::path& path) {
    FileState s;
#ifdef _WIN32
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return s;
    s.is_folder = fs::is_directory(status);
    s.size = s.is_folder ? 0 : static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec) return s;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return s;
    s.modified_ns = file_time_ns(written);
    s.exists = true;
#else
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.is_folder = S_ISDIR(st.st_mode);
    s.size = s.is_folder ? 0 : static_cast<std::int64_t>(st.st_size);
    s.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return s;
}

// Below the program's own folder of the root: downloads in progress.
inline constexpr const char* STAGING_FOLDER = "transferencias";
// Where a folder waits between the two renames of a move into itself or a
// change of letter case; a note beside it names its destination.
inline constexpr const char* HOP_FOLDER = "renomeando";
inline constexpr const char* HOP_NOTE = ".destino";
// How close to the moment a file was read its time stamp may lie for size
// and time to prove nothing about a later change: 2 s, the coarsest common
// time stamp (FAT).
inline constexpr std::int64_t RACY_TIME_WINDOW_NS = 2'000'000'000;

inline std::int64_t system_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What settling one path wrote besides the disk, Drive and its records: its
// counts, its activities and the steps that change the pass's maps. Paths
// whose transfers run on the pool finish out of order; their journals are
// committed in the order of the paths, so the activity history and the
// counts come out as a serial pass writes them.
struct PathJournal {
    explicit PathJournal(std::string p) : path(std::move(p)) {}
    std::string path;
    SyncResult counts;
    std::vector<std::tuple<ActivityKind, std::string, std::string>> activities;
    std::vector<std::function<void()>> commits;  // run on the pass's thread
    bool cancelled = false;                       // a transfer stopped at a piece
    std::atomic<bool> pending{false};             // a transfer of the path is queued or running
};

// Where the actions of the running thread write: the path's journal, and the
// Drive client to use (a worker's own, or none for the engine's).
struct ActionContext {
    PathJournal* journal = nullptr;
    DriveGateway* drive = nullptr;
    // Transfers asked for here run at once: on a worker, or in a step that
    // needs its transfer done before it goes on.
    bool transfers_here = false;
};

inline thread_local ActionContext* current_action = nullptr;

// Sets the thread's action context for its lifetime.
class ActionScope {
public:
    explicit ActionScope(ActionContext& context) : saved_(std::exchange(current_action, &context)) {}
    ~ActionScope() { current_action = saved_; }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

private:
    ActionContext* saved_;
};


}  // namespace pelk::sync_detail

namespace pelk {

// The program's own folder (local trash, root marker, pass lock) stays out of
// every pass even when the user's patterns no longer name it.
inline AppConfig with_own_folder_ignored(AppConfig config) {
    const std::string own(PELK_FOLDER);
    if (std::find(config.ignore_patterns.begin(), config.ignore_patterns.end(), own) == config.ignore_patterns.end())
        config.ignore_patterns.push_back(own);
    return config;
}

using sync_detail::ActionContext;
using sync_detail::ActionScope;
using sync_detail::PathJournal;
using sync_detail::current_action;

struct SyncEngine::Impl {
    Impl(const AppConfig& c, Database& d, DriveGateway& g, StatusCallback s, SyncProgressCallback p, PassOrigin o,
         CancelTokenPtr token)
        : config(with_own_folder_ignored(c)), database(d), drive(g), status(std::move(s)), progress(std::move(p)),
          origin(o), matcher(config.ignore_patterns), log(get_logger("sync.engine")), given_token(token != nullptr),
          cancel_token(token ? std::move(token) : make_cancel_token()) {
        if (!status) status = [](const std::string&) {};
        if (!progress) progress = [](const std::string&, std::int64_t, std::int64_t) {};
        // Transfer workers report too; the callers' callbacks never run two at once.
        status = [inner = std::move(status), m = callback_mutex](const std::string& text) {
            std::lock_guard lock(*m);
            inner(text);
        };
        progress = [inner = std::move(progress), m = callback_mutex](const std::string& p, std::int64_t d,
                                                                      std::int64_t t) {
            std::lock_guard lock(*m);
            inner(p, d, t);
        };
        // Beside the database, so every engine of it (one per pass) and every
        // program on it share what the last pass saw.
        const auto& db = d.path();
        if (!db.empty() && db != ":memory:") tree_cache = RemoteTreeCache::for_file(remote_tree_cache_path(db));
    }

    std::shared_ptr<std::mutex> callback_mutex = std::make_shared<std::mutex>();
    AppConfig config;
    Database& database;
    DriveGateway& drive;
    StatusCallback status;
    SyncProgressCallback progress;
    PassOrigin origin;
    IgnoreMatcher matcher;
    std::shared_ptr<spdlog::logger> log;

    std::mutex pass_lock;
    // The token of the current pass. One given at construction serves every
    // pass of the engine; the engine's own is replaced once a pass has seen
    // it cancelled, so a cancel never reaches past the pass it stopped.
    const bool given_token;
    mutable std::mutex token_mutex;
    CancelTokenPtr cancel_token;
    bool cancel_seen = false;  // the token was cancelled while the last pass ran
    bool wait_elsewhere = true;  // wait for another program's pass instead of failing
    bool accept_pair = false;    // the next pass may set a changed pair's records aside
    std::optional<bool> folds_case_setting;  // none: probe the local root on every pass
    bool folds_case = false;                 // of the running pass
    mutable std::mutex root_id_mutex;
    std::string root_id;
    // The Drive tree kept between passes; none: every pass walks the whole tree.
    std::shared_ptr<RemoteTreeCache> tree_cache;

    // State of the running pass.
    std::filesystem::path local_root;
    std::set<std::string> moved_aside;  // folders moved or renamed away locally this pass
    std::set<std::string> gone_remote;  // folders trashed on Drive this pass
    std::set<std::string> unreadable;   // local folders the scan could not list, and left_alone
    std::set<std::string> left_alone;   // local items neither file nor folder (links, FIFOs, …)
    std::set<std::string> held;         // both ends of a Drive rename that could not be applied
    std::int64_t scan_started_ns = 0;   // when the last scan of the local tree began
    bool hold_deletes = false;          // the local folder came up empty: nothing is trashed on Drive
    std::unordered_set<std::string> local_names;  // paths whose names the local file system already holds
    std::atomic<std::uint64_t> staged_count{0};  // names of downloads in progress

    // Transfers at once (`max_workers`); more than one needs the factory.
    DriveFactory drive_factory;
    TransferPool* pool = nullptr;  // while the per-path loop runs with workers
    std::mutex failure_mutex;
    std::exception_ptr worker_failure;  // what no handler of a path takes (it ends the pass)

    // The Drive client of the running thread.
    DriveGateway& gateway() const {
        return current_action && current_action->drive ? *current_action->drive : drive;
    }
    // Writes an activity of the path being settled, in its turn.
    void note(ActivityKind kind, const std::string& path, const std::string& message) {
        if (current_action && current_action->journal)
            current_action->journal->activities.emplace_back(kind, path, message);
        else
            database.add_activity(kind, path, message);
    }
    // A change to the pass's maps: at once on the pass's thread, from a worker
    // in the path's turn (only the pass's thread touches the maps).
    void after_path(std::function<void()> step) {
        if (current_action && current_action->journal && current_action->drive)
            current_action->journal->commits.push_back(std::move(step));
        else
            step();
    }
    // The rest of an action from its transfer on: on a worker when the pass
    // has them (the action returns at once), otherwise here and now.
    void transfer(std::function<void()> work);
    // A path whose settling failed: logged, counted and kept as an activity.
    void path_failed(PathJournal& journal, const std::exception& e);

    // A rename that cannot be applied in this pass: the old path's error, and
    // both paths wait for a later pass so that nothing is sent or trashed twice.
    void hold_rename(const std::string& old_path, const std::string& new_path, const std::string& message,
                     SyncResult& result) {
        database.add_activity(ActivityKind::ERROR, old_path, message);
        ++result.errors;
        held.insert(old_path);
        held.insert(new_path);
    }

    CancelTokenPtr token() const {
        std::lock_guard lock(token_mutex);
        return cancel_token;
    }
    bool cancelled() const { return token()->cancelled(); }

    // The progress of one transfer: a cancel ends the transfer at its next
    // piece by throwing from here (the gateway lets the exception through).
    // With several transfers at once the caller hears of one of them, the
    // oldest still running, so a progress bar follows one file to its end
    // instead of jumping between files. The transfer counts as running while
    // a copy of the callback lives.
    ProgressCallback transfer_progress(const std::string& path) const {
        struct Running {
            const Impl& s;
            std::uint64_t id;
            explicit Running(const Impl& impl) : s(impl) {
                std::lock_guard lock(s.shown_mutex);
                id = s.next_transfer++;
                s.running_transfers.push_back(id);
            }
            ~Running() {
                std::lock_guard lock(s.shown_mutex);
                auto& r = s.running_transfers;
                r.erase(std::find(r.begin(), r.end(), id));
            }
        };
        auto running = std::make_shared<Running>(*this);
        return [this, path, token = token(), running](std::int64_t done, std::int64_t total) {
            if (done < total) token->throw_if_cancelled();
            std::lock_guard lock(shown_mutex);
            if (running_transfers.front() == running->id) progress(path, done, total);
        };
    }
    mutable std::mutex shown_mutex;
    mutable std::deque<std::uint64_t> running_transfers;  // in the order they began
    mutable std::uint64_t next_transfer = 0;
};

}  // namespace pelk
