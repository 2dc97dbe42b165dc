#pragma once
// Which pair of folders the records describe: the local root, the Drive
// folder (by ID) and the Drive target the settings named when the pair was
// made, kept in the settings table; and the root's identity, a marker file in
// the root's own folder whose token the pair also keeps.
//
// Records describe what was synchronised between exactly one pair. Read
// against another pair (a re-pointed local root, a swapped disk, a renamed
// target in the settings, a Drive folder gone to the trash) every difference
// would look like a deletion, so a pass whose configured pair is not the
// records' pair changes nothing and stops with SyncPairChanged until the user
// confirms the new pair; the old pair's records are then set aside, not lost.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/errors.h"
#include "drive/drive_gateway.h"
#include "models.h"

namespace pelk {

struct AppConfig;
class Database;

enum class PairMismatch {
    LOCAL_ROOT,    // local_root points at another folder than the records'
    ROOT_MARKER,   // the folder at that place is not the one the records describe
    DRIVE_TARGET,  // the settings name another Drive folder
    DRIVE_FOLDER,  // the records' Drive folder is gone, in the trash, or not the one they describe
};

// A pass stopped, having changed nothing, because the configured folders are
// not the ones the records describe. The message says which and how to go on.
class SyncPairChanged : public PelkError {
public:
    SyncPairChanged(PairMismatch reason, const std::string& message) : PelkError(message), reason_(reason) {}
    PairMismatch reason() const noexcept { return reason_; }

private:
    PairMismatch reason_;
};

struct SyncPair {
    std::string local_root;       // the canonical path, as text
    std::string drive_folder_id;  // "root" for the whole of "Meu Drive"
    std::string drive_target;     // what the settings named: "root", "id:{id}" or "name:{name}"
    std::string root_marker;      // the token of the root's marker file
    // For "root": the real ID of the account's "Meu Drive", which tells one
    // account's Drive from another's (the alias "root" names both).
    std::string my_drive_id;
    bool operator==(const SyncPair&) const = default;
};

// Settings key of the pair; the set-aside states use keys beginning with
// SYNC_PAIR_ASIDE_PREFIX followed by the UTC time.
inline constexpr const char* SYNC_PAIR_KEY = "sync_pair";
inline constexpr const char* SYNC_PAIR_ASIDE_PREFIX = "sync_pair_aside.";
// The marker file, inside the root's own folder.
inline constexpr const char* ROOT_MARKER_FILE = "pasta.id";

std::optional<SyncPair> load_sync_pair(Database& database);
void save_sync_pair(Database& database, const SyncPair& pair);

// The Drive target the configuration names, in the pair's form.
std::string drive_target_of(const AppConfig& config);
// The same in words for the user ("Meu Drive (raiz)", "pasta \"PelkDrive\" no Meu Drive").
std::string describe_drive_target(const std::string& target);

// The token in the root's marker file; empty when there is none.
std::string read_root_marker(const std::filesystem::path& root);

// Confirms the move to the configured pair: the records and local
// exclusions of the old pair are kept under a settings key of their own (the
// key is returned) and the pair is forgotten, so the next pass starts as a
// first one: nothing is deleted on either side, both sides' content is
// merged. Call it only while no pass of this database runs (a pass started
// with SyncEngine::accept_new_pair does it under the pass's locks).
std::string accept_new_sync_pair(Database& database);

// The checks of one pass, in the pass's order. Not thread-safe; one per pass.
class SyncPairGuard {
public:
    SyncPairGuard(Database& database, DriveGateway& drive, const AppConfig& config);

    // Before anything touches the local root. A missing root for which
    // records exist is never read as "everything deleted": the pass stops.
    // A missing root without records is created. Returns the canonical root.
    std::filesystem::path open_local_root(const std::filesystem::path& root);

    // With the root's pass lock held: compares the records' pair with the
    // configured one (throws SyncPairChanged on a difference) and returns the
    // Drive folder of the pass. A first pass (no records) makes the pair: it
    // finds or creates the Drive folder, writes the root's marker and keeps
    // both. Later passes use the kept Drive ID, never a search by name, so a
    // renamed Drive folder stays the synchronised one.
    std::string check(const std::filesystem::path& root);

    // After both sides were read. Records from before pairs were kept get
    // their pair and marker here, once: only when the local tree and the
    // Drive tree still hold what the records describe; otherwise
    // SyncPairChanged.
    void adopt(const std::map<std::string, LocalEntry>& local, const std::map<std::string, RemoteEntry>& remote,
               const std::map<std::string, FileRecord>& records);

    // After check(): what tells this pass's Drive side from another's in
    // caches kept between passes (the folder ID, or the account's "Meu
    // Drive" ID when the whole of it is synchronised).
    const std::string& drive_identity() const { return identity_; }

private:
    std::string _my_drive_id();
    // The kept Drive folder's ID once it is known to be usable, and its name.
    std::string _resolve_kept(const SyncPair& pair, std::string* name = nullptr);
    std::string _ensure_marker(const std::filesystem::path& root);

    Database& database_;
    DriveGateway& drive_;
    const AppConfig& config_;
    std::filesystem::path root_;
    std::optional<SyncPair> adopting_;  // the pair an older installation gets once its trees agree
    std::string identity_;
};

}  // namespace pelk
