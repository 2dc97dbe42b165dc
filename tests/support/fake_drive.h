#pragma once
// An in-memory DriveGateway for scenario tests that need an exact failure or
// no server at all. Items live in a map by ID; content is held as text.
// Names are used as they are (no Windows-safe renaming), Google documents get
// their export extension in the snapshot like the real client does.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "drive/drive_gateway.h"

namespace pelk::testing {

class FakeDrive : public DriveGateway {
public:
    struct Item {
        std::string id;
        std::string name;
        std::string mime_type;
        std::string parent;
        std::string content;
        std::string modified_time;
        bool trashed = false;
    };

    FakeDrive();

    // Direct edits (as another device would make them).
    std::string add_folder(const std::string& name, const std::string& parent_id);
    std::string add_file(const std::string& name, const std::string& parent_id, const std::string& content,
                         const std::string& mime = "application/octet-stream");
    std::string add_document(const std::string& name, const std::string& parent_id,
                             const std::string& mime = "application/vnd.google-apps.document");
    void set_content(const std::string& id, const std::string& content);
    void touch(const std::string& id);  // new modifiedTime, same content
    void set_name(const std::string& id, const std::string& name);
    void set_parent(const std::string& id, const std::string& parent_id);
    void set_trashed(const std::string& id, bool trashed);
    Item item(const std::string& id) const;
    std::optional<std::string> id_at(const std::string& root_id, const std::string& path) const;
    std::string root_folder_id() const { return _root_folder; }

    // Every non-trashed item below a folder: path -> content, folders as "<folder>".
    std::map<std::string, std::string> tree(const std::string& root_id) const;
    std::set<std::string> trashed_contents() const;

    // Makes the next `count` calls of `operation` (a gateway method name) fail.
    void fail_next(const std::string& operation, int count = 1, int status = 500);
    // Makes every call fail with probability `p` (a transient 503), drawn
    // from a generator seeded with `seed`; 0 turns it off.
    void fail_randomly(double p, unsigned seed);
    // Lists names that Windows refuses under the real client's safe stand-in
    // names (off: names as they are).
    bool windows_safe_names = false;
    // The real ID files.get answers for the alias "root": another value
    // stands for another account's "Meu Drive".
    std::string my_drive_id = "root";
    // Called before each gateway operation (after fault checks); may throw.
    std::function<void(const std::string&)> on_call;
    // Offers a changes feed (off: none, so every snapshot is a full walk).
    bool changes_feed = false;
    std::map<std::string, int> calls() const;

    // DriveGateway
    std::map<std::string, std::string> account_info() override;
    std::string ensure_root_folder(const std::string& folder_id, const std::string& folder_name,
                                   bool use_drive_root) override;
    std::map<std::string, RemoteEntry> snapshot(const std::string& root_folder_id) override;
    std::vector<RemoteEntry> list_children(const std::string& parent_id) override;
    std::vector<RemoteEntry> search_files(const std::string& query,
                                          const std::optional<std::string>& parent_id) override;
    std::vector<RemoteEntry> list_shared_with_me() override;
    std::vector<RemoteEntry> list_trashed() override;
    DriveItem create_folder(const std::string& name, const std::string& parent_id) override;
    DriveItem upload_file(const std::filesystem::path& local_path, const std::string& name,
                          const std::string& parent_id, const ProgressCallback& progress) override;
    DriveItem update_file(const std::string& file_id, const std::filesystem::path& local_path,
                          const std::string& name, const ProgressCallback& progress) override;
    std::filesystem::path download_file(const RemoteEntry& entry, const std::filesystem::path& destination,
                                        const ProgressCallback& progress) override;
    void trash_file(const std::string& file_id) override;
    void restore_file(const std::string& file_id) override;
    DriveItem rename_file(const std::string& file_id, const std::string& name) override;
    DriveItem move_file(const std::string& file_id, const std::string& new_parent_id) override;
    DriveItem copy_file(const std::string& file_id, const std::string& name, const std::string& parent_id) override;
    DriveItem get_file_details(const std::string& file_id) override;
    std::vector<DriveItem> list_permissions(const std::string& file_id) override;
    DriveItem create_permission(const std::string& file_id, const DriveItem& permission,
                                bool send_notification_email) override;
    void delete_permission(const std::string& file_id, const std::string& permission_id) override;
    std::optional<ChangesStart> start_changes(const std::string& folder_id) override;
    ChangesSince list_changes(const std::string& page_token, const std::string& drive_id) override;

private:
    void _enter(const std::string& operation);
    std::string _new_id();
    std::string _now();
    DriveItem _item_json(const Item& item) const;
    Item& _get(const std::string& id);

    mutable std::recursive_mutex _mutex;
    std::map<std::string, Item> _items;
    std::map<std::string, std::pair<int, int>> _faults;  // operation -> (count, status)
    std::map<std::string, int> _calls;
    std::string _root_folder;
    double _fail_p = 0;
    std::uint64_t _fail_state = 0;
    long _next_id = 1;
    // The items as each page token saw them: the feed is their difference with now.
    std::vector<std::map<std::string, Item>> _token_states;
    long _clock = 0;
};

std::string md5_text(const std::string& content);

}  // namespace pelk::testing
