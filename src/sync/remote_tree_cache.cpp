#include "sync/remote_tree_cache.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "drive/snapshot_builder.h"

namespace fs = std::filesystem;

namespace pelk {

namespace {

constexpr int FORMAT_VERSION = 1;
constexpr const char* CACHE_FILE = "pelk_drive_tree.json";

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string stamp_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return {};
    const auto time = fs::last_write_time(file, ec);
    if (ec) return {};
    return std::to_string(size) + "/" + std::to_string(file_time_ns(time));
}

}  // namespace

struct CachedItem {
    RemoteEntry entry;   // plain Drive name in `name`
    std::uint64_t seq = 0;  // place in the service's order among its siblings
};

struct RemoteTreeCache::Tree {
    std::string key;
    std::string folder_id;  // the synced folder's own ID
    std::string drive_id;   // its shared drive, or empty
    std::string token;
    std::int64_t walked_at = 0;
    std::uint64_t next_seq = 1;
    std::unordered_map<std::string, CachedItem> items;  // every live item below the folder
};

fs::path remote_tree_cache_path(const fs::path& database_path) { return database_path.parent_path() / CACHE_FILE; }

std::string remote_tree_key(const AppConfig& config, const std::string& root_id) {
    nlohmann::json key = {{"root", root_id},
                          {"remote_folder_id", config.remote_folder_id},
                          {"sync_to_drive_root", config.sync_to_drive_root},
                          {"ignore_patterns", config.ignore_patterns}};
    return key.dump();
}

RemoteTreeCache::RemoteTreeCache(fs::path file, Clock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock(system_seconds)) {}

RemoteTreeCache::~RemoteTreeCache() = default;

std::shared_ptr<RemoteTreeCache> RemoteTreeCache::for_file(const fs::path& file) {
    static std::mutex mutex;
    // Kept for the life of the process: engines come and go with each pass.
    static std::map<std::string, std::shared_ptr<RemoteTreeCache>> open;
    std::lock_guard lock(mutex);
    auto& slot = open[path_utf8(file)];
    if (!slot) slot = std::make_shared<RemoteTreeCache>(file);
    return slot;
}

void RemoteTreeCache::forget() {
    std::lock_guard lock(mutex_);
    tree_.reset();
    file_stamp_.clear();
    std::error_code ignored;
    fs::remove(file_, ignored);
}

std::map<std::string, RemoteEntry> RemoteTreeCache::snapshot(DriveGateway& drive, const std::string& root_id,
                                                             const std::string& key) {
    std::lock_guard lock(mutex_);
    // Another program (the window beside the command line) may have written
    // the file since this process read it.
    if (!tree_ || stamp_of(file_) != file_stamp_) _load();

    if (!tree_) return _full_walk(drive, root_id, key, "sem árvore guardada");
    if (tree_->key != key) return _full_walk(drive, root_id, key, "configuração alterada");
    const std::int64_t now = clock_();
    if (now - tree_->walked_at >= FULL_WALK_INTERVAL_SECONDS || now < tree_->walked_at)
        return _full_walk(drive, root_id, key, "leitura completa periódica");

    ChangesSince since;
    try {
        since = drive.list_changes(tree_->token, tree_->drive_id);
    } catch (const std::exception& e) {
        // A refused token or a feed that failed: the walk decides; if Drive
        // cannot be reached at all, the walk fails as it would have anyway.
        return _full_walk(drive, root_id, key, std::string("registro de alterações recusado: ") + e.what());
    }
    if (since.changes.empty() && since.new_start_token == tree_->token) {
        last_reason_.clear();
        return _derive();
    }
    bool placed = false;
    try {
        placed = _apply_changes(drive, since);
    } catch (...) {
        // Half applied: nothing of it may be kept.
        tree_.reset();
        std::error_code ignored;
        fs::remove(file_, ignored);
        file_stamp_.clear();
        throw;
    }
    if (!placed) return _full_walk(drive, root_id, key, last_reason_);
    tree_->token = since.new_start_token;
    auto result = _derive();
    _save();
    last_reason_.clear();
    return result;
}

std::map<std::string, RemoteEntry> RemoteTreeCache::_full_walk(DriveGateway& drive, const std::string& root_id,
                                                               const std::string& key, const std::string& reason) {
    last_reason_ = reason.empty() ? "leitura completa" : reason;
    get_logger("sync.tree")->info("Leitura completa da árvore remota: {}", last_reason_);
    tree_.reset();
    // The token comes first: whatever changes during the walk is in the
    // feed from it, and the next pass applies it again.
    std::optional<ChangesStart> start;
    try {
        start = drive.start_changes(root_id);
    } catch (const std::exception& e) {
        // The feed's bookkeeping is no reason to fail a pass a plain walk can do.
        get_logger("sync.tree")->warn("Registro de alterações indisponível: {}", e.what());
    }
    if (!start) {
        std::error_code ignored;
        fs::remove(file_, ignored);
        file_stamp_.clear();
        return drive.snapshot(root_id);
    }
    auto tree = std::make_unique<Tree>();
    tree->key = key;
    tree->folder_id = start->folder_id;
    tree->drive_id = start->drive_id;
    tree->token = start->page_token;
    tree->walked_at = clock_();

    SnapshotBuilder builder;
    std::deque<std::pair<std::string, std::string>> queue = {{start->folder_id, ""}};
    while (!queue.empty()) {
        auto [folder, base] = queue.front();
        queue.pop_front();
        for (auto& child : drive.list_children(folder)) {
            auto& slot = tree->items[child.file_id];
            if (slot.seq == 0) slot.seq = tree->next_seq++;
            slot.entry = child;
            const RemoteEntry& placed = builder.add(base, std::move(child));
            if (placed.is_folder) queue.emplace_back(placed.file_id, placed.relative_path);
        }
    }
    tree_ = std::move(tree);
    _save();
    return builder.take();
}

bool RemoteTreeCache::_apply_changes(DriveGateway& drive, const ChangesSince& since) {
    Tree& tree = *tree_;
    auto refuse = [&](std::string why) {
        last_reason_ = std::move(why);
        return false;
    };
    // Folders whose children changed (added, gone, renamed): their names are settled again.
    std::set<std::string> touched;
    std::unordered_set<std::string> before;
    before.reserve(tree.items.size());
    for (const auto& [id, _] : tree.items) before.insert(id);

    for (const auto& change : since.changes) {
        if (change.change_type == "drive") {
            if (!tree.drive_id.empty() && change.drive_id == tree.drive_id)
                return refuse("o drive compartilhado da pasta mudou");
            continue;
        }
        if (change.file_id.empty()) return refuse("alteração sem item");
        if (change.file_id == tree.folder_id) return refuse("a pasta sincronizada mudou");
        auto old = tree.items.find(change.file_id);
        if (old != tree.items.end())
            for (const auto& p : old->second.entry.parents) touched.insert(p);
        if (change.removed || !change.file || change.file->trashed) {
            if (old != tree.items.end()) tree.items.erase(old);
            continue;
        }
        const RemoteEntry& now = *change.file;
        if (now.parents.empty()) {
            // Out of the user's tree (shared with them, or no longer theirs to see).
            if (old != tree.items.end()) return refuse("alteração sem pasta de origem");
            continue;
        }
        for (const auto& p : now.parents) touched.insert(p);
        if (old == tree.items.end()) {
            tree.items[change.file_id] = CachedItem{now, tree.next_seq++};
        } else {
            if (old->second.entry.is_folder != now.is_folder) return refuse("tipo de item alterado");
            old->second.entry = now;
        }
    }

    // What is still below the synced folder; folders that just came in
    // (moved in, restored from the trash, new) are read whole, since the feed
    // does not list what they already held.
    std::unordered_map<std::string, std::vector<std::string>> children;
    for (const auto& [id, item] : tree.items)
        for (const auto& p : item.entry.parents) children[p].push_back(id);
    std::unordered_set<std::string> reached;
    std::vector<std::string> entering;
    std::deque<std::string> queue = {tree.folder_id};
    std::unordered_set<std::string> listed;
    while (!queue.empty()) {
        const std::string folder = queue.front();
        queue.pop_front();
        auto k = children.find(folder);
        if (k == children.end()) continue;
        for (const auto& id : k->second) {
            if (!reached.insert(id).second) continue;
            const auto& item = tree.items.at(id);
            if (!item.entry.is_folder) continue;
            if (!before.count(id)) entering.push_back(id);
            queue.push_back(id);
        }
    }
    for (auto it = tree.items.begin(); it != tree.items.end();) {
        if (reached.count(it->first)) ++it;
        else it = tree.items.erase(it);
    }
    // Read every folder that came in, and every folder below it, in the
    // service's order (which settles equal names there).
    std::deque<std::string> walk(entering.begin(), entering.end());
    while (!walk.empty()) {
        const std::string folder = walk.front();
        walk.pop_front();
        if (!listed.insert(folder).second) continue;
        for (auto& child : drive.list_children(folder)) {
            const std::string id = child.file_id;
            const bool is_folder = child.is_folder;
            auto& slot = tree.items[id];
            slot.entry = std::move(child);
            slot.seq = tree.next_seq++;
            if (is_folder) walk.push_back(id);
        }
    }

    // Equal local names in a folder whose children changed: which one keeps
    // the plain name follows the service's order, which only a walk knows.
    std::unordered_map<std::string, std::vector<const CachedItem*>> by_parent;
    for (const auto& [id, item] : tree.items)
        for (const auto& p : item.entry.parents)
            if (touched.count(p) && !listed.count(p)) by_parent[p].push_back(&item);
    for (const auto& [parent, items] : by_parent) {
        std::set<std::string> names;
        for (const auto* item : items)
            if (!names.insert(snapshot_display_name(item->entry)).second)
                return refuse("nomes iguais numa pasta alterada");
    }
    return true;
}

std::map<std::string, RemoteEntry> RemoteTreeCache::_derive() const {
    const Tree& tree = *tree_;
    std::unordered_map<std::string, std::vector<const CachedItem*>> children;
    for (const auto& [id, item] : tree.items)
        for (const auto& p : item.entry.parents) children[p].push_back(&item);
    for (auto& [_, list] : children)
        std::sort(list.begin(), list.end(), [](const CachedItem* a, const CachedItem* b) { return a->seq < b->seq; });
    SnapshotBuilder builder;
    std::deque<std::pair<std::string, std::string>> queue = {{tree.folder_id, ""}};
    while (!queue.empty()) {
        auto [folder, base] = queue.front();
        queue.pop_front();
        auto k = children.find(folder);
        if (k == children.end()) continue;
        for (const auto* item : k->second) {
            const RemoteEntry& placed = builder.add(base, item->entry);
            if (placed.is_folder) queue.emplace_back(placed.file_id, placed.relative_path);
        }
    }
    return builder.take();
}

void RemoteTreeCache::_load() {
    tree_.reset();
    file_stamp_ = stamp_of(file_);
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto doc = nlohmann::json::parse(buffer.str(), nullptr, false);
    // A damaged or foreign file is only a missing cache: the walk rebuilds it.
    try {
        if (doc.is_discarded() || doc.value("version", 0) != FORMAT_VERSION) return;
        auto tree = std::make_unique<Tree>();
        tree->key = doc.at("key").get<std::string>();
        tree->folder_id = doc.at("folder_id").get<std::string>();
        tree->drive_id = doc.at("drive_id").get<std::string>();
        tree->token = doc.at("token").get<std::string>();
        tree->walked_at = doc.at("walked_at").get<std::int64_t>();
        tree->next_seq = doc.at("next_seq").get<std::uint64_t>();
        for (const auto& row : doc.at("items")) {
            CachedItem item;
            RemoteEntry& e = item.entry;
            e.file_id = row.at(0).get<std::string>();
            e.name = row.at(1).get<std::string>();
            e.relative_path = e.name;
            e.mime_type = row.at(2).get<std::string>();
            e.is_folder = e.mime_type == "application/vnd.google-apps.folder";
            e.size = row.at(3).get<std::int64_t>();
            e.modified_time = row.at(4).get<std::string>();
            if (row.at(5).is_string()) e.md5 = row.at(5).get<std::string>();
            e.parents = row.at(6).get<std::vector<std::string>>();
            e.shared = row.at(7).get<bool>();
            e.web_view_link = row.at(8).get<std::string>();
            item.seq = row.at(9).get<std::uint64_t>();
            tree->items.emplace(e.file_id, std::move(item));
        }
        if (tree->folder_id.empty() || tree->token.empty()) return;
        tree_ = std::move(tree);
    } catch (const nlohmann::json::exception&) {
        tree_.reset();
    }
}

void RemoteTreeCache::_save() {
    const Tree& tree = *tree_;
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, item] : tree.items) {
        const RemoteEntry& e = item.entry;
        items.push_back({e.file_id, e.name, e.mime_type, e.size, e.modified_time,
                         e.md5 ? nlohmann::json(*e.md5) : nlohmann::json(), e.parents, e.shared, e.web_view_link,
                         item.seq});
    }
    nlohmann::json doc = {{"version", FORMAT_VERSION}, {"key", tree.key},           {"folder_id", tree.folder_id},
                          {"drive_id", tree.drive_id}, {"token", tree.token},       {"walked_at", tree.walked_at},
                          {"next_seq", tree.next_seq}, {"items", std::move(items)}};
    try {
        save_file_atomically(file_, doc.dump());
        file_stamp_ = stamp_of(file_);
    } catch (const std::exception& e) {
        // Without the file the next process walks in full; this one keeps the tree in memory.
        get_logger("sync.tree")->warn("Não foi possível gravar a árvore remota em {}: {}", path_utf8(file_), e.what());
        file_stamp_ = stamp_of(file_);
    }
}

}  // namespace pelk
