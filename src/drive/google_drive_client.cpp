/*
 * Carries out the Drive operations over HTTP, with requests handed to one RequestExecutor that
 * applies the retry policy. Metadata calls go through _json_call, and listings through
 * _list_pages, which follows page tokens and feeds both flat lists and the folder walk of
 * snapshot. Uploads open a resumable session and send pieces from the offset Drive confirms.
 * Downloads stream into a ".part" file that is hashed on the way, checked, flushed and then moved
 * to a free final name. Values missing from an answer read as empty, and the callers decide
 * whether that is an error.
 */
#include "drive/google_drive_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "core/constants.h"
#include "core/files.h"
#include "core/google_endpoint.h"
#include "core/md5.h"
#include "core/text.h"
#include "drive/drive_names.h"
#include "drive/network_messages.h"
#include "drive/snapshot_builder.h"

namespace pelk {

namespace {

constexpr std::string_view MSG_DRIVE_ROOT_UNAVAILABLE = "A raiz do Meu Drive não pôde ser acessada.";
constexpr std::string_view MSG_REMOTE_FOLDER_INVALID = "A pasta remota configurada é inválida ou está na lixeira.";
constexpr std::string_view MSG_REMOTE_FOLDER_MISSING = "Informe a pasta remota ou selecione a raiz do Meu Drive.";
constexpr std::string_view MSG_NOT_EXPORTABLE = "Formato Google não exportável automaticamente: ";
constexpr std::string_view MSG_BAD_ANSWER = "Resposta inesperada do Google Drive.";
constexpr std::string_view MSG_CHECKSUM_MISMATCH = "O conteúdo baixado não confere com o do Google Drive: ";
constexpr std::string_view MSG_LOCAL_WRITE = "Falha ao gravar o arquivo local: ";
constexpr std::string_view MSG_LOCAL_READ = "Falha ao ler o arquivo local: ";

const std::string JSON_TYPE = "application/json; charset=UTF-8";
// Without it Drive answers 404 for every item of a shared drive, so it goes
// on every call that takes it (harmless for items of My Drive).
const std::pair<std::string, std::string> ALL_DRIVES = {"supportsAllDrives", "true"};

// A missing key, a null and a value of another type all give "", so callers need one test for "not
// there". find on a JSON value that is not an object returns end(), so an unexpected answer does
// not throw here.
std::string text_field(const DriveItem& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_field(const DriveItem& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

// Drive sends 64-bit numbers as decimal strings, and plain integers are taken too. Folders and
// items without a size give 0, and so does text that is not a number to its last character, such
// as "12x".
std::int64_t size_field(const DriveItem& item) {
    auto it = item.find("size");
    if (it == item.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (!it->is_string()) return 0;
    const auto& text = it->get_ref<const std::string&>();
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

DriveItem parse_item(const HttpResponse& response) {
    // An empty body is a valid answer, as for a DELETE, and becomes an empty object so that field
    // lookups still work. The last argument of parse turns exceptions off; bad JSON comes back as
    // a discarded value and is reported below.
    if (response.body.empty()) return DriveItem::object();
    auto item = DriveItem::parse(response.body, nullptr, false);
    if (item.is_discarded()) throw PelkError(std::string(MSG_BAD_ANSWER));
    return item;
}

// IDs are escaped like typed text, because a quote inside one would end the string early in the
// query.
std::string quoted_id(const std::string& id) {
    std::string out = "'";
    out.append(escape_query_text(id));
    out.push_back('\'');
    return out;
}

// "bytes=0-N" of a 308 answer: the count of bytes the session holds.
std::int64_t held_bytes(const HttpResponse& response) {
    // A 308 without a Range header means that the session holds nothing yet, so sending starts at
    // byte 0.
    auto range = find_header(response.headers, "Range");
    if (!range) return 0;
    const auto dash = range->rfind('-');
    if (dash == std::string::npos) return 0;
    std::int64_t last = -1;
    auto [ptr, ec] = std::from_chars(range->data() + dash + 1, range->data() + range->size(), last);
    if (ec != std::errc()) return 0;
    // The header names the last byte held, counted from 0: "bytes=0-524287" gives 524288, which is
    // both the count held and the offset of the next piece.
    return last + 1;
}

// "bytes A-B/T" or "bytes */T" of a ranged answer.
struct ContentRange {
    std::int64_t first = -1;  // -1 for "*"
    std::int64_t total = -1;  // -1 when unknown ("/*")
};

std::optional<ContentRange> content_range(const HttpHeaders& headers) {
    auto value = find_header(headers, "Content-Range");
    if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
    const std::string_view spec = std::string_view(*value).substr(6);
    const auto slash = spec.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange range;
    // The whole text must be a number. from_chars accepts a leading minus and stops quietly at
    // other characters, so both the end position and the sign are checked.
    const auto number = [](std::string_view text, std::int64_t& out) {
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
    };
    const std::string_view bytes = spec.substr(0, slash), total = spec.substr(slash + 1);
    if (total != "*" && !number(total, range.total)) return std::nullopt;
    if (bytes != "*") {
        const auto dash = bytes.find('-');
        if (dash == std::string_view::npos || !number(bytes.substr(0, dash), range.first)) return std::nullopt;
    }
    return range;
}

// Content-Length of an answer, or -1 when it has none.
std::int64_t content_length(const HttpHeaders& headers) {
    auto value = find_header(headers, "Content-Length");
    std::int64_t length = -1;
    if (!value) return -1;
    // A value with anything after the digits counts as unknown rather than as a shorter length,
    // which would make a download look complete too early.
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    return ec == std::errc() && ptr == value->data() + value->size() ? length : -1;
}

// The ".part" file of a download: written in order, emptied when the
// content starts over, and removed unless the download completes (a failure,
// a cancel or a progress callback that throws leaves nothing behind).
class PartFile {
public:
    // When opening fails the constructor throws and the destructor does not run, so a file that
    // could not be opened is not removed either.
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {
        file_ = open_file(path_, "wb");
        if (!file_) throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(path_));
    }
    // The file is closed before it is removed, because Windows does not normally delete an open
    // file. After close() the pointer is null, which avoids a second fclose.
    ~PartFile() {
        if (file_) std::fclose(file_);
        // A failed or stopped download leaves nothing behind: a kept ".part"
        // only holds disk space (on a full disk, the space the next try needs).
        if (!kept_) {
            // The error_code form of remove does not throw for a failed removal; an exception
            // leaving a destructor would end the program, above all while another one is already
            // on its way.
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    // The finished file has been moved to its final name.
    void keep() { kept_ = true; }
    // A copy would hold the same FILE pointer and path, so the file would be closed twice and
    // perhaps removed under its other owner.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // The hash and the count move on only after the full write succeeded, so both describe the
    // same bytes. size() includes bytes still in the stdio buffer.
    void write(const char* data, std::size_t n) {
        if (std::fwrite(data, 1, n, file_) != n) throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(path_));
        md5_.update(data, n);
        size_ += static_cast<std::int64_t>(n);
    }
    // File, hash, size and write-back mark go back to the start together. With an old
    // written_back_ the new bytes below that mark would be skipped by start_writeback; with an old
    // hash the MD5 check would fail.
    void restart() {
        if (!truncate_file(file_))
            throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(path_));
        md5_.reset();
        size_ = 0;
        written_back_ = 0;
    }
    void close() {
        // On disk before the rename, so a crash never leaves a short file under the final name.
        const bool ok = flush_to_disk(file_);
        // The file is closed even when the flush failed, and the pointer is cleared before the
        // throw, so the destructor has just the removal left to do. fclose is checked as well
        // because it can report a late write error.
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!ok || !closed) throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(path_));
    }
    // Starts writing what has arrived to the disk without waiting for it, so
    // the flush before the rename does not have the whole file left to write.
    void start_writeback() {
        // sync_file_range sees only what the kernel has, so the stdio buffer must be emptied
        // first.
        if (std::fflush(file_) != 0) throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(path_));
#ifdef __linux__
        // A length of 0 would mean "up to the end of the file" to sync_file_range, hence the test.
        // Its result is not used: this call merely starts the work early, and close() does the
        // flush that counts.
        if (size_ > written_back_)
            ::sync_file_range(fileno(file_), written_back_, size_ - written_back_, SYNC_FILE_RANGE_WRITE);
        written_back_ = size_;
#endif
    }
    std::int64_t size() const { return size_; }
    std::string md5() { return md5_.hex(); }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    // 32 blocks of 1 MiB: when the machine is busy the hashing thread waits
    // for a core now and then, and the stream goes on meanwhile instead of
    // stopping at once (measured: about a third faster under load).
    BackgroundMd5 md5_{1048576, 32};
    // Bytes written since the start or the last restart. The download uses it as the offset of its
    // next Range request, so it has to match the file's content exactly.
    std::int64_t size_ = 0;
    std::int64_t written_back_ = 0;
    // Set after the move to the final name has succeeded; until then the destructor removes the
    // file.
    bool kept_ = false;
};

// The ".part" name beside a final file. A name that the suffix would push past
// the 255 bytes a file name may hold gets a short name of its own instead.
std::filesystem::path part_path_for(const std::filesystem::path& final_path) {
    std::filesystem::path part = final_path;
    part += ".part";
    // Measured on the name alone, not the path. A 250-byte name gives exactly 255 bytes with
    // ".part" and is kept; one of 251 bytes takes the hashed name below.
    if (path_utf8(part.filename()).size() <= 255) return part;
    const std::string name = path_utf8(final_path.filename());
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a: stable per name, no clash with a user's name in practice
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
    char text[40];
    // The text is 27 characters long (6 for the prefix, 16 hex digits, 5 for the suffix) plus the
    // closing null, so the buffer of 40 holds it.
    std::snprintf(text, sizeof text, ".pelk-%016llx.part", static_cast<unsigned long long>(hash));
    // The part file stays in the folder of the final file, so that the last step can be a rename
    // within one file system.
    return final_path.parent_path() / text;
}

}  // namespace

namespace {

// A cancel token already present in the HTTP settings wins; the client's own token fills the gap
// so that a transport made here can be stopped too.
HttpSettings with_cancel(HttpSettings settings, const CancelTokenPtr& cancel) {
    if (!settings.cancel) settings.cancel = cancel;
    return settings;
}

}  // namespace

// The executor is built from the dereferenced transport and credentials, so both must be set
// before it and live as long as it does. The chunk size is clamped to 1 to 128 MiB: 0 becomes 1
// and 500 becomes 128. Whole MiB also satisfy Drive's rule that upload pieces, except the last,
// are multiples of 256 KiB.
GoogleDriveClient::GoogleDriveClient(std::shared_ptr<AccessTokenSource> credentials, int chunk_size_mb,
                                     GoogleDriveClientOptions options)
    : credentials_(std::move(credentials)),
      transport_(options.transport ? options.transport
                                   : std::make_shared<CurlTransport>(with_cancel(options.http, options.cancel))),
      executor_(*transport_, *credentials_, options.retry, std::move(options.hooks), options.cancel,
                std::move(options.on_retry_wait)),
      chunk_size_(static_cast<std::int64_t>(std::clamp(chunk_size_mb, 1, 128)) * 1048576),
      api_root_(google_url("https://www.googleapis.com")) {}

// Parameter names and values are encoded here, but the path is inserted as it is, so callers must
// pass IDs through url_encode first. The first parameter follows '?', the later ones '&'.
std::string GoogleDriveClient::_api_url(const std::string& path, const Params& params) const {
    std::string url = api_root_ + "/drive/v3/" + path;
    char sep = '?';
    for (const auto& [key, value] : params) {
        url += sep;
        url += url_encode(key) + "=" + url_encode(value);
        sep = '&';
    }
    return url;
}

std::string GoogleDriveClient::_upload_url(const std::string& path, const Params& params) const {
    // Cuts the root off the normal address and puts "/upload" between the two, so
    // ".../drive/v3/files?x=1" becomes ".../upload/drive/v3/files?x=1".
    return api_root_ + "/upload" + _api_url(path, params).substr(api_root_.size());
}

// The body is turned into text once, and the lambda builds a fresh request from it whenever the
// executor asks, so repeated tries send the same bytes. A null body sends neither content nor a
// Content-Type.
DriveItem GoogleDriveClient::_json_call(const std::string& method, const std::string& url, const DriveItem* body) {
    const std::string payload = body ? body->dump() : std::string();
    auto response = executor_.execute([&] {
        HttpRequest request;
        request.method = method;
        request.url = url;
        if (body) {
            request.headers.emplace_back("Content-Type", JSON_TYPE);
            request.body = payload;
        }
        return request;
    });
    return parse_item(response);
}

// ---- account and root folder ---------------------------------------------

std::map<std::string, std::string> GoogleDriveClient::account_info() {
    const auto about = _json_call(
        "GET", _api_url("about", {{"fields", "user(displayName,emailAddress,photoLink),storageQuota"}}), nullptr);
    // The key is tested before it is read, because operator[] on a const JSON object requires the
    // key to exist.
    const auto user = about.contains("user") && about["user"].is_object() ? about["user"] : DriveItem::object();
    const auto quota =
        about.contains("storageQuota") && about["storageQuota"].is_object() ? about["storageQuota"] : DriveItem::object();
    // Drive leaves out the limit for accounts with unlimited storage. Such an account gets "0", so
    // a limit of 0 does not mean a full one.
    auto quota_text = [&](const char* key) {
        auto text = text_field(quota, key);
        return text.empty() ? std::string("0") : text;
    };
    return {
        {"name", text_field(user, "displayName")},
        {"email", text_field(user, "emailAddress")},
        {"photo", text_field(user, "photoLink")},
        {"usage", quota_text("usage")},
        {"limit", quota_text("limit")},
    };
}

// Three ways in order of priority: the Drive root, a given folder ID, then a folder name looked up
// directly under the root and created when absent. The first two check that the item is a folder
// outside the trash.
std::string GoogleDriveClient::ensure_root_folder(const std::string& folder_id, const std::string& folder_name,
                                                  bool use_drive_root) {
    const std::string id = trim_whitespace(folder_id);
    auto usable_folder = [&](const std::string& which) {
        const auto item = _json_call("GET", _api_url("files/" + url_encode(which), {{"fields", "id,name,mimeType,trashed"}, ALL_DRIVES}),
                                     nullptr);
        const bool ok = !bool_field(item, "trashed") && text_field(item, "mimeType") == GOOGLE_FOLDER_MIME;
        return std::make_pair(ok, text_field(item, "id"));
    };
    if (use_drive_root || ascii_lower(id) == "root") {
        if (!usable_folder("root").first) throw PelkError(std::string(MSG_DRIVE_ROOT_UNAVAILABLE));
        // Gives back the alias, not the folder's real ID. Code that needs the real one, like
        // start_changes, has to ask Drive for it.
        return "root";
    }
    if (!id.empty()) {
        auto [ok, found_id] = usable_folder(id);
        if (!ok) throw PelkError(std::string(MSG_REMOTE_FOLDER_INVALID));
        return found_id;
    }
    const std::string name = trim_whitespace(folder_name);
    if (name.empty()) throw PelkError(std::string(MSG_REMOTE_FOLDER_MISSING));
    // The search covers direct children of the root, so a folder of the same name deeper in the
    // tree is not taken.
    const std::string query = "name = '" + escape_query_text(name) + "' and mimeType = '" +
                              std::string(GOOGLE_FOLDER_MIME) + "' and 'root' in parents and trashed = false";
    const std::string search_url =
        _api_url("files", {{"q", query},
                           {"spaces", "drive"},
                           {"fields", "files(id,name)"},
                           {"pageSize", "10"},
                           ALL_DRIVES,
                           {"includeItemsFromAllDrives", "true"}});
    // Drive's name matching may be looser than ours; the folder must carry exactly this name.
    auto found_in = [&](const HttpResponse& listing) -> std::string {
        // An exact match with an ID is required; when several folders carry the name, the first in
        // Drive's order is used. An empty text means that none was found.
        const auto answer = nlohmann::json::parse(listing.body, nullptr, false);
        if (answer.is_object() && answer.contains("files") && answer["files"].is_array())
            for (const auto& file : answer["files"])
                if (text_field(file, "name") == name && !text_field(file, "id").empty()) return text_field(file, "id");
        return "";
    };
    auto search = [&] {
        HttpRequest request;
        request.method = "GET";
        request.url = search_url;
        return request;
    };
    std::string found = found_in(executor_.execute(std::function<HttpRequest()>(search)));
    if (!found.empty()) return found;

    // A creation whose answer was lost may have made the folder all the
    // same: every new try looks for it first, so one folder is ever made.
    const DriveItem body = {{"name", name}, {"mimeType", GOOGLE_FOLDER_MIME}, {"parents", {"root"}}};
    const std::string payload = body.dump();
    // Counts the runs of the lambda below. The first run skips the search because the same one was
    // made just above; later runs may follow a creation whose answer was lost.
    int tries = 0;
    auto response = executor_.execute([&](RequestExecutor::Sender& sender) -> HttpResponse {
        if (tries++ > 0) {
            HttpResponse listing = sender.send(search());
            if (listing.status / 100 != 2) return listing;  // classified like any answer
            found = found_in(listing);
            // A successful listing ends the executor's work without a POST. The caller then has to
            // look at `found`, because the response is a list and not a new folder.
            if (!found.empty()) return listing;
        }
        HttpRequest create;
        create.method = "POST";
        create.url = _api_url("files", {{"fields", std::string(FIELDS)}, ALL_DRIVES});
        create.headers.emplace_back("Content-Type", JSON_TYPE);
        create.body = payload;
        return sender.send(create);
    });
    if (!found.empty()) return found;
    return text_field(parse_item(response), "id");
}

// ---- listings --------------------------------------------------------------

RemoteEntry GoogleDriveClient::_entry_from_item(const DriveItem& item) {
    // Fills an entry from fields that may be missing. The relative path is the bare Drive name at
    // first; snapshot hands the entry to the builder together with the path of its folder.
    RemoteEntry entry;
    entry.file_id = text_field(item, "id");
    entry.name = text_field(item, "name");
    entry.relative_path = entry.name;
    entry.mime_type = text_field(item, "mimeType");
    if (entry.mime_type.empty()) entry.mime_type = "application/octet-stream";
    entry.is_folder = entry.mime_type == GOOGLE_FOLDER_MIME;
    entry.size = size_field(item);
    entry.modified_time = text_field(item, "modifiedTime");
    auto md5 = text_field(item, "md5Checksum");
    // Items without a checksum, such as Google documents, keep the optional empty instead of
    // holding "", and the download then skips its comparison.
    if (!md5.empty()) entry.md5 = md5;
    entry.trashed = bool_field(item, "trashed");
    if (auto it = item.find("parents"); it != item.end() && it->is_array())
        for (const auto& parent : *it)
            if (parent.is_string()) entry.parents.push_back(parent.get<std::string>());
    entry.shared = bool_field(item, "shared");
    entry.web_view_link = text_field(item, "webViewLink");
    return entry;
}

void GoogleDriveClient::_list_pages(const std::string& query, const std::string& order_by,
                                    const std::function<void(const DriveItem&)>& on_item) {
    // An empty token stands for the first page. Query, order and fields stay the same on later
    // pages, as Drive's page tokens belong to the query that produced them.
    std::string page_token;
    const std::string fields = "nextPageToken,files(" + std::string(FIELDS) + ")";
    do {
        Params params = {{"q", query},         {"spaces", "drive"},
                         {"fields", fields},   {"pageSize", "1000"},
                         ALL_DRIVES,           {"includeItemsFromAllDrives", "true"}};
        if (!order_by.empty()) params.emplace_back("orderBy", order_by);
        if (!page_token.empty()) params.emplace_back("pageToken", page_token);
        const auto page = _json_call("GET", _api_url("files", params), nullptr);
        if (auto it = page.find("files"); it != page.end() && it->is_array())
            for (const auto& item : *it) on_item(item);
        // The last page has no nextPageToken, which text_field turns into "" and so ends the loop.
        // A page without files does not end it, since Drive may send one before the last.
        page_token = text_field(page, "nextPageToken");
    } while (!page_token.empty());
}

std::vector<RemoteEntry> GoogleDriveClient::_paged_query(const std::string& query, const std::string& order_by) {
    std::vector<RemoteEntry> entries;
    _list_pages(query, order_by, [&](const DriveItem& item) { entries.push_back(_entry_from_item(item)); });
    return entries;
}

std::map<std::string, RemoteEntry> GoogleDriveClient::snapshot(const std::string& root_folder_id) {
    SnapshotBuilder builder;
    // Walks the tree level by level. A queue entry holds a folder's ID and its path relative to
    // the root, which is "" for the root itself.
    std::deque<std::pair<std::string, std::string>> queue = {{root_folder_id, ""}};
    while (!queue.empty()) {
        // Copies the pair out of the queue. A reference would be left dangling by the pop_front on
        // the next line.
        auto [folder_id, base] = queue.front();
        queue.pop_front();
        const std::string query = quoted_id(folder_id) + " in parents and trashed = false";
        _list_pages(query, "folder,name_natural", [&](const DriveItem& item) {
            // The children's base path comes from the entry the builder returns, not from the raw
            // Drive name, so a folder renamed for local use passes that name on to what it
            // contains.
            const RemoteEntry& entry = builder.add(base, _entry_from_item(item));
            if (entry.is_folder) queue.emplace_back(entry.file_id, entry.relative_path);
        });
    }
    return builder.take();
}

std::vector<RemoteEntry> GoogleDriveClient::list_children(const std::string& parent_id) {
    return _paged_query(quoted_id(parent_id) + " in parents and trashed = false", "folder,name_natural");
}

std::vector<RemoteEntry> GoogleDriveClient::search_files(const std::string& query,
                                                         const std::optional<std::string>& parent_id) {
    const std::string text = trim_whitespace(query);
    // A blank search returns no entries without asking Drive. With a parent given, the query below
    // covers that folder's direct children and not its subfolders.
    if (text.empty()) return {};
    std::string q = "name contains '" + escape_query_text(text) + "' and trashed = false";
    if (parent_id) q += " and " + quoted_id(*parent_id) + " in parents";
    return _paged_query(q, "folder,name_natural");
}

std::vector<RemoteEntry> GoogleDriveClient::list_shared_with_me() {
    return _paged_query("sharedWithMe = true and trashed = false", "modifiedTime desc");
}

std::vector<RemoteEntry> GoogleDriveClient::list_trashed() { return _paged_query("trashed = true", "modifiedTime desc"); }

// ---- item operations -------------------------------------------------------

DriveItem GoogleDriveClient::create_folder(const std::string& name, const std::string& parent_id) {
    // The inner braces around parent_id make a JSON array with one element, the form Drive expects
    // for parents.
    const DriveItem body = {{"name", name}, {"mimeType", GOOGLE_FOLDER_MIME}, {"parents", {parent_id}}};
    return _json_call("POST", _api_url("files", {{"fields", std::string(FIELDS)}, ALL_DRIVES}), &body);
}

void GoogleDriveClient::trash_file(const std::string& file_id) {
    // PATCH changes just the fields in the body, so name, parents and content stay as they are.
    // restore_file sends the same request with the opposite value.
    const DriveItem body = {{"trashed", true}};
    _json_call("PATCH", _api_url("files/" + url_encode(file_id), {{"fields", "id,trashed"}, ALL_DRIVES}), &body);
}

void GoogleDriveClient::restore_file(const std::string& file_id) {
    const DriveItem body = {{"trashed", false}};
    _json_call("PATCH", _api_url("files/" + url_encode(file_id), {{"fields", "id,trashed"}, ALL_DRIVES}), &body);
}

DriveItem GoogleDriveClient::rename_file(const std::string& file_id, const std::string& name) {
    const DriveItem body = {{"name", name}};
    return _json_call("PATCH", _api_url("files/" + url_encode(file_id), {{"fields", std::string(FIELDS)}, ALL_DRIVES}),
                      &body);
}

// Two calls: the present parents are read first, then one PATCH adds the new parent and removes
// the others. An item with parents A and B moved to B sends addParents=B and removeParents=A.
DriveItem GoogleDriveClient::move_file(const std::string& file_id, const std::string& new_parent_id) {
    const auto current = _json_call("GET", _api_url("files/" + url_encode(file_id), {{"fields", "parents"}, ALL_DRIVES}), nullptr);
    std::string remove;
    if (auto it = current.find("parents"); it != current.end() && it->is_array()) {
        for (const auto& parent : *it) {
            // Removing the parent that is also being added would leave the item without it.
            if (!parent.is_string() || parent.get<std::string>() == new_parent_id) continue;
            if (!remove.empty()) remove += ",";
            remove += parent.get<std::string>();
        }
    }
    Params params = {{"addParents", new_parent_id}};
    if (!remove.empty()) params.emplace_back("removeParents", remove);
    params.emplace_back("fields", std::string(FIELDS));
    params.emplace_back(ALL_DRIVES);
    // Parents are changed through the address, so the body is an empty object. It is still passed,
    // which makes _json_call send "{}" with its content type.
    const DriveItem body = DriveItem::object();
    return _json_call("PATCH", _api_url("files/" + url_encode(file_id), params), &body);
}

DriveItem GoogleDriveClient::copy_file(const std::string& file_id, const std::string& name,
                                       const std::string& parent_id) {
    const DriveItem body = {{"name", name}, {"parents", {parent_id}}};
    return _json_call("POST", _api_url("files/" + url_encode(file_id) + "/copy", {{"fields", std::string(FIELDS)}, ALL_DRIVES}),
                      &body);
}

DriveItem GoogleDriveClient::get_file_details(const std::string& file_id) {
    return _json_call(
        "GET",
        _api_url("files/" + url_encode(file_id), {{"fields", std::string(DETAIL_FIELDS)}, ALL_DRIVES}),
        nullptr);
}

std::vector<DriveItem> GoogleDriveClient::list_permissions(const std::string& file_id) {
    const auto answer = _json_call("GET",
                                   _api_url("files/" + url_encode(file_id) + "/permissions",
                                            {{"fields", std::string(PERMISSION_FIELDS)}, ALL_DRIVES}),
                                   nullptr);
    std::vector<DriveItem> permissions;
    if (auto it = answer.find("permissions"); it != answer.end() && it->is_array())
        for (const auto& p : *it) permissions.push_back(p);
    return permissions;
}

DriveItem GoogleDriveClient::create_permission(const std::string& file_id, const DriveItem& permission,
                                               bool send_notification_email) {
    // The notification choice goes into the address for users and groups alone; for other types,
    // such as "anyone", the argument has no effect.
    Params params;
    // Drive refuses sendNotificationEmail for anything but users and groups.
    const std::string type = permission.is_object() ? text_field(permission, "type") : std::string();
    if (type == "user" || type == "group")
        params.emplace_back("sendNotificationEmail", send_notification_email ? "true" : "false");
    params.emplace_back(ALL_DRIVES);
    params.emplace_back("fields",
                        "id,type,role,emailAddress,displayName,allowFileDiscovery,permissionDetails(inherited,inheritedFrom)");
    return _json_call("POST", _api_url("files/" + url_encode(file_id) + "/permissions", params), &permission);
}

void GoogleDriveClient::delete_permission(const std::string& file_id, const std::string& permission_id) {
    _json_call("DELETE",
               _api_url("files/" + url_encode(file_id) + "/permissions/" + url_encode(permission_id),
                        {ALL_DRIVES}),
               nullptr);
}

// ---- changes feed --------------------------------------------------------------

std::optional<ChangesStart> GoogleDriveClient::start_changes(const std::string& folder_id) {
    // The folder's own ID ("root" is only an alias) and its shared drive.
    const auto folder =
        _json_call("GET", _api_url("files/" + url_encode(folder_id), {{"fields", "id,driveId"}, ALL_DRIVES}), nullptr);
    // Both values come from Drive's answer. An item in My Drive has no driveId, so drive_id stays
    // empty, and list_changes later uses that to pick the log it reads.
    ChangesStart start;
    start.folder_id = text_field(folder, "id");
    start.drive_id = text_field(folder, "driveId");
    if (start.folder_id.empty()) throw PelkError(std::string(MSG_BAD_ANSWER));
    Params params = {ALL_DRIVES};
    if (!start.drive_id.empty()) params.emplace_back("driveId", start.drive_id);
    const auto token = _json_call("GET", _api_url("changes/startPageToken", params), nullptr);
    start.page_token = text_field(token, "startPageToken");
    // Without a token there is no point to continue from, so the call fails here instead of
    // handing the caller a start that cannot be used.
    if (start.page_token.empty()) throw PelkError(std::string(MSG_BAD_ANSWER));
    return start;
}

// Reads page after page and returns once Drive gives the token for next time. An error on a later
// page discards what was gathered, so the caller keeps its old token and can read the same span
// again.
ChangesSince GoogleDriveClient::list_changes(const std::string& page_token, const std::string& drive_id) {
    ChangesSince since;
    const std::string fields = "nextPageToken,newStartPageToken,changes(changeType,removed,fileId,driveId,file(" +
                               std::string(FIELDS) + "))";
    std::string token = page_token;
    for (;;) {
        Params params = {{"pageToken", token},       {"pageSize", "1000"},
                         {"includeRemoved", "true"}, {"restrictToMyDrive", "false"},
                         {"spaces", "drive"},        {"fields", fields},
                         ALL_DRIVES};
        // A shared drive keeps its own log; My Drive's leaves shared drives out.
        if (!drive_id.empty()) {
            params.emplace_back("driveId", drive_id);
            params.emplace_back("includeItemsFromAllDrives", "true");
        }
        const auto page = _json_call("GET", _api_url("changes", params), nullptr);
        if (auto it = page.find("changes"); it != page.end() && it->is_array()) {
            for (const auto& item : *it) {
                DriveChange change;
                change.change_type = text_field(item, "changeType");
                change.file_id = text_field(item, "fileId");
                change.drive_id = text_field(item, "driveId");
                change.removed = bool_field(item, "removed");
                // A removed item carries no entry even if the answer holds a file object, so the
                // caller can rely on `file` being absent in that case.
                if (auto f = item.find("file"); !change.removed && f != item.end() && f->is_object())
                    change.file = _entry_from_item(*f);
                since.changes.push_back(std::move(change));
            }
        }
        const std::string next = text_field(page, "nextPageToken");
        // Drive ends the feed with newStartPageToken in place of nextPageToken. If both are
        // missing the answer is refused, because an empty token would lose the place in the feed.
        if (next.empty()) {
            since.new_start_token = text_field(page, "newStartPageToken");
            if (since.new_start_token.empty()) throw PelkError(std::string(MSG_BAD_ANSWER));
            return since;
        }
        token = next;
    }
}

// ---- uploads -----------------------------------------------------------------

DriveItem GoogleDriveClient::upload_file(const std::filesystem::path& local_path, const std::string& name,
                                         const std::string& parent_id, const ProgressCallback& progress) {
    const DriveItem metadata = {{"name", name}, {"parents", {parent_id}}};
    return _execute_upload("POST", _upload_url("files", {{"uploadType", "resumable"}, {"fields", std::string(FIELDS)}, ALL_DRIVES}),
                           metadata, local_path, progress);
}

DriveItem GoogleDriveClient::update_file(const std::string& file_id, const std::filesystem::path& local_path,
                                         const std::string& name, const ProgressCallback& progress) {
    // No parents here: Drive does not accept them in the body of an update. The file keeps its ID
    // and its place, and gets new content and the given name.
    const DriveItem metadata = {{"name", name}};
    return _execute_upload(
        "PATCH",
        _upload_url("files/" + url_encode(file_id),
                    {{"uploadType", "resumable"}, {"fields", std::string(FIELDS)}, ALL_DRIVES}),
        metadata, local_path, progress);
}

DriveItem GoogleDriveClient::upload_file_resumable(const std::filesystem::path& local_path, const std::string& name,
                                                   const std::string& parent_id, UploadSession& session,
                                                   const ProgressCallback& progress) {
    // The same request as upload_file; passing the session is what lets _execute_upload pick up an
    // earlier address and report a new one.
    const DriveItem metadata = {{"name", name}, {"parents", {parent_id}}};
    return _execute_upload("POST", _upload_url("files", {{"uploadType", "resumable"}, {"fields", std::string(FIELDS)}, ALL_DRIVES}),
                           metadata, local_path, progress, &session);
}

DriveItem GoogleDriveClient::update_file_resumable(const std::string& file_id, const std::filesystem::path& local_path,
                                                   const std::string& name, UploadSession& session,
                                                   const ProgressCallback& progress) {
    const DriveItem metadata = {{"name", name}};
    return _execute_upload(
        "PATCH",
        _upload_url("files/" + url_encode(file_id),
                    {{"uploadType", "resumable"}, {"fields", std::string(FIELDS)}, ALL_DRIVES}),
        metadata, local_path, progress, &session);
}

// Tries the caller's earlier session first, then opens new ones as needed. The opening request
// carries the metadata alone and returns an address, to which _send_pieces sends the content.
DriveItem GoogleDriveClient::_execute_upload(const std::string& method, const std::string& init_url,
                                             const DriveItem& metadata, const std::filesystem::path& local_path,
                                             const ProgressCallback& progress, UploadSession* session) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(local_path, ec);
    if (ec) throw std::filesystem::filesystem_error(std::string(MSG_LOCAL_READ) + path_utf8(local_path), local_path, ec);
    // The size is read once and goes into the opening request and each Content-Range, so the
    // session and its pieces agree on one total.
    const auto total = static_cast<std::int64_t>(size);
    // The type follows the local file's extension, not the name the item gets in Drive.
    const std::string mime = mime_type_for_name(path_utf8(local_path.filename()));
    const std::string payload = metadata.dump();

    // An earlier session of the caller goes on from what Drive holds; one
    // that Drive no longer knows is dropped and a new one opened.
    if (session && !session->url.empty()) {
        try {
            return _send_pieces(session->url, local_path, total, progress, true);
        } catch (const DriveApiError& e) {
            // Other errors leave session->url untouched, so the caller can try the same session
            // again later. After a 404 or 410 control falls through to the loop, which opens a new
            // one.
            if (e.status() != 404 && e.status() != 410) throw;
        }
    }
    // restarts counts sessions replaced here, apart from the executor's own retries. With
    // max_retries at 3, up to four sessions are opened before the error reaches the caller.
    for (int restarts = 0;; ++restarts) {
        const auto opened = executor_.execute([&] {
            HttpRequest request;
            request.method = method;
            request.url = init_url;
            request.follow_redirects = false;
            request.headers = {{"Content-Type", JSON_TYPE},
                               {"X-Upload-Content-Type", mime},
                               {"X-Upload-Content-Length", std::to_string(total)}};
            request.body = payload;
            return request;
        });
        auto location = find_header(opened.headers, "Location");
        // The session's address arrives in the Location header and nowhere else, so without it
        // there is nowhere to send the content.
        if (!location || location->empty()) throw PelkError(std::string(MSG_BAD_ANSWER));
        if (session) {
            // Runs for each new session, also one that replaces a dead one, so the address the
            // caller stores is not left pointing to the old session.
            session->url = *location;
            if (session->on_opened) session->on_opened(*location);
        }
        try {
            return _send_pieces(*location, local_path, total, progress);
        } catch (const DriveApiError& e) {
            // The session is gone (expired or lost by the server): start over from the first byte.
            const bool dead_session = e.status() == 404 || e.status() == 410;
            if (!dead_session || restarts >= executor_.policy().max_retries) throw;
        }
    }
}

// Sends the file in pieces and lets Drive's answers set the position: 308 means go on, 200 or 201
// means done. The address is taken by value because a Location header in an answer may replace it.
DriveItem GoogleDriveClient::_send_pieces(std::string session_url, const std::filesystem::path& local_path,
                                          std::int64_t total, const ProgressCallback& progress, bool resuming) {
    const std::string total_text = std::to_string(total);
    auto status_query = [&] {
        HttpRequest request;
        request.method = "PUT";
        request.url = session_url;
        // In this protocol 308 means "not complete yet". An HTTP client that follows redirects
        // would treat it as one and hide the answer needed here.
        request.follow_redirects = false;
        // A range of "*" with no content asks for the state of the session without sending bytes.
        // A complete session answers with the finished item instead of 308.
        request.headers = {{"Content-Range", "bytes */" + total_text}};
        return request;
    };
    auto finished = [](const HttpResponse& r) { return r.status == 200 || r.status == 201; };
    auto answered = [&](const HttpResponse& r) {
        return r.error == TransportError::NONE && (r.status == 308 || finished(r));
    };

    // offset and uncertain live outside the lambda, so a new try by the executor knows where the
    // last one stopped and whether that position can be relied on.
    std::int64_t offset = 0;
    // After a failed piece the session is asked how much it holds before anything is sent again.
    bool uncertain = resuming;
    for (;;) {
        bool piece_sent = false;
        const auto response = executor_.execute([&](RequestExecutor::Sender& sender) -> HttpResponse {
            piece_sent = false;
            if (uncertain) {
                auto answer = sender.send(status_query());
                // A failed query goes back to the executor with uncertain still set, so the next
                // try asks again. A finished answer means that an earlier piece did complete the
                // file although its answer was lost.
                if (!answered(answer) || finished(answer)) return answer;
                offset = held_bytes(answer);
                if (auto moved = find_header(answer.headers, "Location")) session_url = *moved;
                uncertain = false;
            }
            // With pieces of 8 MiB, a file of 20 MiB goes out as 8, 8 and 4 MiB; the last header
            // reads "bytes 16777216-20971519/20971520".
            const std::int64_t length = std::min(chunk_size_, total - offset);
            HttpRequest piece;
            if (length <= 0) {
                // Nothing left to send (or an empty file): ask the session to finish.
                piece = status_query();
            } else {
                piece.method = "PUT";
                piece.url = session_url;
                piece.follow_redirects = false;
                piece.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                       std::to_string(offset + length - 1) + "/" + total_text}};
                // The piece is described by path, offset and length instead of being loaded here.
                piece.body_file = FileSlice{local_path, offset, length};
            }
            // Set before the send, so a failure or an exception during it leaves the position in
            // doubt. Only a proper answer from the session clears it.
            uncertain = true;
            auto answer = sender.send(std::move(piece));
            if (answered(answer)) uncertain = false;
            piece_sent = true;
            return answer;
        });
        if (finished(response)) {
            auto item = parse_item(response);
            // The final report comes here even for an empty file, as (0, 0), or when the status
            // query alone showed that the upload was complete.
            if (progress) progress(total, total);
            return item;
        }
        if (response.status != 308) throw PelkError(std::string(MSG_BAD_ANSWER));
        if (auto moved = find_header(response.headers, "Location")) session_url = *moved;
        // Drive may keep less than was sent. If bytes 0 to 8388607 went out and the answer says
        // "bytes=0-4194303", the next piece starts at 4194304; adding the piece's length instead
        // would leave a gap.
        offset = held_bytes(response);
        if (piece_sent && progress) progress(std::min(offset, total), total);
    }
}

// ---- downloads ---------------------------------------------------------------

std::filesystem::path GoogleDriveClient::download_file(const RemoteEntry& entry,
                                                       const std::filesystem::path& destination,
                                                       const ProgressCallback& progress) {
    return download_file_hashed(entry, destination, progress).path;
}

// Picks the final name, fills a ".part" file by export or direct download, checks the MD5 where
// Drive gave one, then flushes and moves the file. An exception before the move makes PartFile
// remove what was written.
DownloadedFile GoogleDriveClient::download_file_hashed(const RemoteEntry& entry,
                                                       const std::filesystem::path& destination,
                                                       const ProgressCallback& progress) {
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    std::filesystem::path final_path = destination;
    std::optional<ExportFormat> format;
    // Google's own formats have no bytes to download and must be exported. A type without an
    // export stops here, before a part file exists.
    if (entry.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0) {
        format = export_format(entry.mime_type);
        if (!format) throw PelkError(std::string(MSG_NOT_EXPORTABLE) + entry.mime_type);
        const std::string extension(format->extension);
        // The extension is appended, not swapped: a document saved as "Plan.v2" becomes
        // "Plan.v2.pdf", while "Plan.PDF" is left alone because the comparison ignores letter
        // case.
        if (ascii_lower(name_extension(path_utf8(destination.filename()))) != extension)
            final_path += extension;
    }
    // An unknown or zero size is reported as 1, so a callback that divides by the total does not
    // divide by zero.
    const std::int64_t reported_total = entry.size > 0 ? entry.size : 1;
    const std::filesystem::path part_path = part_path_for(final_path);
    PartFile part(part_path);

    if (format) {
        // Exports come whole (no ranges); a broken answer starts over.
        const std::string url =
            _api_url("files/" + url_encode(entry.file_id) + "/export", {{"mimeType", std::string(format->export_mime)}});
        executor_.execute([&] {
            HttpRequest request;
            request.url = url;
            request.accept_body = [&](int status, const HttpHeaders&) {
                // The body of an error answer is refused and so does not end up in the file. An
                // accepted one empties the file first, since a retry sends the export from its
                // beginning again.
                if (status != 200) return false;
                part.restart();
                return true;
            };
            request.body_sink = [&](const char* data, std::size_t n) { part.write(data, n); };
            return request;
        });
        if (progress) progress(part.size(), reported_total);
    } else {
        const std::string url = _api_url("files/" + url_encode(entry.file_id), {{"alt", "media"}, ALL_DRIVES});
        // Every chunk_size_ bytes the piece goes to the disk in the background
        // and the caller hears of it (its callback may throw to stop).
        std::int64_t next_report = chunk_size_;
        // Differs from every possible size, so an empty file still gets its one report after the
        // transfer.
        std::int64_t reported = -1;
        auto report = [&] {
            part.start_writeback();
            reported = part.size();
            if (progress) progress(part.size(), reported_total);
        };
        auto sink = [&](const char* data, std::size_t n) {
            while (n > 0) {
                // Splits what arrives at the report mark. With a 1 MiB chunk and 1040000 bytes
                // written, a block of 16384 is written as 8576 bytes, then the report, then 7808.
                // next_report stays ahead of the size between steps, so room is above zero.
                const auto room = static_cast<std::size_t>(next_report - part.size());
                const std::size_t take = std::min(n, room);
                part.write(data, take);
                data += take;
                n -= take;
                if (part.size() == next_report) {
                    report();
                    next_report += chunk_size_;
                }
            }
        };
        std::int64_t expected = -1;  // the content's size as the answer announces it; -1: unknown
        auto whole = [&] { return expected >= 0 && part.size() >= expected; };

        // One GET for the whole content. A connection lost on the way is picked
        // up at once with a Range from the bytes already written; only a try
        // that brought nothing new counts against the retry policy and waits.
        executor_.execute([&](RequestExecutor::Sender& sender) -> HttpResponse {
            for (;;) {
                // Read again on each pass and each retry, so a request continues from what the
                // file holds at that moment. At 0 no Range header is sent.
                const std::int64_t from = part.size();
                HttpRequest request;
                request.url = url;
                if (from > 0) request.headers = {{"Range", "bytes=" + std::to_string(from) + "-"}};
                request.accept_body = [&](int status, const HttpHeaders& headers) {
                    if (status == 200) {
                        // The whole content (a range ignored): it starts over.
                        if (part.size() > 0) {
                            part.restart();
                            next_report = chunk_size_;
                        }
                        // Without a Content-Length the end is unknown (-1), and only an answer
                        // that ends without a transport error can then count as complete.
                        expected = content_length(headers);
                        return true;
                    }
                    if (status != 206) return false;
                    // Only the bytes that follow ours may be appended.
                    const auto range = content_range(headers);
                    // A range starting elsewhere would leave a gap or repeat bytes in the file.
                    // Throwing also ends the download, which removes the part file.
                    if (!range || range->first != from) throw PelkError(std::string(MSG_BAD_ANSWER));
                    expected = range->total;
                    return true;
                };
                request.body_sink = sink;
                HttpResponse answer = sender.send(std::move(request));
                if (from > 0 && answer.status == 416 && answer.error == TransportError::NONE) {
                    // Asked from the end: the content is exactly what has arrived.
                    const auto range = content_range(answer.headers);
                    if (!range || range->total != from) throw PelkError(std::string(MSG_BAD_ANSWER));
                    expected = from;
                    // Rewritten as a success, so that the executor does not treat the 416 as an
                    // error.
                    answer.status = 200;
                    answer.body.clear();
                    return answer;
                }
                if (answer.status != 200 && answer.status != 206) return answer;  // classified as any answer
                // A connection that breaks after the last announced byte still delivered
                // everything, so its error is cleared. When the size is unknown, only a clean end
                // is accepted.
                if (whole() || (expected < 0 && answer.error == TransportError::NONE)) {
                    answer.error = TransportError::NONE;
                    return answer;
                }
                if (answer.error == TransportError::NONE) {
                    // Closed before the announced end without a transport error.
                    answer.error = TransportError::DROPPED;
                    answer.error_text = std::string(network_messages::ANSWER_INCOMPLETE);
                    answer.error_message = "media answer ended early";
                }
                // Only new bytes after ours count as headway; a content that
                // started over (a range ignored) waits like any failed try.
                const bool headway = answer.status == 206 ? part.size() > from : from == 0 && part.size() > 0;
                // Back to the executor and its retry policy. Its next run of this lambda resumes
                // from the bytes kept in the part file.
                if (!headway) return answer;
            }
        });
        // Reports the tail after the last full chunk. A size that is an exact multiple of the
        // chunk has been reported by the sink already.
        if (reported != part.size()) report();
    }
    const std::string written_md5 = part.md5();
    // Exports are left out because their bytes are produced by the conversion and have no checksum
    // in the entry. A mismatch throws while the part file is not yet kept, so it is removed.
    if (!format && entry.md5 && ascii_lower(*entry.md5) != written_md5)
        throw PelkError(std::string(MSG_CHECKSUM_MISMATCH) + entry.name);
    // Must come before the move: the data has to be on disk under the part name first, and Windows
    // does not normally rename a file that is still open.
    part.close();
    // Never over a file that appeared meanwhile: the next free name instead.
    std::filesystem::path written;
    try {
        // The result may carry a different name from final_path, so the caller has to use the
        // returned path and not the one it asked for.
        written = move_to_free_name(part_path, numbered_candidates(final_path));
    } catch (const std::filesystem::filesystem_error&) {
        throw PelkError(std::string(MSG_LOCAL_WRITE) + path_utf8(final_path));
    }
    // Called after the move succeeded. If the move throws, the part file is not marked as kept and
    // is cleaned up on the way out.
    part.keep();
    // The rename is an entry in the folder, so the folder is flushed as well as the file's own
    // content.
    flush_folder(written.parent_path());
    // The MD5 is given for exports too, where it describes the written file and was not compared
    // with anything.
    return {written, written_md5};
}

}  // namespace pelk
