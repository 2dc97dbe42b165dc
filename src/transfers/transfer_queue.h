#pragma once
// The persistent queue of manual uploads and downloads. Jobs are rows of the
// state database, so the queue survives a restart; pause and cancel reach a
// running job only through its row's status, read at every progress report
// (between pieces) and before every item of a folder upload.
//
// A queue object is built for one run over the database and a Drive
// gateway, drains the pending jobs one after the other and is dropped. What
// a later attempt needs lives in the job's row and in the settings table:
// the Drive folders a folder upload created ("transfer_dir:{root}:{rel}")
// and the resumable session of a file being sent ("transfer_session:{job}:{rel}").
// A session's address lets anyone who holds it write to that upload, so it
// is kept protected for the current user, like the sign-in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "database.h"
#include "drive/drive_gateway.h"
#include "models.h"

namespace pelk {

// TransferInterrupted (core/errors.h) carries one of these.
inline constexpr const char* MSG_TRANSFER_CANCELLED = "Transferência cancelada.";
inline constexpr const char* MSG_TRANSFER_PAUSED = "Transferência pausada.";
inline constexpr const char* MSG_TRANSFER_DONE = "Transferência manual concluída.";
inline constexpr const char* MSG_SOURCE_MISSING = "Origem não encontrada: ";

using TransferStatusCallback = std::function<void(const std::string&)>;
// Receives the job after its byte counters were updated.
using TransferProgressCallback = std::function<void(const TransferJob&)>;

class TransferQueue {
public:
    TransferQueue(Database& database, DriveGateway& drive, TransferStatusCallback status_callback = nullptr,
                  TransferProgressCallback progress_callback = nullptr);

    // Stores a pending upload of a file or folder ("~" expanded, made
    // absolute, links followed). Throws PelkError "Arquivo ou pasta não
    // encontrado: {path}" and stores nothing when nothing exists there.
    std::int64_t enqueue_upload(const std::filesystem::path& path, const std::string& destination_id);
    // Stores a pending download; the destination folder is created.
    std::int64_t enqueue_download(const RemoteEntry& entry, const std::filesystem::path& destination);

    // Runs the oldest pending job; returns its row as it now stands, or
    // nothing when no job was pending (or the row was deleted meanwhile).
    std::optional<TransferJob> process_next();
    // process_next until nothing is pending or `max_jobs` were run.
    std::vector<TransferJob> process_all(std::optional<int> max_jobs = std::nullopt);

    // Sum of the sizes of the regular files below a folder (links neither
    // followed nor counted, unreadable entries skipped); a file's own size.
    static std::int64_t _tree_size(const std::filesystem::path& path);
    // Every entry below `root`, links left out: shallower first, then
    // folders before files, then by name in lower case; ties keep walk order.
    struct TreeEntry {
        std::filesystem::path path;
        std::string relative;  // "/"-separated below the root
        bool is_folder = false;
    };
    static std::vector<TreeEntry> _tree_order(const std::filesystem::path& root);

private:
    void _run(TransferJob& job);
    void _upload(TransferJob& job);
    void _upload_single(TransferJob& job, const std::filesystem::path& source);
    void _upload_folder(TransferJob& job, const std::filesystem::path& source);
    // Sends one file into `parent_id` (reusing or replacing what an earlier
    // attempt left), reporting (done, total) of that file. Returns the Drive ID.
    std::string _send_file(TransferJob& job, const std::filesystem::path& file, const std::string& relative,
                           const std::string& parent_id, const std::function<void(std::int64_t, std::int64_t)>& report);
    std::string _remote_folder(const std::string& top_id, const std::string& relative);
    std::optional<RemoteEntry> _existing_child(const std::string& parent_id, const std::string& name);
    void _download(TransferJob& job);
    void _report(TransferJob& job, std::int64_t done, std::int64_t total);
    void _check(const TransferJob& job);
    void _status(const std::string& text);
    // A session address in its kept form (protected for the current user),
    // and back; both give "" when the protection cannot be reached (the
    // upload then starts a new session).
    static std::string _seal_session(const std::string& url);
    static std::string _open_session(const nlohmann::json& stored);

    Database& database_;
    DriveGateway& drive_;
    TransferStatusCallback status_callback_;
    TransferProgressCallback progress_callback_;
    // The byte counters last written to the running job's row.
    std::pair<std::int64_t, std::int64_t> written_{-1, -1};
    std::chrono::steady_clock::time_point written_at_;
    // Folder map entries of the running job already read or written.
    std::map<std::string, std::string> folders_;
};

}  // namespace pelk
