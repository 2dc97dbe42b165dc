#pragma once
// One pass of two-way synchronisation between the local sync root and the
// configured Drive folder. A pass reads both sides and the stored state,
// carries renames over in both directions, settles the local exclusions and
// then reconciles every relative path on its own (shallower paths first).
//
// An engine is built for one manual run or one automatic pass; it may run
// several passes one after the other. All work happens on the caller's thread,
// except the transfers of files when the engine has transfer workers; only
// cancel() may be called from another thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "drive/drive_gateway.h"
#include "models.h"
#include "sync/transfer_pool.h"

namespace pelk {

struct AppConfig;
class Database;
class SyncPairGuard;

// Shown when a pass is asked for without a local folder configured.
inline constexpr const char* MSG_NO_LOCAL_ROOT = "Escolha e salve uma pasta local primeiro.";

// The counts of one pass.
struct SyncResult {
    int uploaded = 0;    // local-only items created on Drive
    int downloaded = 0;  // items written on the computer from Drive
    int updated = 0;     // Drive files whose content was replaced
    int deleted = 0;     // items moved to the local or the Drive trash
    int conflicts = 0;   // conflicts settled or reported
    int renamed = 0;     // renames carried over, either direction
    int skipped = 0;     // unchanged paths and Google documents left aside
    int errors = 0;      // paths whose reconciliation failed
    bool cancelled = false;  // the pass was stopped before its end; the counts are those reached

    int total_changes() const { return uploaded + downloaded + updated + deleted + conflicts + renamed; }
    // Every counter and total_changes, keyed by field name.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SyncResult&) const = default;
};

using StatusCallback = std::function<void(const std::string&)>;
// (relative path, bytes done, bytes total).
using SyncProgressCallback = std::function<void(const std::string&, std::int64_t, std::int64_t)>;

// Who started a pass; only decides the text shown while a pass waits for
// another pass of the same root in this process.
enum class PassOrigin { MANUAL, AUTOMATIC };

class SyncEngine {
public:
    // The configuration is copied: a pass sees the values of the moment the
    // engine was built. Database and gateway must outlive the engine.
    // `cancel`: the pass's token, shared with the Drive client so that a
    // cancel also wakes its retry waits; without one the engine keeps its own.
    SyncEngine(const AppConfig& config, Database& database, DriveGateway& drive,
               StatusCallback status_callback = nullptr, SyncProgressCallback progress_callback = nullptr,
               PassOrigin origin = PassOrigin::MANUAL, CancelTokenPtr cancel = nullptr);
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Runs one pass. Fails at once with "Já existe uma sincronização em
    // andamento." while a pass of this engine runs. Only one pass per sync
    // root runs in the process: a pass of another engine on the same root
    // waits for the running one. Errors before the per-path loop end the pass
    // and reach the caller; errors of single paths are counted. A cancelled
    // pass returns normally with `cancelled` set.
    SyncResult sync_once();

    // Cancels the pass's token; safe from any thread. The pass stops before
    // its next path, a transfer in progress at its next piece, a retry wait
    // of the Drive client at once (when the client shares the token). A
    // cancel that arrives before a pass has begun (while the engine is being
    // handed over, or while the pass waits for another pass of the same root)
    // stops that pass before it changes anything.
    void cancel();
    // The token of the current (or next) pass.
    CancelTokenPtr cancel_token() const;

    // With `wait` off, a pass that finds a pass of another program on this
    // root or database fails at once with SyncBusyElsewhere, naming that
    // program, instead of waiting for it.
    void set_wait_for_other_programs(bool wait);
    // The user confirmed the configured folders: when the next pass finds
    // they are not the pair the records describe (SyncPairChanged), it sets
    // the old pair's records aside under its locks and starts afresh. When
    // they are the same pair, it changes nothing.
    void accept_new_pair();
    // Whether the local file system takes names that differ only in letter
    // case for one (Windows, macOS). None, the default: found out from the
    // local root at the start of every pass.
    void set_local_case_folding(std::optional<bool> folds);

    // With `max_workers` above 1, the transfers of files run on that many
    // workers at once, each on a client from `factory` (sharing the pass's
    // sign-in and cancel token); without a factory a pass runs them one
    // after the other. Decisions, records, activities and counts are those
    // of a serial pass either way.
    void set_transfer_drives(DriveFactory factory);

    // Drive ID of the folder of the last pass, or "root"; empty before the first.
    std::string root_id() const;

    // ---- steps of a pass, public so that tests can drive them one by one ----
    using LocalMap = std::map<std::string, LocalEntry>;
    using RemoteMap = std::map<std::string, RemoteEntry>;
    using RecordMap = std::map<std::string, FileRecord>;

    bool _apply_remote_renames(const std::filesystem::path& local_root, LocalMap& local, RemoteMap& remote,
                               RecordMap& records, SyncResult& result);
    bool _apply_local_file_renames(LocalMap& local, RemoteMap& remote, RecordMap& records, SyncResult& result);
    // A folder renamed or moved on the computer, recognised by its identity
    // on the file system and confirmed by its content, is renamed or moved on
    // Drive, keeping its Drive ID; its records move with it.
    bool _apply_local_folder_moves(LocalMap& local, RemoteMap& remote, RecordMap& records, SyncResult& result);
    static bool _is_excluded(const std::string& relative_path, const std::set<std::string>& exclusions);
    // Refuses paths that would leave the root or that Windows cannot store.
    static std::filesystem::path _safe_local_path(const std::filesystem::path& local_root,
                                                  const std::string& relative_path);
    // _safe_local_path, except that a name the local scan or the records
    // already hold (a name born on this computer) is taken as it is.
    std::filesystem::path _local_path(const std::filesystem::path& local_root, const std::string& relative_path);
    std::string _local_md5(LocalEntry& local);
    void _save_record(const LocalEntry& local, const RemoteEntry& remote,
                      const std::optional<std::string>& local_md5);
    static RemoteEntry _remote_from_data(const std::string& relative_path, const DriveItem& data);
    void _reconcile(const std::filesystem::path& local_root, const std::string& relative_path, LocalEntry* local,
                    const RemoteEntry* remote, const FileRecord* record, LocalMap& local_map,
                    RemoteMap& remote_map, SyncResult& result);

    // ---- actions of reconciliation ----
    void _reconcile_google_native(const std::filesystem::path& local_root, LocalEntry* local,
                                  const RemoteEntry& remote, const FileRecord* record, SyncResult& result);
    std::filesystem::path _preserve_local_edit(const std::filesystem::path& path);
    void _upload_missing(LocalEntry& local, LocalMap& local_map, RemoteMap& remote_map, SyncResult& result);
    void _update_remote(LocalEntry& local, const RemoteEntry& remote, SyncResult& result);
    // With `overwrite`, `replacing` is the scanned local file that Drive's
    // version replaces; a file changed since then is left alone and the
    // download is kept beside it.
    void _download(const std::filesystem::path& local_root, const RemoteEntry& remote, SyncResult& result,
                   bool overwrite = false, const LocalEntry* replacing = nullptr);
    void _delete_local(const std::filesystem::path& local_root, const LocalEntry& local, SyncResult& result);
    void _resolve_conflict(const std::filesystem::path& local_root, LocalEntry& local, const RemoteEntry& remote,
                           SyncResult& result, bool initial = false);
    void _resolve_type_conflict(const std::filesystem::path& local_root, const std::string& path,
                                const LocalEntry& local, const RemoteEntry& remote, SyncResult& result);
    std::string _ensure_remote_parent(const std::string& path, LocalMap& local_map, RemoteMap& remote_map);
    std::string _parent_id_for(const std::string& path);
    static std::filesystem::path _unique_path(const std::filesystem::path& path);

    struct Impl;

private:
    // True when the local item still has the size and time the scan saw;
    // otherwise it is left for the next pass.
    bool _unchanged_since_scan(const LocalEntry& local);
    // Drive's own name of the file, or none when the file changed on Drive
    // since the listing (or is gone).
    std::optional<std::string> _name_if_unchanged_on_drive(const RemoteEntry& remote);
    // Whether another item than `except` holds the name of `path` on the
    // computer (any spelling of it, where the file system folds case).
    bool _name_taken(const std::filesystem::path& path, const std::filesystem::path& except);
    // The pass from the Drive folder on; `reached_paths` is set once the
    // per-path loop begins.
    void _run_pass(std::filesystem::path root, SyncPairGuard& pair, SyncResult& result, bool& reached_paths);
    // The per-path loop: settles `paths` in their order.
    void _settle_paths(const std::filesystem::path& root, const std::vector<std::string>& paths, LocalMap& local,
                       RemoteMap& remote, RecordMap& records, SyncResult& result);
    void _trash_remote(const std::string& path, const RemoteEntry& remote, SyncResult& result);
    // The transfer half of _download and of _resolve_conflict.
    // After Drive's version took the place of a file by a swap: the file
    // that stood there, now at `swapped`, is removed when it is the scanned
    // one, and kept as a local conflict copy when a save came in meanwhile.
    void _keep_late_save(const std::filesystem::path& swapped, const LocalEntry& scanned, const std::string& path,
                         SyncResult& result);
    void _finish_download(const std::filesystem::path& root, const RemoteEntry& remote,
                          std::filesystem::path destination, const std::filesystem::path& staging_path,
                          const LocalEntry* replacing, SyncResult& result);
    void _keep_both_versions(const std::filesystem::path& local_root, LocalEntry& local, const RemoteEntry& remote,
                             SyncResult& result, bool initial);

    std::unique_ptr<Impl> _impl;
};

}  // namespace pelk
