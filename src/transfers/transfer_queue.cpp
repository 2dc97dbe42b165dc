/*
 * Stores manual uploads and downloads as database rows and runs them one at a time against Google
 * Drive. The enqueue methods resolve paths and record a row; process_next takes a pending row,
 * sends it through _run to _upload or _download, and turns the outcome or exception into the row's
 * next status. Single files and files inside folders meet in _send_file, which skips, replaces or
 * resumes what an earlier attempt left. The job object is changed in place: _report keeps its byte
 * counters, while _check rereads the row and throws when the job must stop. The write-throttle
 * state and folder cache are reset for the next job.
 */
#include "transfers/transfer_queue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/secure_store.h"
#include "cloud/cloud_manager.h"
#include "core/cancel_token.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/md5.h"
#include "core/paths.h"
#include "sync/ignore_matcher.h"

namespace pelk {

namespace {

constexpr const char* MSG_DESTINATION_GONE = "A pasta de destino não existe mais no Google Drive.";
constexpr const char* MSG_DESTINATION_TRASHED = "A pasta de destino está na lixeira do Google Drive.";
// Also the limit for keeping a session: a file of exactly 1048576 bytes keeps none, one of 1048577
// bytes does.
constexpr std::int64_t SMALLEST_PIECE = 1048576;
// At 250 ms a busy job writes its counters about four times a second, apart from reports that
// reach the total.
constexpr auto PROGRESS_WRITE_INTERVAL = std::chrono::milliseconds(250);
constexpr const char* MSG_FOLDER_WITHOUT_ID = "O Google Drive não informou o ID da pasta criada.";

// A missing key and a value that is not a string both give "", so callers test for empty instead
// of catching JSON errors.
std::string text_of(const DriveItem& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts the size as a number or as decimal text, so "2048" and 2048 both give 2048. The result
// is -1 when the size is absent or unreadable, which keeps an unknown size apart from an empty
// file's 0.
std::int64_t size_of(const DriveItem& item) {
    auto it = item.find("size");
    if (it == item.end()) return -1;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (!it->is_string()) return -1;
    try {
        return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
        // std::stoll throws both for text that does not start with a number and for one too large
        // for 64 bits.
        return -1;
    }
}

// Built from the top folder's Drive ID, not the job's: "a/b" below top folder T gives
// "transfer_dir:T:a/b". Changing the format would orphan the entries already stored, and a retry
// would create those folders again.
std::string folder_key(const std::string& top_id, const std::string& relative) {
    return "transfer_dir:" + top_id + ":" + relative;
}

// The job ID keeps two jobs that send the same relative path apart. For a single-file upload
// `relative` is empty and the key ends in a colon.
std::string session_key(std::int64_t job_id, const std::string& relative) {
    return "transfer_session:" + std::to_string(job_id) + ":" + relative;
}

std::filesystem::path input_path(const std::string& text) { return std::filesystem::absolute(expand_user(text)); }

// Throws when the file has vanished or cannot be read; during a run that ends the job as failed.
std::int64_t file_size_now(const std::filesystem::path& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

}  // namespace

// The database and the gateway are held by reference, so both must outlive the queue.
TransferQueue::TransferQueue(Database& database, DriveGateway& drive, TransferStatusCallback status_callback,
                             TransferProgressCallback progress_callback)
    : database_(database),
      drive_(drive),
      status_callback_(std::move(status_callback)),
      progress_callback_(std::move(progress_callback)) {}

// The callback is optional, and calling an empty std::function would throw std::bad_function_call.
void TransferQueue::_status(const std::string& text) {
    if (status_callback_) status_callback_(text);
}

// ---- putting jobs in the queue ------------------------------------------------

std::int64_t TransferQueue::enqueue_upload(const std::filesystem::path& path, const std::string& destination_id) {
    const auto absolute = input_path(path_utf8(path));
    std::error_code ec;
    if (!std::filesystem::exists(absolute, ec))
        throw PelkError(std::string(MSG_LOCAL_NOT_FOUND) + path_utf8(absolute));
    // canonical() throws for a path that does not exist, so the check above must come first to
    // give the user its own message. Links are resolved here, so the name shown is that of the
    // link's target.
    const auto source = std::filesystem::canonical(absolute);
    TransferJob job;
    job.direction = std::string(to_text(TransferDirection::UPLOAD));
    job.source = path_utf8(source);
    job.destination = destination_id;
    job.parent_id = destination_id;
    job.display_name = path_utf8(source.filename());
    // Only the total known at queuing time. The folder may change before the job runs, so the
    // upload raises the total when it meets more bytes.
    job.total_bytes = _tree_size(source);
    return database_.enqueue_transfer(job);
}

std::int64_t TransferQueue::enqueue_download(const RemoteEntry& entry, const std::filesystem::path& destination) {
    const auto directory = input_path(path_utf8(destination));
    // Done before the row is stored: if the folder cannot be created, this throws and no job is
    // queued.
    std::filesystem::create_directories(directory);
    TransferJob job;
    job.direction = std::string(to_text(TransferDirection::DOWNLOAD));
    job.source = entry.file_id;
    job.remote_file_id = entry.file_id;
    job.destination = path_utf8(directory);
    job.parent_id = entry.parents.empty() ? "root" : entry.parents.front();
    job.display_name = entry.name;
    // A negative size would make the total meaningless, so it is stored as 0; _download asks Drive
    // for the size again.
    job.total_bytes = std::max<std::int64_t>(0, entry.size);
    return database_.enqueue_transfer(job);
}

// ---- tree walking ----------------------------------------------------------------

std::int64_t TransferQueue::_tree_size(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
    std::int64_t total = 0;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code item_ec;
        // symlink_status looks at the link itself, so a link to a 5 MB file adds nothing, in line
        // with _tree_order, which leaves links out.
        const auto status = it->symlink_status(item_ec);
        if (item_ec || !std::filesystem::is_regular_file(status)) continue;
        const auto size = it->file_size(item_ec);
        if (!item_ec) total += static_cast<std::int64_t>(size);
    }
    return total;
}

// Unlike _tree_size, this walk uses the throwing iterator: a folder that cannot be read fails the
// job instead of being passed over.
std::vector<TransferQueue::TreeEntry> TransferQueue::_tree_order(const std::filesystem::path& root) {
    struct Keyed {
        TreeEntry entry;
        std::size_t depth;
        std::u32string folded;
    };
    std::vector<Keyed> found;
    // The walk does not follow links to folders; links themselves are left out.
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_symlink()) continue;
        const bool folder = item.is_directory();
        if (!folder && !item.is_regular_file()) continue;
        const auto relative = generic_path_utf8(std::filesystem::relative(item.path(), root));
        // Counts path components: "a.txt" has depth 1 and "docs/a.txt" depth 2.
        const auto depth = static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
        found.push_back({{item.path(), relative, folder}, depth, fold_case(path_utf8(item.path().filename()))});
    }
    // Sorting by depth first puts a folder ahead of everything inside it. For example
    // "docs/a.txt", "z.txt" and "docs" come out as "docs", "z.txt", "docs/a.txt": the two of depth
    // 1 first, the folder leading, then depth 2.
    std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
        if (a.depth != b.depth) return a.depth < b.depth;
        if (a.entry.is_folder != b.entry.is_folder) return a.entry.is_folder;
        return a.folded < b.folded;
    });
    std::vector<TreeEntry> ordered;
    ordered.reserve(found.size());
    for (auto& k : found) ordered.push_back(std::move(k.entry));
    return ordered;
}

// ---- running jobs -----------------------------------------------------------------

std::optional<TransferJob> TransferQueue::process_next() {
    auto taken = database_.next_pending_transfer();
    if (!taken) return std::nullopt;
    TransferJob job = *taken;
    const std::int64_t id = *job.id;
    // Starting from the row's own counters means a first report that changes nothing is not
    // written again.
    written_ = {job.transferred_bytes, job.total_bytes};
    written_at_ = {};
    // The cache holds folders of one job only; the settings table still has those of earlier runs.
    folders_.clear();
    _status("Processando " + job.display_name + "…");
    try {
        _run(job);
        // The larger of the two counters is stored so that a finished job shows as full: with 480
        // bytes counted against a total of 500, the row ends at 500 of 500.
        database_.update_transfer(id, {.status = std::string(to_text(TransferStatus::COMPLETED)),
                                       .transferred_bytes = std::max(job.total_bytes, job.transferred_bytes),
                                       .total_bytes = job.total_bytes,
                                       .error = std::string()});
        const auto kind = job.direction == to_text(TransferDirection::UPLOAD) ? ActivityKind::UPLOAD
                                                                                : ActivityKind::DOWNLOAD;
        database_.add_activity(kind, job.display_name, MSG_TRANSFER_DONE);
    } catch (const TransferInterrupted& e) {
        // The row is read again because it, not the exception, tells a cancel from a pause. A
        // cancelled row keeps its status, and a deleted one is not written to.
        const auto row = database_.get_transfer(id);
        if (row && row->status == to_text(TransferStatus::CANCELLED)) {
            _status("Transferência cancelada: " + job.display_name);
        } else if (row) {
            database_.update_transfer(id, {.status = std::string(to_text(TransferStatus::PAUSED)),
                                           .transferred_bytes = job.transferred_bytes,
                                           .total_bytes = job.total_bytes,
                                           .error = e.what()});
        }
    } catch (const OperationCancelled&) {
        // The run itself was stopped (the program is quitting): the job waits for the next run.
        database_.update_transfer(id, {.status = std::string(to_text(TransferStatus::PENDING)),
                                       .error = std::string(TRANSFER_INTERRUPTED_MESSAGE)});
        // Rethrown so that the caller's loop stops too; swallowing it would let process_all start
        // the next job.
        throw;
    } catch (const std::exception& e) {
        get_logger("transfers.queue")->error("Falha na transferência {}: {}", id, e.what());
        database_.update_transfer(id, {.status = std::string(to_text(TransferStatus::FAILED)),
                                       .transferred_bytes = job.transferred_bytes,
                                       .total_bytes = job.total_bytes,
                                       .error = e.what()});
        database_.add_activity(ActivityKind::ERROR, job.display_name,
                               std::string("Falha na transferência manual: ") + e.what());
    }
    return database_.get_transfer(id);
}

// A failed, paused or cancelled job whose row still exists counts towards `max_jobs` like a
// completed one. A limit of 0 runs nothing.
std::vector<TransferJob> TransferQueue::process_all(std::optional<int> max_jobs) {
    std::vector<TransferJob> done;
    while (!max_jobs || static_cast<int>(done.size()) < *max_jobs) {
        auto job = process_next();
        if (!job) break;
        done.push_back(std::move(*job));
    }
    return done;
}

void TransferQueue::_run(TransferJob& job) {
    if (job.direction == to_text(TransferDirection::UPLOAD)) return _upload(job);
    if (job.direction == to_text(TransferDirection::DOWNLOAD)) return _download(job);
    // Reached only by a row with an unknown direction; process_next records it as failed.
    throw PelkError("Direção inválida: " + job.direction);
}

// Costs one database read per call. A deleted row is treated as cancelled, and the exception
// unwinds through whatever transfer is in progress up to process_next.
void TransferQueue::_check(const TransferJob& job) {
    const auto row = database_.get_transfer(*job.id);
    if (!row || row->status == to_text(TransferStatus::CANCELLED)) throw TransferInterrupted(MSG_TRANSFER_CANCELLED);
    if (row->status == to_text(TransferStatus::PAUSED)) throw TransferInterrupted(MSG_TRANSFER_PAUSED);
}

// Stores the counters in `job` on each call, even when the row is not written, so the final status
// update has the latest values. Negative input becomes 0.
void TransferQueue::_report(TransferJob& job, std::int64_t done, std::int64_t total) {
    job.transferred_bytes = std::max<std::int64_t>(0, done);
    job.total_bytes = std::max<std::int64_t>(0, total);
    // The counters in the row are for people watching the queue; a folder of
    // small files reports hundreds of times a second, and writing each report
    // cost more than sending the files. They are written at most every
    // PROGRESS_WRITE_INTERVAL, when the job reaches its total, and with the
    // job's final status, so the row never stays behind once the job ends.
    const auto now = std::chrono::steady_clock::now();
    const bool changed = written_ != std::pair(job.transferred_bytes, job.total_bytes);
    // The second condition lets the closing report through inside the interval. With 90 of 100
    // written 50 ms ago, 95 waits but 100 is written at once.
    if (changed && (now - written_at_ >= PROGRESS_WRITE_INTERVAL || job.transferred_bytes >= job.total_bytes)) {
        database_.update_transfer(*job.id, {.transferred_bytes = job.transferred_bytes, .total_bytes = job.total_bytes});
        written_ = {job.transferred_bytes, job.total_bytes};
        written_at_ = now;
    }
    // Called for each report, including those the throttle kept out of the database.
    if (progress_callback_) progress_callback_(job);
}

// ---- uploads -----------------------------------------------------------------------

void TransferQueue::_upload(TransferJob& job) {
    const auto source = utf8_path(job.source);
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) throw PelkError(std::string(MSG_SOURCE_MISSING) + job.source);
    // A destination trashed or deleted since the job was queued would take
    // the upload out of the user's sight; refuse before anything is sent.
    if (job.destination != "root") {
        DriveItem details;
        try {
            details = drive_.get_file_details(job.destination);
        } catch (const DriveApiError& e) {
            // Only a 404 means the folder is gone. Other API errors pass on unchanged, so a
            // passing failure is not shown as a missing destination.
            if (e.status() == 404) throw PelkError(MSG_DESTINATION_GONE);
            throw;
        }
        if (details.value("trashed", false) == true) throw PelkError(MSG_DESTINATION_TRASHED);
    }
    if (std::filesystem::is_regular_file(source)) return _upload_single(job, source);
    _upload_folder(job, source);
}

void TransferQueue::_upload_single(TransferJob& job, const std::filesystem::path& source) {
    const std::int64_t size = file_size_now(source);
    const std::string id = _send_file(job, source, "", job.destination, [&](std::int64_t done, std::int64_t total) {
        // Covers a file that changed size after queuing. With 100 bytes queued and 120 now, a
        // report of 120 of 120 becomes 100 of 120, and later ones are capped at 120. A queued
        // total of 0 is no usable cap, so `done` then passes as it is.
        _report(job, job.total_bytes != 0 ? std::min(done, job.total_bytes) : done, std::max(job.total_bytes, total));
    });
    job.remote_file_id = id;
    job.transferred_bytes = size;
    job.total_bytes = std::max(job.total_bytes, job.transferred_bytes);
    database_.update_transfer(*job.id, {.transferred_bytes = job.transferred_bytes,
                                        .total_bytes = job.total_bytes,
                                        .remote_file_id = job.remote_file_id});
}

void TransferQueue::_upload_folder(TransferJob& job, const std::filesystem::path& source) {
    // A retry finds the top folder's ID in the row and goes on inside that folder instead of
    // creating a second one.
    std::string top = job.remote_file_id;
    if (top.empty()) {
        top = text_of(drive_.create_folder(path_utf8(source.filename()), job.destination), "id");
        job.remote_file_id = top;
        // Written before any content is sent, so an interruption from here on still leaves the ID
        // for the next attempt.
        database_.update_transfer(*job.id, {.remote_file_id = top});
        if (top.empty()) throw PelkError(MSG_FOLDER_WITHOUT_ID);
    }
    const auto entries = _tree_order(source);
    // Counts from 0 on a retry as well, because the whole tree is walked again and _send_file
    // reports files already on Drive at their full size.
    std::int64_t finished = 0;
    for (const auto& entry : entries) {
        _check(job);
        if (entry.is_folder) {
            // Called for its effect: it creates the folder on Drive, so that empty folders are
            // uploaded too.
            _remote_folder(top, entry.relative);
            continue;
        }
        const auto slash = entry.relative.rfind('/');
        const std::string parent = slash == std::string::npos ? top : _remote_folder(top, entry.relative.substr(0, slash));
        const std::int64_t size = file_size_now(entry.path);
        _send_file(job, entry.path, entry.relative, parent, [&](std::int64_t done, std::int64_t total) {
            // Turns one file's progress into the job's. With 200 bytes finished, a total of 300
            // and a file of 150, a report of 50 becomes 250 of 350, since 200 + 150 exceeds the
            // old total.
            _report(job, finished + done, std::max(job.total_bytes, finished + total));
        });
        finished += size;
        job.transferred_bytes = finished;
        _report(job, finished, std::max(job.total_bytes, finished));
    }
}

// Returns the Drive ID of a folder below the top one, looking in memory, then in the settings,
// then creating what is missing. For "a/b/c" the loop visits "a", "a/b" and "a/b/c", using the ID
// of one level as the parent of the next.
std::string TransferQueue::_remote_folder(const std::string& top_id, const std::string& relative) {
    // The settings table is the map that outlives the run; entries are never
    // removed or changed, so the job keeps what it read or wrote in memory.
    const std::string wanted = folder_key(top_id, relative);
    if (auto cached = folders_.find(wanted); cached != folders_.end()) return cached->second;
    const std::string known = database_.get_setting(wanted);
    if (!known.empty()) return folders_[wanted] = known;
    std::string current = top_id;
    std::string prefix;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const std::string component =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        prefix = prefix.empty() ? component : prefix + "/" + component;
        const std::string stored = database_.get_setting(folder_key(top_id, prefix));
        if (!stored.empty()) {
            current = stored;
        } else {
            const std::string created = text_of(drive_.create_folder(component, current), "id");
            if (created.empty()) throw PelkError(MSG_FOLDER_WITHOUT_ID);
            // Stored level by level, so a failure deeper down does not make the next attempt
            // repeat the levels already created.
            database_.set_setting(folder_key(top_id, prefix), created);
            current = created;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return folders_[wanted] = current;
}

// Matches the exact name and returns the first hit when several children share it, as Drive allows
// equal names in one folder.
std::optional<RemoteEntry> TransferQueue::_existing_child(const std::string& parent_id, const std::string& name) {
    try {
        for (auto& child : drive_.list_children(parent_id))
            if (child.name == name) return child;
    } catch (const std::exception&) {
        // Not found: the file is sent anew.
    }
    return std::nullopt;
}

std::string TransferQueue::_send_file(TransferJob& job, const std::filesystem::path& file, const std::string& relative,
                                      const std::string& parent_id,
                                      const std::function<void(std::int64_t, std::int64_t)>& report) {
    const std::string name = path_utf8(file.filename());
    const std::int64_t size = file_size_now(file);
    const std::int64_t modified = file_time_ns(std::filesystem::last_write_time(file));

    // What to do: create a new file, or replace the content of `replace_id`.
    std::string replace_id;
    // The listing is skipped on a first attempt, which has nothing of its own to find. On later
    // attempts it keeps a file that was already sent from appearing twice.
    if (job.attempts > 1) {
        if (auto existing = _existing_child(parent_id, name)) {
            // Same size is not the same content: Drive's MD5 decides when it gives one.
            const bool same = existing->size == size && (!existing->md5 || *existing->md5 == md5_file(file));
            if (same) {
                // Reports the skipped file as fully done, so the job's counters advance as if it
                // had been sent.
                report(size, size);
                return existing->file_id;
            }
            replace_id = existing->file_id;
        }
    }

    // A session of an earlier attempt is resumed when it went to the same
    // place and the local file has not changed since. A file that fits in one
    // piece (pieces are at least 1 MiB) has nothing to resume and keeps none.
    const bool resumable = size > SMALLEST_PIECE;
    const std::string key = session_key(*job.id, relative);
    // Part of the stored record, so that a session opened to create a file in a folder is not
    // continued as a replacement of an existing file, or the reverse.
    const std::string target = replace_id.empty() ? "parent:" + parent_id : "file:" + replace_id;
    UploadSession session;
    if (resumable) {
        // With exceptions turned off, text that is not JSON gives a discarded value; is_object()
        // is then false and a new session is started.
        const auto stored = nlohmann::json::parse(database_.get_setting(key), nullptr, false);
        if (stored.is_object() && stored.value("target", "") == target && stored.value("size", -1LL) == size &&
            stored.value("modified_ns", -1LL) == modified)
            session.url = _open_session(stored);
        // Saves the address when it is handed over, before the upload call returns, so an
        // interrupted upload can be resumed. If sealing fails, an empty value replaces any older
        // record. The lambda refers to locals of this call and must not outlive it.
        session.on_opened = [&](const std::string& url) {
            const std::string sealed = _seal_session(url);
            database_.set_setting(key, sealed.empty() ? std::string()
                                                      : nlohmann::json{{"sealed_url", sealed},
                                                                       {"target", target},
                                                                       {"size", size},
                                                                       {"modified_ns", modified}}
                                                            .dump());
        };
    }
    const ProgressCallback progress = [&](std::int64_t done, std::int64_t total) {
        // Checked before reporting: a pause or cancel throws out of the upload here and leaves the
        // stored session in place for a later attempt.
        _check(job);
        report(done, total);
    };
    const DriveItem item = replace_id.empty()
                               ? drive_.upload_file_resumable(file, name, parent_id, session, progress)
                               : drive_.update_file_resumable(replace_id, file, name, session, progress);
    // Reached only after success. A finished session must not be picked up again, so its record is
    // emptied.
    if (resumable) database_.set_setting(key, "");
    return text_of(item, "id");
}

std::string TransferQueue::_seal_session(const std::string& url) {
    try {
        // base64url keeps the sealed bytes as plain ASCII, which the caller's dump() relies on: it
        // throws for strings that are not valid UTF-8.
        return encode_base64url(protect_bytes(url));
    } catch (const std::exception& e) {
        // Not kept: a restart then sends the file from its start.
        get_logger("transfers.queue")->warn("Sessão de envio não guardada: {}", e.what());
        return "";
    }
}

std::string TransferQueue::_open_session(const nlohmann::json& stored) {
    // Kept in the open by earlier versions: still resumed.
    if (!stored.contains("sealed_url")) return stored.value("url", "");
    try {
        const auto blob = decode_base64url(stored.value("sealed_url", ""));
        if (!blob) return "";
        return unprotect_bytes(*blob);
    } catch (const std::exception&) {
        // An empty address makes the upload start over, which costs time but does not fail the
        // job.
        return "";
    }
}

// ---- downloads ---------------------------------------------------------------------

void TransferQueue::_download(TransferJob& job) {
    const std::string id = job.remote_file_id.empty() ? job.source : job.remote_file_id;
    const DriveItem details = drive_.get_file_details(id);
    RemoteEntry entry;
    entry.file_id = id;
    entry.relative_path = job.display_name;
    entry.name = text_of(details, "name").empty() ? job.display_name : text_of(details, "name");
    entry.mime_type = text_of(details, "mimeType").empty() ? "application/octet-stream" : text_of(details, "mimeType");
    entry.is_folder = entry.mime_type == GOOGLE_FOLDER_MIME;
    const std::int64_t drive_size = size_of(details);
    // -1 from size_of means Drive gave no size. A real 0 is kept, so an empty file does not take
    // over the job's old total.
    entry.size = drive_size >= 0 ? drive_size : std::max<std::int64_t>(0, job.total_bytes);
    entry.modified_time = text_of(details, "modifiedTime");
    if (const auto md5 = text_of(details, "md5Checksum"); !md5.empty()) entry.md5 = md5;
    if (auto parents = details.find("parents"); parents != details.end() && parents->is_array())
        for (const auto& p : *parents)
            if (p.is_string()) entry.parents.push_back(p.get<std::string>());

    // The checks run inside the manager's progress callback, so a pause or cancel leaves
    // download() as an exception.
    CloudManager manager(drive_, status_callback_, [&](const std::string&, std::int64_t done, std::int64_t total) {
        _check(job);
        _report(job, done, std::max(job.total_bytes, total));
    });
    std::int64_t written = 0;
    for (const auto& path : manager.download(entry, utf8_path(job.destination))) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) written += static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
    }
    // For a folder the count is raised to the known total: 480 bytes on disk against a total of
    // 500 are reported as 500. A single file reports what was found on disk.
    const std::int64_t count = entry.is_folder ? std::max(written, job.total_bytes) : written;
    _report(job, count, std::max(job.total_bytes, count));
}

}  // namespace pelk
