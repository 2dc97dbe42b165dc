#pragma once
// Plain records and text-valued enumerations shared across the program.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
// The Windows headers define ERROR and DELETE as macros, and the enums below
// use both names: the headers come in first, then the two macros go.
#include <windows.h>
#undef ERROR
#undef DELETE
#endif

namespace pelk {

enum class SyncStatus { SYNCED, PENDING, ERROR, CONFLICT, DELETED };
enum class ActivityKind { UPLOAD, DOWNLOAD, UPDATE, DELETE, RENAME, CONFLICT, INFO, ERROR };
enum class TransferDirection { UPLOAD, DOWNLOAD };
enum class TransferStatus { PENDING, RUNNING, PAUSED, COMPLETED, FAILED, CANCELLED };

// The text value is what is stored, compared and shown.
std::string_view to_text(SyncStatus v);
std::string_view to_text(ActivityKind v);
std::string_view to_text(TransferDirection v);
std::string_view to_text(TransferStatus v);
// Each throws std::invalid_argument for a text that names no member.
SyncStatus sync_status_from_text(std::string_view text);
ActivityKind activity_kind_from_text(std::string_view text);
TransferDirection transfer_direction_from_text(std::string_view text);
TransferStatus transfer_status_from_text(std::string_view text);

// One file or folder found under the local sync root by a scan.
struct LocalEntry {
    std::string relative_path;  // "/"-separated below the root
    std::string absolute_path;
    std::string name;
    bool is_folder = false;
    std::int64_t size = 0;         // 0 for a folder
    std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
    mutable std::optional<std::string> md5;  // lower-case hex, filled only when needed (a cache)
    // Device and inode (volume and file ID on Windows) where the platform
    // gives a stable one; empty otherwise.
    std::string identity;
    // When size and time were read (ns since the epoch); 0: at the pass's scan.
    std::int64_t observed_ns = 0;
};

// One Drive item as the Drive client reports it.
struct RemoteEntry {
    std::string file_id;
    std::string relative_path;
    std::string name;
    std::string mime_type;
    bool is_folder = false;
    std::int64_t size = 0;
    std::string modified_time;  // RFC 3339 as Drive sends it; empty when absent
    std::optional<std::string> md5;
    bool trashed = false;
    std::vector<std::string> parents;
    bool shared = false;
    std::string web_view_link;
};

struct ShareLink {
    std::string url;
    std::optional<std::string> permission_id;
    std::string role = "reader";
    bool created = false;
};

// The state of one relative path as it was when last synchronised.
struct FileRecord {
    std::string relative_path;
    std::optional<std::string> drive_file_id;
    bool is_folder = false;
    std::optional<std::int64_t> local_size;
    std::optional<std::int64_t> local_modified_ns;
    std::optional<std::string> local_md5;
    std::optional<std::int64_t> remote_size;
    std::optional<std::string> remote_modified_time;
    std::optional<std::string> remote_md5;
    std::string status = "synced";
    std::string last_synced_at;
    // The local file system's own identity of the item when it was synced
    // (device and inode, volume and file ID): a folder renamed or moved on
    // the computer keeps it.
    std::optional<std::string> local_identity;

    // Current UTC time as ISO 8601 with microseconds (dropped when zero) and +00:00.
    static std::string now_iso();
};

// One manual upload or download of the persistent queue.
struct TransferJob {
    std::optional<std::int64_t> id;
    std::string direction;
    std::string source;
    std::string destination;
    std::string display_name;
    std::string status = "pending";
    std::int64_t total_bytes = 0;
    std::int64_t transferred_bytes = 0;
    int attempts = 0;
    std::string error;
    std::string remote_file_id;
    std::string parent_id = "root";
    std::string created_at;
    std::string updated_at;

    int progress_percent() const;
};

}  // namespace pelk
