#pragma once
// DriveGateway over the Google Drive API v3 (libcurl). One client is built
// per task and used by one thread; it keeps one HTTP connection open and no
// other state between calls.
#include <cstdint>
#include <memory>
#include <string>

#include "drive/drive_gateway.h"
#include "drive/http_transport.h"
#include "drive/request_executor.h"

namespace pelk {

struct GoogleDriveClientOptions {
    HttpSettings http;
    RetryPolicy retry;
    ExecutorHooks hooks;
    // Replaces the libcurl transport (tests of exact failures).
    std::shared_ptr<HttpTransport> transport;
    // The task's token: a cancel stops a request in flight, wakes a retry
    // wait and ends the call with OperationCancelled.
    CancelTokenPtr cancel;
    // Hears of every pause before a retry (the status line shows it).
    RetryWaitCallback on_retry_wait;
};

class GoogleDriveClient : public DriveGateway {
public:
    // `chunk_size_mb` is kept between 1 and 128.
    explicit GoogleDriveClient(std::shared_ptr<AccessTokenSource> credentials, int chunk_size_mb = 8,
                               GoogleDriveClientOptions options = {});

    std::map<std::string, std::string> account_info() override;
    std::string ensure_root_folder(const std::string& folder_id, const std::string& folder_name,
                                   bool use_drive_root = false) override;
    std::map<std::string, RemoteEntry> snapshot(const std::string& root_folder_id) override;
    std::vector<RemoteEntry> list_children(const std::string& parent_id) override;
    std::vector<RemoteEntry> search_files(const std::string& query,
                                          const std::optional<std::string>& parent_id) override;
    std::vector<RemoteEntry> list_shared_with_me() override;
    std::vector<RemoteEntry> list_trashed() override;
    DriveItem create_folder(const std::string& name, const std::string& parent_id) override;
    DriveItem upload_file(const std::filesystem::path& local_path, const std::string& name,
                          const std::string& parent_id, const ProgressCallback& progress = nullptr) override;
    DriveItem update_file(const std::string& file_id, const std::filesystem::path& local_path,
                          const std::string& name, const ProgressCallback& progress = nullptr) override;
    DriveItem upload_file_resumable(const std::filesystem::path& local_path, const std::string& name,
                                    const std::string& parent_id, UploadSession& session,
                                    const ProgressCallback& progress = nullptr) override;
    DriveItem update_file_resumable(const std::string& file_id, const std::filesystem::path& local_path,
                                    const std::string& name, UploadSession& session,
                                    const ProgressCallback& progress = nullptr) override;
    std::filesystem::path download_file(const RemoteEntry& entry, const std::filesystem::path& destination,
                                        const ProgressCallback& progress = nullptr) override;
    DownloadedFile download_file_hashed(const RemoteEntry& entry, const std::filesystem::path& destination,
                                        const ProgressCallback& progress = nullptr) override;
    void trash_file(const std::string& file_id) override;
    void restore_file(const std::string& file_id) override;
    DriveItem rename_file(const std::string& file_id, const std::string& name) override;
    DriveItem move_file(const std::string& file_id, const std::string& new_parent_id) override;
    DriveItem copy_file(const std::string& file_id, const std::string& name, const std::string& parent_id) override;
    DriveItem get_file_details(const std::string& file_id) override;
    std::vector<DriveItem> list_permissions(const std::string& file_id) override;
    DriveItem create_permission(const std::string& file_id, const DriveItem& permission,
                                bool send_notification_email = false) override;
    void delete_permission(const std::string& file_id, const std::string& permission_id) override;
    std::optional<ChangesStart> start_changes(const std::string& folder_id) override;
    ChangesSince list_changes(const std::string& page_token, const std::string& drive_id) override;

    std::int64_t chunk_size() const { return chunk_size_; }

    // Every item of a files.list query, all pages, in the service's order.
    std::vector<RemoteEntry> _paged_query(const std::string& query,
                                          const std::string& order_by = "folder,name_natural");
    // One Drive item object as a RemoteEntry with its plain Drive name.
    static RemoteEntry _entry_from_item(const DriveItem& item);

private:
    using Params = std::vector<std::pair<std::string, std::string>>;
    std::string _api_url(const std::string& path, const Params& params) const;
    std::string _upload_url(const std::string& path, const Params& params) const;
    DriveItem _json_call(const std::string& method, const std::string& url, const DriveItem* body);
    // Calls `on_item` for every item of every page of a listing.
    void _list_pages(const std::string& query, const std::string& order_by,
                     const std::function<void(const DriveItem&)>& on_item);
    DriveItem _execute_upload(const std::string& method, const std::string& init_url, const DriveItem& metadata,
                              const std::filesystem::path& local_path, const ProgressCallback& progress,
                              UploadSession* session = nullptr);
    // `resuming`: the session may already hold bytes; ask it before sending.
    DriveItem _send_pieces(std::string session_url, const std::filesystem::path& local_path, std::int64_t total,
                           const ProgressCallback& progress, bool resuming = false);

    std::shared_ptr<AccessTokenSource> credentials_;
    std::shared_ptr<HttpTransport> transport_;
    RequestExecutor executor_;
    std::int64_t chunk_size_;
    std::string api_root_;
};

}  // namespace pelk
