#pragma once
// State and helpers shared by the two halves of SyncEngine (the pass and the
// actions of reconciliation). Not for use outside src/sync.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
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

struct SyncEngine::Impl {
    Impl(const AppConfig& c, Database& d, DriveGateway& g, StatusCallback s, SyncProgressCallback p, PassOrigin o,
         CancelTokenPtr token)
        : config(with_own_folder_ignored(c)), database(d), drive(g), status(std::move(s)), progress(std::move(p)),
          origin(o), matcher(config.ignore_patterns), log(get_logger("sync.engine")), given_token(token != nullptr),
          cancel_token(token ? std::move(token) : make_cancel_token()) {
        if (!status) status = [](const std::string&) {};
        if (!progress) progress = [](const std::string&, std::int64_t, std::int64_t) {};
        // Beside the database, so every engine of it (one per pass) and every
        // program on it share what the last pass saw.
        const auto& db = d.path();
        if (!db.empty() && db != ":memory:") tree_cache = RemoteTreeCache::for_file(remote_tree_cache_path(db));
    }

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
    bool hold_deletes = false;          // the local folder came up empty: nothing is trashed on Drive
    std::set<std::string> local_names;  // paths whose names the local file system already holds
    std::uint64_t staged_count = 0;     // names of downloads in progress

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
    ProgressCallback transfer_progress(const std::string& path) const {
        return [this, path, token = token()](std::int64_t done, std::int64_t total) {
            if (done < total) token->throw_if_cancelled();
            progress(path, done, total);
        };
    }
};

}  // namespace pelk
