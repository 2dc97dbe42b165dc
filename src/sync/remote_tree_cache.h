#pragma once
// The Drive tree of the synced folder as the last pass saw it, kept between
// passes (in memory, and in a file of its own beside the state database) with
// the page token of the changes feed. A pass then asks Drive only what
// changed since, instead of listing every folder again.
//
// Any doubt falls back to the full walk: no tree kept, a token Drive
// refuses, a change the tree cannot place, a change of the synced folder
// itself or of its shared drive, another folder or configuration, names that
// collide in a folder the changes touched, and once an hour in any case.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "drive/drive_gateway.h"
#include "models.h"

namespace pelk {

struct AppConfig;

// The cache file beside a state database.
std::filesystem::path remote_tree_cache_path(const std::filesystem::path& database_path);

// What the configuration says about the Drive side; a tree kept under
// another key is not used.
std::string remote_tree_key(const AppConfig& config, const std::string& root_id);

class RemoteTreeCache {
public:
    // Seconds since the epoch; replaceable in tests.
    using Clock = std::function<std::int64_t()>;
    // A full walk at least this often, even when the feed says nothing changed:
    // a change the feed never told (or a fault of this cache) lasts an hour
    // at most, at the cost of one full walk per hour against ~120 cheap passes.
    static constexpr std::int64_t FULL_WALK_INTERVAL_SECONDS = 3600;

    explicit RemoteTreeCache(std::filesystem::path file, Clock clock = nullptr);
    ~RemoteTreeCache();

    // The one instance of a file in this process, so that engines built one
    // per pass share the tree in memory.
    static std::shared_ptr<RemoteTreeCache> for_file(const std::filesystem::path& file);

    // The snapshot of `root_id` (map as DriveGateway::snapshot), through the
    // changes feed when the kept tree allows it. Not for two threads at once
    // on one file: the passes of one database take turns.
    std::map<std::string, RemoteEntry> snapshot(DriveGateway& drive, const std::string& root_id,
                                                const std::string& key);

    // How the last snapshot was taken: "" through the feed, otherwise why a full walk.
    const std::string& last_full_walk_reason() const { return last_reason_; }
    bool last_was_incremental() const { return last_reason_.empty(); }

    // Forgets the tree (memory and file): the next snapshot is a full walk.
    void forget();

    struct Tree;

private:
    std::map<std::string, RemoteEntry> _full_walk(DriveGateway& drive, const std::string& root_id,
                                                  const std::string& key, const std::string& reason);
    // Empty optional: the tree cannot answer; last_reason_ says why.
    bool _apply_changes(DriveGateway& drive, const ChangesSince& since);
    std::map<std::string, RemoteEntry> _derive() const;
    void _load();
    void _save();

    std::filesystem::path file_;
    Clock clock_;
    std::unique_ptr<Tree> tree_;
    std::string file_stamp_;  // size and time of the file as last read or written here
    std::string last_reason_;
    std::mutex mutex_;
};

}  // namespace pelk
