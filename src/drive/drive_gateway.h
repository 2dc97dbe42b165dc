#pragma once
// The one set of Drive operations the rest of the program is written
// against. GoogleDriveClient is the implementation; tests may hand in fakes.
// An object is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "models.h"

namespace pelk {

// (bytes done, bytes total). Called synchronously between pieces of a
// transfer; an exception thrown inside ends the transfer and reaches the caller.
using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// Drive resource objects (files, permissions) as Drive returns them.
using DriveItem = nlohmann::json;

// A resumable upload that may outlive one call (a paused or interrupted
// transfer). The caller keeps `url` and hands it back on a later attempt,
// which then asks Drive how much it holds and sends only the rest.
struct UploadSession {
    // In: the address of an earlier session of the same file (empty: none).
    // Out: the address of the session the call used.
    std::string url;
    // Called once a new session is opened, before its first byte is sent, so
    // the address can be kept even if the process ends during the upload.
    std::function<void(const std::string&)> on_opened;
};

// A finished download: where it was written, and the MD5 of its bytes
// ("" when the gateway did not hash them on the way).
struct DownloadedFile {
    std::filesystem::path path;
    std::string md5;
};

// Where the changes feed of a synced folder is read: the folder's own ID
// (never the alias "root"), the shared drive that holds it (empty for My
// Drive) and a page token taken now.
struct ChangesStart {
    std::string folder_id;
    std::string drive_id;
    std::string page_token;
};

// One entry of the changes feed: the state of an item now, not a difference.
struct DriveChange {
    std::string change_type;  // "file" or "drive"
    std::string file_id;
    std::string drive_id;            // of a "drive" change, or of a shared-drive item
    bool removed = false;            // deleted, or out of the user's reach
    std::optional<RemoteEntry> file;  // with its plain Drive name; absent when removed
};

// Every change since a page token, and the token to start from next time.
struct ChangesSince {
    std::vector<DriveChange> changes;
    std::string new_start_token;
};

class DriveGateway {
public:
    virtual ~DriveGateway() = default;

    // Keys name, email, photo, usage, limit; usage and limit are decimal byte counts.
    virtual std::map<std::string, std::string> account_info() = 0;
    virtual std::string ensure_root_folder(const std::string& folder_id,
                                           const std::string& folder_name,
                                           bool use_drive_root = false) = 0;
    virtual std::map<std::string, RemoteEntry> snapshot(const std::string& root_folder_id) = 0;
    virtual std::vector<RemoteEntry> list_children(const std::string& parent_id) = 0;
    virtual std::vector<RemoteEntry> search_files(const std::string& query,
                                                  const std::optional<std::string>& parent_id) = 0;
    virtual std::vector<RemoteEntry> list_shared_with_me() = 0;
    virtual std::vector<RemoteEntry> list_trashed() = 0;
    virtual DriveItem create_folder(const std::string& name, const std::string& parent_id) = 0;
    virtual DriveItem upload_file(const std::filesystem::path& local_path, const std::string& name,
                                  const std::string& parent_id,
                                  const ProgressCallback& progress = nullptr) = 0;
    virtual DriveItem update_file(const std::string& file_id, const std::filesystem::path& local_path,
                                  const std::string& name,
                                  const ProgressCallback& progress = nullptr) = 0;
    // upload_file and update_file through a session that survives the call
    // (see UploadSession). A session Drive no longer knows starts over. An
    // implementation without such sessions uploads from the first byte.
    virtual DriveItem upload_file_resumable(const std::filesystem::path& local_path, const std::string& name,
                                            const std::string& parent_id, UploadSession& session,
                                            const ProgressCallback& progress = nullptr) {
        (void)session;
        return upload_file(local_path, name, parent_id, progress);
    }
    virtual DriveItem update_file_resumable(const std::string& file_id, const std::filesystem::path& local_path,
                                            const std::string& name, UploadSession& session,
                                            const ProgressCallback& progress = nullptr) {
        (void)session;
        return update_file(file_id, local_path, name, progress);
    }
    // Returns the path actually written (an export extension may be added).
    virtual std::filesystem::path download_file(const RemoteEntry& entry,
                                                const std::filesystem::path& destination,
                                                const ProgressCallback& progress = nullptr) = 0;
    // download_file, also giving the MD5 of the bytes written when the call
    // hashed them on the way, so the caller need not read the file again.
    virtual DownloadedFile download_file_hashed(const RemoteEntry& entry, const std::filesystem::path& destination,
                                                const ProgressCallback& progress = nullptr) {
        return {download_file(entry, destination, progress), ""};
    }
    virtual void trash_file(const std::string& file_id) = 0;
    virtual void restore_file(const std::string& file_id) = 0;
    virtual DriveItem rename_file(const std::string& file_id, const std::string& name) = 0;
    virtual DriveItem move_file(const std::string& file_id, const std::string& new_parent_id) = 0;
    virtual DriveItem copy_file(const std::string& file_id, const std::string& name,
                                const std::string& parent_id) = 0;
    virtual DriveItem get_file_details(const std::string& file_id) = 0;
    virtual std::vector<DriveItem> list_permissions(const std::string& file_id) = 0;
    virtual DriveItem create_permission(const std::string& file_id, const DriveItem& permission,
                                        bool send_notification_email = false) = 0;
    virtual void delete_permission(const std::string& file_id, const std::string& permission_id) = 0;

    // The changes feed. A gateway without one returns nothing from
    // start_changes, and its snapshots are always full walks.
    virtual std::optional<ChangesStart> start_changes(const std::string& folder_id) {
        (void)folder_id;
        return std::nullopt;
    }
    // All pages from `page_token`; a token Drive refuses raises its error.
    virtual ChangesSince list_changes(const std::string& page_token, const std::string& drive_id) {
        (void)page_token;
        (void)drive_id;
        throw PelkError("Sem registro de alterações.");
    }
};

}  // namespace pelk
