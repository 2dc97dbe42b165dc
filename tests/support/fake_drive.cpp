/*
 * Keeps a Drive account as a flat map of items linked by parent ID and answers the gateway calls
 * from it. Paths are not stored: snapshot derives them by walking down from a folder, and tree and
 * id_at read its result. A simulated operation takes the lock and then goes through _enter, which
 * counts the call and raises random or planned faults before an item is touched; the direct edits
 * for seeding skip that step. Times come from a counter instead of the system clock, and the
 * changes feed compares saved copies of the whole map with the present one.
 */
#include "support/fake_drive.h"

#include <openssl/evp.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "drive/drive_names.h"
#include "drive/google_drive_client.h"

namespace pelk::testing {

// Each digest byte gives two lower-case digits, high half first: 0xAF becomes "af", so the 16
// bytes of an MD5 give 32 characters.
std::string md5_text(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

namespace {

// Binary mode keeps the bytes as they are on disk, so size and checksum match the local file.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw PelkError("Não foi possível ler o arquivo " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The extensions are lower-case because snapshot and download_file compare them with lowered text.
// A Google type missing here gets no extension in the snapshot and cannot be downloaded.
const std::map<std::string, std::string> EXPORT_EXT = {
    {"application/vnd.google-apps.document", ".pdf"},
    {"application/vnd.google-apps.spreadsheet", ".xlsx"},
    {"application/vnd.google-apps.presentation", ".pptx"},
    {"application/vnd.google-apps.drawing", ".png"},
};

// The cast to unsigned char is needed for UTF-8 bytes: std::tolower is undefined for negative
// values other than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The root item has the fixed ID "root" and an empty parent, which ends the walk up the ancestors
// in trashed_contents.
FakeDrive::FakeDrive() {
    Item root;
    root.id = "root";
    root.name = "Meu Drive";
    root.mime_type = std::string(GOOGLE_FOLDER_MIME);
    root.modified_time = _now();
    _items["root"] = root;
}

// Zero padding makes map order follow creation order while the number fits five digits: F00001xyz
// comes before F00002xyz. Snapshot and ensure_root_folder rely on that order to settle ties.
std::string FakeDrive::_new_id() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F%05ldxyz", _next_id++);
    return buf;
}

// Each call moves the clock one second on, so two edits in a row get different times without
// waiting. Tick 3661 gives 01:01:01; the hour wraps after 24 while the date stays fixed.
std::string FakeDrive::_now() {
    char buf[64];
    long t = ++_clock;
    std::snprintf(buf, sizeof buf, "2024-01-01T%02ld:%02ld:%02ld.000Z", (t / 3600) % 24, (t / 60) % 60, t % 60);
    return buf;
}

// Returns a reference into the map, so the caller must hold the lock. Adding other items does not
// invalidate it, as std::map keeps its nodes in place. Trashed items are found too.
FakeDrive::Item& FakeDrive::_get(const std::string& id) {
    auto it = _items.find(id);
    if (it == _items.end()) throw DriveApiError(404, "notFound", "File not found: " + id);
    return it->second;
}

// The parent is not checked: under an unknown ID the folder exists but no walk from "root" reaches
// it.
std::string FakeDrive::add_folder(const std::string& name, const std::string& parent_id) {
    std::lock_guard lock(_mutex);
    Item it{_new_id(), name, std::string(GOOGLE_FOLDER_MIME), parent_id, "", _now(), false};
    _items[it.id] = it;
    return it.id;
}

// Two files may share a name and a parent, as on Drive; each gets its own ID and snapshot tells
// their paths apart.
std::string FakeDrive::add_file(const std::string& name, const std::string& parent_id, const std::string& content,
                                const std::string& mime) {
    std::lock_guard lock(_mutex);
    Item it{_new_id(), name, mime, parent_id, content, _now(), false};
    _items[it.id] = it;
    return it.id;
}

// The content stands for the exported file: download_file writes this same text, whatever the
// document type. For the name "Plan" it is "%PDF export of Plan".
std::string FakeDrive::add_document(const std::string& name, const std::string& parent_id, const std::string& mime) {
    std::lock_guard lock(_mutex);
    Item it{_new_id(), name, mime, parent_id, "%PDF export of " + name, _now(), false};
    _items[it.id] = it;
    return it.id;
}

// Both the checksum and the modified time change, even when the new content equals the old in
// length.
void FakeDrive::set_content(const std::string& id, const std::string& content) {
    std::lock_guard lock(_mutex);
    auto& it = _get(id);
    it.content = content;
    it.modified_time = _now();
}

void FakeDrive::touch(const std::string& id) {
    std::lock_guard lock(_mutex);
    _get(id).modified_time = _now();
}

// The modified time stays as it was, as in rename_file; the changes feed still notices, since it
// compares names too.
void FakeDrive::set_name(const std::string& id, const std::string& name) {
    std::lock_guard lock(_mutex);
    _get(id).name = name;
}

// Items below a moved folder follow it, since they refer to it by ID. Parent links must never form
// a loop, or the walk in trashed_contents would not end.
void FakeDrive::set_parent(const std::string& id, const std::string& parent_id) {
    std::lock_guard lock(_mutex);
    _get(id).parent = parent_id;
}

// Marks this item alone. Items below a trashed folder keep their own flag and vanish from the
// snapshot only because the walk no longer reaches them.
void FakeDrive::set_trashed(const std::string& id, bool trashed) {
    std::lock_guard lock(_mutex);
    _get(id).trashed = trashed;
}

// Returns a copy made under the lock, so later edits do not show in it. The cast is there because
// _get is not const; nothing is modified.
FakeDrive::Item FakeDrive::item(const std::string& id) const {
    std::lock_guard lock(_mutex);
    return const_cast<FakeDrive*>(this)->_get(id);
}

// The path must be spelled as snapshot lists it, export extension included: a document "Plan" is
// found as "Plan.pdf". Each lookup runs a snapshot, which shows in calls().
std::optional<std::string> FakeDrive::id_at(const std::string& root_id, const std::string& path) const {
    auto snap = const_cast<FakeDrive*>(this)->snapshot(root_id);
    auto it = snap.find(path);
    if (it == snap.end()) return std::nullopt;
    return it->second.file_id;
}

std::map<std::string, std::string> FakeDrive::tree(const std::string& root_id) const {
    std::lock_guard lock(_mutex);
    std::map<std::string, std::string> out;
    // Snapshot locks the same mutex again on this thread, which works only because the mutex is
    // recursive.
    auto snap = const_cast<FakeDrive*>(this)->snapshot(root_id);
    // Takes back the count that snapshot just added, so looking at the tree does not disturb a
    // test that counts snapshots.
    const_cast<FakeDrive*>(this)->_calls["snapshot"]--;
    for (const auto& [path, e] : snap) out[path] = e.is_folder ? "<folder>" : _items.at(e.file_id).content;
    return out;
}

// Returns a set, so files with equal content appear once.
std::set<std::string> FakeDrive::trashed_contents() const {
    std::lock_guard lock(_mutex);
    // An item counts as trashed when it or any ancestor is.
    std::set<std::string> out;
    for (const auto& [id, it] : _items) {
        if (it.mime_type == GOOGLE_FOLDER_MIME) continue;
        bool trashed = false;
        // Climbs from the item to the root. For a file in A, where A lies in the trashed folder B,
        // the visits are file, A, B and root, and B marks the file as trashed.
        for (const Item* cur = &it; cur;) {
            if (cur->trashed) trashed = true;
            auto p = _items.find(cur->parent);
            cur = p == _items.end() ? nullptr : &p->second;
        }
        if (trashed) out.insert(it.content);
    }
    return out;
}

// Replaces an earlier plan for the same operation instead of adding to it. With count 2, the next
// two calls fail and the third goes through.
void FakeDrive::fail_next(const std::string& operation, int count, int status) {
    std::lock_guard lock(_mutex);
    _faults[operation] = {count, status};
}

std::map<std::string, int> FakeDrive::calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
}

// The same seed and the same order of calls give the same failures, so a failing run can be
// repeated.
void FakeDrive::fail_randomly(double p, unsigned seed) {
    std::lock_guard lock(_mutex);
    _fail_p = p;
    _fail_state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
}

// The caller holds the lock. The call is counted before the faults, so failed attempts show in
// calls() too. The hook runs with the lock held: it may edit the fake from this thread, but must
// not wait for another thread that uses it.
void FakeDrive::_enter(const std::string& operation) {
    ++_calls[operation];
    if (_fail_p > 0) {
        _fail_state = _fail_state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits and the divisor is 2 to the 53rd, giving a value from 0
        // up to but excluding 1. With p at 0.25 about one call in four fails; with p at 1 each one
        // does.
        if (static_cast<double>(_fail_state >> 11) / 9007199254740992.0 < _fail_p)
            throw DriveApiError(503, "backendError", "Falha transitória simulada em " + operation);
    }
    auto f = _faults.find(operation);
    if (f != _faults.end() && f->second.first > 0) {
        // Used up before the throw, so a retry meets one planned failure fewer. A random failure
        // above leaves the plan untouched.
        --f->second.first;
        throw DriveApiError(f->second.second, "backendError", "Falha simulada em " + operation);
    }
    if (on_call) on_call(operation);
}

// Size is decimal text, as the Drive API sends it: the content "abc" gives "3". Types with the
// Google prefix carry neither size nor checksum.
DriveItem FakeDrive::_item_json(const Item& it) const {
    DriveItem j = {{"id", it.id},          {"name", it.name},          {"mimeType", it.mime_type},
                   {"modifiedTime", it.modified_time}, {"trashed", it.trashed}, {"parents", {it.parent}}};
    if (it.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) != 0) {
        j["size"] = std::to_string(it.content.size());
        j["md5Checksum"] = md5_text(it.content);
    }
    return j;
}

std::map<std::string, std::string> FakeDrive::account_info() {
    std::lock_guard lock(_mutex);
    _enter("account_info");
    return {{"name", "Teste"}, {"email", "teste@example.com"}, {"photo", ""}, {"usage", "0"}, {"limit", "0"}};
}

// The drive root wins over a folder ID, and an ID wins over a name. An ID that is given but
// unusable is an error; it does not fall back to the name.
std::string FakeDrive::ensure_root_folder(const std::string& folder_id, const std::string& folder_name,
                                          bool use_drive_root) {
    std::lock_guard lock(_mutex);
    _enter("ensure_root_folder");
    if (use_drive_root || lower(folder_id) == "root") return "root";
    if (!folder_id.empty()) {
        auto& it = _get(folder_id);
        if (it.trashed || it.mime_type != GOOGLE_FOLDER_MIME)
            throw PelkError("A pasta remota configurada é inválida ou está na lixeira.");
        return it.id;
    }
    if (folder_name.empty()) throw PelkError("Informe a pasta remota ou selecione a raiz do Meu Drive.");
    // The map runs in ID order, so of several folders with this name the one with the lowest ID is
    // taken. Trashed ones are passed over, which leads to a new folder below.
    for (const auto& [id, it] : _items)
        if (it.parent == "root" && it.name == folder_name && it.mime_type == GOOGLE_FOLDER_MIME && !it.trashed)
            return id;
    Item it{_new_id(), folder_name, std::string(GOOGLE_FOLDER_MIME), "root", "", _now(), false};
    _items[it.id] = it;
    // Remembered only when the folder is created here; finding an existing one leaves
    // root_folder_id() unchanged.
    _root_folder = it.id;
    return it.id;
}

// Walks breadth first, so a folder's final path is known before its children are listed. The root
// folder itself is not in the result, and an unknown ID gives an empty map instead of a 404.
std::map<std::string, RemoteEntry> FakeDrive::snapshot(const std::string& root_folder_id) {
    std::lock_guard lock(_mutex);
    _enter("snapshot");
    std::map<std::string, RemoteEntry> out;
    // The pointers refer to items in the map and stay valid because the lock is held until the
    // walk ends.
    std::map<std::string, std::vector<const Item*>> by_parent;
    for (const auto& [id, it] : _items)
        if (!it.trashed && id != "root") by_parent[it.parent].push_back(&it);
    std::deque<std::pair<std::string, std::string>> queue{{root_folder_id, ""}};
    while (!queue.empty()) {
        auto [parent, base] = queue.front();
        queue.pop_front();
        std::vector<const Item*> children = by_parent[parent];
        // This order decides who keeps a shared name: folders come first, then names in byte
        // order, and equal names stay in ID order because the sort is stable.
        std::stable_sort(children.begin(), children.end(), [](const Item* a, const Item* b) {
            bool fa = a->mime_type == GOOGLE_FOLDER_MIME, fb = b->mime_type == GOOGLE_FOLDER_MIME;
            if (fa != fb) return fa;
            return a->name < b->name;
        });
        for (const Item* it : children) {
            RemoteEntry e;
            e.file_id = it->id;
            e.mime_type = it->mime_type;
            e.is_folder = it->mime_type == GOOGLE_FOLDER_MIME;
            std::string name = windows_safe_names ? _safe_sync_name(it->name, it->id) : it->name;
            auto ext = EXPORT_EXT.find(it->mime_type);
            // The comparison ignores case, so a document "Plan" becomes "Plan.pdf" while
            // "Plan.PDF" stays as it is.
            if (ext != EXPORT_EXT.end() && !(name.size() >= ext->second.size() &&
                                             lower(name.substr(name.size() - ext->second.size())) == ext->second))
                name += ext->second;
            std::string path = base.empty() ? name : base + "/" + name;
            // As the real listing settles a name two items share.
            const std::string plain = name;
            // Each try starts again from the plain name, so suffixes do not pile up. With two
            // files "a.txt" the first keeps its name and the second gets the short form; if that
            // path is taken as well, the full form follows, then the ID with "-2", "-3" and so on.
            for (int n = 0; out.count(path); ++n) {
                name = n == 0   ? _disambiguate_name(plain, it->id)
                       : n == 1 ? _disambiguate_name_full(plain, it->id)
                                : _disambiguate_name_full(plain, it->id + "-" + std::to_string(n));
                path = base.empty() ? name : base + "/" + name;
            }
            e.name = name;
            e.relative_path = path;
            e.modified_time = it->modified_time;
            e.parents = {it->parent};
            if (!e.is_folder && it->mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) != 0) {
                e.size = static_cast<std::int64_t>(it->content.size());
                e.md5 = md5_text(it->content);
            }
            out[path] = e;
            // Children are queued under the settled path, so those of a renamed folder are listed
            // below its new name.
            if (e.is_folder) queue.emplace_back(it->id, path);
        }
    }
    return out;
}

// Lists one level with names as stored: no export extension is added and shared names are not told
// apart, so the ID is what identifies an entry.
std::vector<RemoteEntry> FakeDrive::list_children(const std::string& parent_id) {
    std::lock_guard lock(_mutex);
    _enter("list_children");
    std::vector<const Item*> children;
    for (const auto& [id, it] : _items)
        if (!it.trashed && id != "root" && it.parent == parent_id) children.push_back(&it);
    std::stable_sort(children.begin(), children.end(), [](const Item* a, const Item* b) {
        bool fa = a->mime_type == GOOGLE_FOLDER_MIME, fb = b->mime_type == GOOGLE_FOLDER_MIME;
        if (fa != fb) return fa;
        return a->name < b->name;
    });
    std::vector<RemoteEntry> out;
    for (const Item* it : children) {
        RemoteEntry e;
        e.file_id = it->id;
        e.name = e.relative_path = it->name;
        e.mime_type = it->mime_type;
        e.is_folder = it->mime_type == GOOGLE_FOLDER_MIME;
        e.modified_time = it->modified_time;
        e.parents = {it->parent};
        if (!e.is_folder && it->mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) != 0) {
            e.size = static_cast<std::int64_t>(it->content.size());
            e.md5 = md5_text(it->content);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// With the feed off, it returns before _enter, so the attempt is neither counted nor able to fail.
// A token is the index of a saved copy of all items, the first being "0".
std::optional<ChangesStart> FakeDrive::start_changes(const std::string& folder_id) {
    std::lock_guard lock(_mutex);
    if (!changes_feed) return std::nullopt;
    _enter("start_changes");
    // Called only for its 404 when the folder does not exist.
    _get(folder_id);
    _token_states.push_back(_items);
    return ChangesStart{folder_id, "", std::to_string(_token_states.size() - 1)};
}

// Reports the net difference since the token: an item edited twice appears once, in its present
// state. Changes cover the whole account, not just the folder given to start_changes.
ChangesSince FakeDrive::list_changes(const std::string& page_token, const std::string&) {
    std::lock_guard lock(_mutex);
    _enter("list_changes");
    std::size_t index = 0;
    try {
        index = std::stoul(page_token);
    } catch (const std::exception&) {
        // A token that is not a number gets an index out of range, so it ends in the same 400 as
        // an unknown one.
        index = _token_states.size();
    }
    if (!changes_feed || index >= _token_states.size()) throw DriveApiError(400, "invalid", "Invalid Value");
    // This reference points into the vector, so it must not be used after the push_back below,
    // which may move the elements.
    const auto& then = _token_states[index];
    auto same = [](const Item& a, const Item& b) {
        return a.name == b.name && a.parent == b.parent && a.content == b.content &&
               a.modified_time == b.modified_time && a.trashed == b.trashed && a.mime_type == b.mime_type;
    };
    ChangesSince since;
    for (const auto& [id, it] : _items) {
        auto old = then.find(id);
        if (id == "root" || (old != then.end() && same(old->second, it))) continue;
        DriveChange change{"file", id, "", false, GoogleDriveClient::_entry_from_item(_item_json(it))};
        since.changes.push_back(std::move(change));
    }
    for (const auto& [id, it] : then)
        if (!_items.count(id)) since.changes.push_back(DriveChange{"file", id, "", true, std::nullopt});
    // Saved under the same lock as the comparison, so no edit can fall between this answer and the
    // next token. After a start at "0", the first answer carries "1".
    _token_states.push_back(_items);
    since.new_start_token = std::to_string(_token_states.size() - 1);
    return since;
}
std::vector<RemoteEntry> FakeDrive::search_files(const std::string&, const std::optional<std::string>&) {
    throw PelkError("não usado");
}
std::vector<RemoteEntry> FakeDrive::list_shared_with_me() { throw PelkError("não usado"); }
std::vector<RemoteEntry> FakeDrive::list_trashed() { throw PelkError("não usado"); }

DriveItem FakeDrive::create_folder(const std::string& name, const std::string& parent_id) {
    std::lock_guard lock(_mutex);
    _enter("create_folder");
    // Unlike add_folder, the gateway call fails with 404 when the parent does not exist.
    _get(parent_id);
    Item it{_new_id(), name, std::string(GOOGLE_FOLDER_MIME), parent_id, "", _now(), false};
    _items[it.id] = it;
    return _item_json(it);
}

DriveItem FakeDrive::upload_file(const std::filesystem::path& local_path, const std::string& name,
                                 const std::string& parent_id, const ProgressCallback& progress) {
    std::lock_guard lock(_mutex);
    _enter("upload_file");
    _get(parent_id);
    // Read before an ID is drawn or an item stored, so an unreadable local file leaves the account
    // unchanged.
    std::string content = slurp(local_path);
    Item it{_new_id(), name, "application/octet-stream", parent_id, content, _now(), false};
    // Reports completion in a single step, before the item is stored: a callback that throws stops
    // the upload with nothing added.
    if (progress) progress(static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(content.size()));
    _items[it.id] = it;
    return _item_json(it);
}

// The ID, parent and type are kept, while content, name and time are replaced. Reading the file
// and reporting progress come first, so a throw from either leaves the old version whole.
DriveItem FakeDrive::update_file(const std::string& file_id, const std::filesystem::path& local_path,
                                 const std::string& name, const ProgressCallback& progress) {
    std::lock_guard lock(_mutex);
    _enter("update_file");
    auto& it = _get(file_id);
    std::string content = slurp(local_path);
    if (progress) progress(static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(content.size()));
    it.content = content;
    it.name = name;
    it.modified_time = _now();
    return _item_json(it);
}

// The format is chosen from the entry the caller holds, but the content comes from the item as it
// is now. The returned path may differ from the destination, by an export extension or by a free
// name.
std::filesystem::path FakeDrive::download_file(const RemoteEntry& entry, const std::filesystem::path& destination,
                                               const ProgressCallback& progress) {
    std::lock_guard lock(_mutex);
    _enter("download_file");
    auto& it = _get(entry.file_id);
    std::filesystem::path final_path = destination;
    if (entry.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0) {
        auto ext = EXPORT_EXT.find(entry.mime_type);
        if (ext == EXPORT_EXT.end())
            throw PelkError("Formato Google não exportável automaticamente: " + entry.mime_type);
        if (lower(destination.extension().string()) != ext->second) final_path += ext->second;
    }
    std::filesystem::create_directories(final_path.parent_path());
    // The content is written beside the target under a ".part" name, and the inner block closes
    // the stream before the file is moved into place.
    std::filesystem::path part = final_path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << it.content;
    }
    // The total is at least 1, so a callback may divide by it even when the entry is an empty
    // file.
    if (progress) progress(static_cast<std::int64_t>(it.content.size()), std::max<std::int64_t>(1, entry.size));
    // Like the real client: never over a file that appeared meanwhile.
    return move_to_free_name(part, numbered_candidates(final_path));
}

void FakeDrive::trash_file(const std::string& file_id) {
    std::lock_guard lock(_mutex);
    _enter("trash_file");
    _get(file_id).trashed = true;
}

void FakeDrive::restore_file(const std::string& file_id) {
    std::lock_guard lock(_mutex);
    _enter("restore_file");
    _get(file_id).trashed = false;
}

DriveItem FakeDrive::rename_file(const std::string& file_id, const std::string& name) {
    std::lock_guard lock(_mutex);
    _enter("rename_file");
    auto& it = _get(file_id);
    it.name = name;
    return _item_json(it);
}

// Only the moved file is looked up, and its modified time stays the same.
DriveItem FakeDrive::move_file(const std::string& file_id, const std::string& new_parent_id) {
    std::lock_guard lock(_mutex);
    _enter("move_file");
    auto& it = _get(file_id);
    it.parent = new_parent_id;
    return _item_json(it);
}

DriveItem FakeDrive::copy_file(const std::string&, const std::string&, const std::string&) {
    throw PelkError("não usado");
}
// Skips _enter, so it is neither counted nor subject to faults. For "root" only the ID in the
// answer is swapped for my_drive_id; the map and the parent links keep the alias.
DriveItem FakeDrive::get_file_details(const std::string& file_id) {
    std::lock_guard lock(_mutex);
    DriveItem item = _item_json(_get(file_id));
    if (file_id == "root") item["id"] = my_drive_id;
    return item;
}
std::vector<DriveItem> FakeDrive::list_permissions(const std::string&) { return {}; }
DriveItem FakeDrive::create_permission(const std::string&, const DriveItem&, bool) { throw PelkError("não usado"); }
void FakeDrive::delete_permission(const std::string&, const std::string&) { throw PelkError("não usado"); }

}  // namespace pelk::testing
