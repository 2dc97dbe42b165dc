#include "sync/sync_engine.h"

#include "core/files.h"
#include "sync/engine_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <system_error>
#include <unordered_map>

#include "core/config.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/md5.h"
#include "core/paths.h"
#include "core/text.h"
#include "database.h"
#include "drive/drive_names.h"
#include "sync/ignore_matcher.h"
#include "sync/local_scanner.h"
#include "sync/name_forms.h"
#include "sync/pass_lock.h"
#include "sync/reconcile_decision.h"
#include "sync/sync_pair.h"

namespace fs = std::filesystem;

namespace pelk {

nlohmann::ordered_json SyncResult::to_json() const {
    return {{"uploaded", uploaded}, {"downloaded", downloaded}, {"updated", updated},
            {"deleted", deleted},   {"conflicts", conflicts},   {"renamed", renamed},
            {"skipped", skipped},   {"errors", errors},         {"total_changes", total_changes()}};
}

namespace {

constexpr const char* MSG_BUSY = "Já existe uma sincronização em andamento.";
constexpr const char* MSG_CONNECTING = "Conectando ao Google Drive…";
constexpr const char* MSG_READING_LOCAL = "Lendo arquivos locais…";
constexpr const char* MSG_READING_REMOTE = "Lendo arquivos remotos…";
constexpr const char* MSG_CANCELLED = "Sincronização cancelada.";
constexpr const char* MSG_LOCAL_EMPTY =
    "A pasta local está vazia, mas havia itens sincronizados: nada será apagado no Google Drive nesta "
    "sincronização e os arquivos serão baixados de novo.";

// One pass per sync root in the process: passes of different engines on the
// same folder take turns.
struct RootGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, PassOrigin> running;
};

RootGate& root_gate() {
    static RootGate gate;
    return gate;
}

}  // namespace

using namespace sync_detail;

SyncEngine::SyncEngine(const AppConfig& config, Database& database, DriveGateway& drive,
                       StatusCallback status_callback, SyncProgressCallback progress_callback, PassOrigin origin,
                       CancelTokenPtr cancel)
    : _impl(std::make_unique<Impl>(config, database, drive, std::move(status_callback),
                                   std::move(progress_callback), origin, std::move(cancel))) {}

SyncEngine::~SyncEngine() = default;

void SyncEngine::cancel() {
    _impl->token()->cancel();
    // Wake a pass that waits for another pass of its root.
    std::lock_guard lock(root_gate().mutex);
    root_gate().changed.notify_all();
}

void SyncEngine::set_wait_for_other_programs(bool wait) { _impl->wait_elsewhere = wait; }

void SyncEngine::accept_new_pair() { _impl->accept_pair = true; }
void SyncEngine::set_local_case_folding(std::optional<bool> folds) { _impl->folds_case_setting = folds; }
CancelTokenPtr SyncEngine::cancel_token() const { return _impl->token(); }


std::string SyncEngine::root_id() const {
    std::lock_guard lock(_impl->root_id_mutex);
    return _impl->root_id;
}

// ---------------------------------------------------------------- the pass

namespace {

// Holds the root's turn in the process for the duration of a pass.
class RootTurn {
public:
    RootTurn() = default;
    RootTurn(const RootTurn&) = delete;
    RootTurn& operator=(const RootTurn&) = delete;
    ~RootTurn() {
        if (key_.empty()) return;
        RootGate& gate = root_gate();
        std::lock_guard lock(gate.mutex);
        gate.running.erase(key_);
        gate.changed.notify_all();
    }
    // Returns false when cancelled while waiting.
    bool take(const std::string& key, PassOrigin origin, const CancelToken& cancel, const StatusCallback& status) {
        RootGate& gate = root_gate();
        std::unique_lock lock(gate.mutex);
        bool announced = false;
        for (;;) {
            if (cancel.cancelled()) return false;
            auto it = gate.running.find(key);
            if (it == gate.running.end()) break;
            if (!announced) {
                const char* text = it->second == PassOrigin::AUTOMATIC ? MSG_WAIT_AUTOMATIC : MSG_WAIT_MANUAL;
                lock.unlock();
                status(text);
                lock.lock();
                announced = true;
                continue;
            }
            gate.changed.wait_for(lock, std::chrono::milliseconds(200));
        }
        gate.running.emplace(key, origin);
        key_ = key;
        return true;
    }

private:
    std::string key_;
};

}  // namespace

namespace {

// Joins a relative path to the root and resolves it; refuses a path that
// would leave the root, and with `windows_rules` also the names Windows
// cannot store.
fs::path resolve_local(const fs::path& local_root, const std::string& relative_path,
                       const std::function<bool(const std::string&)>& windows_rules) {
    const std::string unsafe = "Caminho remoto incompatível ou inseguro: " + relative_path;
    if (relative_path.empty() || relative_path.front() == '/') throw PelkError(unsafe);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= relative_path.size(); ++i) {
        if (i == relative_path.size() || relative_path[i] == '/') {
            std::string part = relative_path.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == ".") continue;  // repeated "/" and "." fall away
            parts.push_back(std::move(part));
        }
    }
    if (parts.empty()) throw PelkError(unsafe);
    std::string prefix;
    for (const auto& part : parts) {
        if (part == "..") throw PelkError(unsafe);
        prefix = prefix.empty() ? part : prefix + "/" + part;
        const bool strict = windows_rules(prefix);
        for (unsigned char c : part)
            if (c == '\\' || (strict && (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
                                           c == '?' || c == '*')))
                throw PelkError(unsafe);
        if (strict && (part.back() == ' ' || part.back() == '.')) throw PelkError(unsafe);
        // Longer names than the file system holds would fail below with a
        // misleading reason.
#ifdef _WIN32
        const std::size_t length = utf8_to_wide(part).size();
#else
        const std::size_t length = part.size();
#endif
        if (length > 255) throw PelkError("Nome longo demais para o sistema de arquivos local: " + relative_path);
    }
    std::error_code ec;
    fs::path root = fs::weakly_canonical(local_root, ec);
    if (ec) root = local_root;
    fs::path joined = root;
    for (const auto& part : parts) joined /= utf8_path(part);
    fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) throw PelkError("Caminho remoto fora da pasta sincronizada: " + relative_path);
    auto r = root.begin();
    auto p = resolved.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == resolved.end() || *p != *r) throw PelkError("Caminho remoto fora da pasta sincronizada: " + relative_path);
    return resolved;
}

// Drive items whose names Windows refuses are listed under a safe stand-in
// name. An item that the records hold under its own local name keeps that
// name, wherever Drive lists it, so a name born on this computer maps back to
// itself instead of reading as a rename on Drive. Returns the IDs of the
// items that took such a name back.
std::set<std::string> restore_local_names(SyncEngine::RemoteMap& remote, const SyncEngine::RecordMap& records) {
    // Only an item kept here under a name that Windows refuses can be listed
    // under another name: without one, every item stays where it is listed
    // (the usual case, so no map is rebuilt).
    bool any_unsafe = false;
    for (const auto& [p, r] : records) {
        if (!r.drive_file_id) continue;
        const std::string own = last_component(r.relative_path);
        if (_safe_sync_name(own, *r.drive_file_id) != own) {
            any_unsafe = true;
            break;
        }
    }
    if (!any_unsafe) return {};
    std::unordered_map<std::string, const FileRecord*> by_id;
    for (const auto& [p, r] : records)
        if (r.drive_file_id) by_id[*r.drive_file_id] = &r;
    std::vector<std::string> keys;
    for (const auto& [p, e] : remote) keys.push_back(p);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
    std::map<std::string, std::string> moved;  // folder paths that changed
    SyncEngine::RemoteMap out;
    std::set<std::string> restored;
    bool changed = false;
    for (const auto& key : keys) {
        RemoteEntry entry = remote.at(key);
        const std::string old_parent = parent_of(key);
        auto m = moved.find(old_parent);
        const std::string parent = m == moved.end() ? old_parent : m->second;
        const std::string listed = last_component(key);
        std::string path = parent.empty() ? listed : parent + "/" + listed;
        auto rec = by_id.find(entry.file_id);
        if (rec != by_id.end()) {
            // Under the folder it is listed in now: a move on Drive (of the
            // item or of a folder above it) keeps the name it has here.
            const std::string own = last_component(rec->second->relative_path);
            const std::string kept = parent.empty() ? own : parent + "/" + own;
            if (kept != path && _safe_sync_name(own, entry.file_id) == listed && !remote.count(kept) &&
                !out.count(kept)) {
                path = kept;
            }
        }
        if (path != key) {
            if (out.count(path)) path = key;  // taken: as listed
        }
        if (path != key) {
            changed = true;
            entry.relative_path = path;
            entry.name = last_component(path);
            if (entry.is_folder) moved[key] = path;
            if (last_component(path) != listed) restored.insert(entry.file_id);
        }
        out.emplace(path, std::move(entry));
    }
    if (changed) remote = std::move(out);
    return restored;
}

// Whether `name` is one of the collision markers of item `id` listed as `listed`.
bool is_marker_name(const std::string& name, const std::string& listed, const std::string& id) {
    if (name == _disambiguate_name(listed, id) || name == _disambiguate_name_full(listed, id)) return true;
    for (int n = 2; n < 10; ++n)
        if (name == _disambiguate_name_full(listed, id + "-" + std::to_string(n))) return true;
    return false;
}

// Drive items whose names the local file system takes for one (the same name
// in another Unicode form; in another letter case where the file system folds
// it) must not meet on one local path:
// - an item already kept on the computer under its name in another Unicode
//   form keeps that spelling (no rename back and forth);
// - an item new to the records meets a local item new to them whose name is
//   the same for the file system: the two are compared as one path;
// - where the file system folds case, of two items whose names differ only in
//   case one keeps the name and the other is listed under the collision
//   marker of its ID, the same on every pass (so it maps back to itself).
// - a local item the pass leaves alone (a link, a FIFO…) keeps its name from
//   any Drive item it is not the record of: that item takes its marker.
// Letter-case changes of a known item stay as they are: they are renames.
void settle_name_forms(SyncEngine::RemoteMap& remote, const SyncEngine::LocalMap& local,
                       const SyncEngine::RecordMap& records, const std::set<std::string>& left_alone,
                       bool folds_case) {
    // Views into the three maps, which stay as they are until the end.
    // Where two records name one item, the one whose path is on the computer speaks for it.
    std::unordered_map<std::string_view, const FileRecord*> by_id;
    by_id.reserve(records.size());
    for (const auto& [p, r] : records) {
        if (!r.drive_file_id) continue;
        auto [it, fresh] = by_id.emplace(*r.drive_file_id, &r);
        if (!fresh && !local.count(it->second->relative_path)) it->second = &r;
    }
    std::unordered_map<std::string_view, std::vector<const RemoteEntry*>> children;  // listed parent -> entries
    for (const auto& [p, e] : remote) children[parent_view(p)].push_back(&e);
    std::unordered_set<std::string_view> remote_ids;  // read when an item new to the records asks
    auto is_remote_id = [&](std::string_view id) {
        if (remote_ids.empty())
            for (const auto& [p, e] : remote) remote_ids.insert(e.file_id);
        return remote_ids.count(id) > 0;
    };
    // Folder -> names on disk; built when a folder first asks for it (a pass
    // where every item keeps its name asks for none).
    std::unordered_map<std::string_view, std::vector<std::string_view>> local_names;
    bool local_names_built = false;
    auto names_on_disk = [&](const std::string& folder) -> const std::vector<std::string_view>* {
        if (!local_names_built) {
            for (const auto& [p, _] : local) local_names[parent_view(p)].push_back(last_view(p));
            local_names_built = true;
        }
        auto it = local_names.find(folder);
        return it == local_names.end() ? nullptr : &it->second;
    };
    auto key = [&](std::string_view name) { return same_name_key(name, folds_case); };
    std::map<std::string, std::map<std::u32string, std::string>> standing;  // folder -> left-alone names
    for (const auto& p : left_alone) standing[parent_of(p)].emplace(key(last_component(p)), p);
    auto join = [](const std::string& folder, std::string_view name) {
        std::string path;
        path.reserve(folder.size() + 1 + name.size());
        if (!folder.empty()) path.append(folder).push_back('/');
        path.append(name);
        return path;
    };

    struct Placed {
        const RemoteEntry* entry;
        std::string path, name;
    };
    std::vector<Placed> placed;  // in the order the entries are placed
    placed.reserve(remote.size());
    bool changed = false;
    // Listed folder path -> the path its children go below.
    std::vector<std::pair<std::string, std::string>> folders{{"", ""}};
    for (std::size_t next = 0; next < folders.size(); ++next) {
        const auto [listed_folder, folder] = folders[next];
        auto found = children.find(listed_folder);
        if (found == children.end()) continue;
        // The local names of the folder by the name they share with others,
        // read when first asked for.
        std::unordered_map<std::u32string, std::vector<std::string_view>> here;
        std::unordered_set<std::string_view> here_exact;
        bool here_built = false;
        auto build_here = [&] {
            if (here_built) return;
            here_built = true;
            if (const auto* names = names_on_disk(folder)) {
                for (const auto l : *names) {
                    here[key(l)].push_back(l);
                    here_exact.insert(l);
                }
            }
        };
        auto spellings_of_key = [&](const std::u32string& k) -> const std::vector<std::string_view>& {
            static const std::vector<std::string_view> none;
            build_here();
            auto it = here.find(k);
            return it == here.end() ? none : it->second;
        };
        auto spellings = [&](std::string_view name) -> const std::vector<std::string_view>& {
            return spellings_of_key(key(name));
        };
        std::unordered_set<std::string_view> listed_here, ids_here;  // read when first asked for
        auto build_listed = [&] {
            if (!listed_here.empty()) return;
            for (const RemoteEntry* e : found->second) {
                listed_here.insert(last_view(e->relative_path));
                ids_here.insert(e->file_id);
            }
        };

        struct Choice {
            const RemoteEntry* entry;
            std::string name;
            int rank;  // lower picks first
        };
        std::vector<Choice> choices;
        std::set<std::string, std::less<>> adopted;  // local names taken by a new item this pass
        for (const RemoteEntry* e : found->second) {
            const std::string listed = last_component(e->relative_path);
            std::string name = listed;
            auto rec = by_id.find(e->file_id);
            const FileRecord* own = rec == by_id.end() ? nullptr : rec->second;
            const bool own_here = own && parent_view(own->relative_path) == folder;
            const std::string own_name = own_here ? last_component(own->relative_path) : "";
            // Another item on the computer under the listed name (or, folding
            // case, under another spelling of it).
            auto occupied = [&](const std::string& wanted) {
                for (const auto& l : spellings(wanted)) {
                    if (l != wanted && !folds_case) continue;
                    auto at = records.find(join(folder, l));
                    if (at == records.end() || at->second.drive_file_id != e->file_id) return true;
                }
                return false;
            };
            if (own_here && own_name != listed && nfc_form(own_name) == nfc_form(listed)) {
                name = own_name;
            } else if (own_here && own_name != listed && is_marker_name(own_name, listed, e->file_id) &&
                       occupied(listed)) {
                // Listed under its marker because of a name that still stands
                // here: it stays there.
                name = own_name;
            } else if (!own) {
                for (const auto& l : spellings(listed)) {
                    if (l == listed || (build_listed(), listed_here.count(l)) || adopted.count(l)) continue;
                    auto at = records.find(join(folder, l));
                    if (at != records.end() && at->second.drive_file_id && is_remote_id(*at->second.drive_file_id))
                        continue;  // the local item is another Drive item's
                    name = l;
                    adopted.emplace(l);
                    break;
                }
            }
            int rank = 3;
            if (own_here && own_name == name) rank = 0;
            else if (own_here && key(own_name) == key(name)) rank = 1;
            else if (build_here(), here_exact.count(name)) rank = 2;
            choices.push_back({e, name, rank});
        }
        std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
            if (a.rank != b.rank) return a.rank < b.rank;
            if (a.name != b.name) return a.name < b.name;
            return a.entry->file_id < b.entry->file_id;
        });

        // Every item keeps the ASCII name it is listed under, the file system
        // tells letter case apart and nothing is left alone here: the names
        // are as distinct as the listed paths, so none needs a marker.
        bool as_listed = !folds_case && !standing.count(folder);
        for (const auto& c : choices) {
            if (!as_listed) break;
            as_listed = c.name == last_view(c.entry->relative_path) &&
                        std::all_of(c.name.begin(), c.name.end(), [](unsigned char b) { return b < 0x80; });
        }
        std::unordered_set<std::u32string> taken;
        for (auto& c : choices) {
            std::string name = c.name;
            if (!as_listed) {
                const std::string& id = c.entry->file_id;
                auto rec = by_id.find(id);
                std::u32string name_key = key(c.name);
                const bool known_here = rec != by_id.end() && parent_view(rec->second->relative_path) == folder &&
                                        (last_view(rec->second->relative_path) == c.name ||
                                         key(last_view(rec->second->relative_path)) == name_key);
                // A local item under another spelling of the name stands in the
                // way unless it is this item itself (or, without a record, may be:
                // a local rename of this item, which the file rename step settles).
                auto blocked_by_local = [&] {
                    if (!folds_case) return false;
                    for (const auto& l : spellings_of_key(name_key)) {
                        if (l == name) continue;
                        auto at = records.find(join(folder, l));
                        if (at == records.end() ? known_here : at->second.drive_file_id == id) continue;
                        // Another Drive item of this folder: settled among the choices.
                        if (at != records.end() && at->second.drive_file_id &&
                            (build_listed(), ids_here.count(*at->second.drive_file_id)))
                            continue;
                        return true;
                    }
                    return false;
                };
                auto stands_there = [&] {
                    auto in = standing.find(folder);
                    if (in == standing.end()) return false;
                    auto at = in->second.find(name_key);
                    if (at == in->second.end()) return false;
                    auto rec = records.find(at->second);
                    return rec == records.end() || rec->second.drive_file_id != id;
                };
                auto free = [&] { return !taken.count(name_key) && !blocked_by_local() && !stands_there(); };
                auto try_name = [&](std::string candidate) {
                    name = std::move(candidate);
                    name_key = key(name);
                };
                if (!free()) try_name(_disambiguate_name(c.name, id));
                if (!free()) try_name(_disambiguate_name_full(c.name, id));
                for (int n = 2; !free(); ++n) try_name(_disambiguate_name_full(c.name, id + "-" + std::to_string(n)));
                taken.insert(std::move(name_key));
            }
            std::string path = join(folder, name);
            if (path != c.entry->relative_path) changed = true;
            if (c.entry->is_folder) folders.emplace_back(c.entry->relative_path, path);
            placed.push_back({c.entry, std::move(path), std::move(name)});
        }
    }
    if (!changed) return;
    SyncEngine::RemoteMap out;
    std::set<std::string> listed;  // the listed paths placed
    for (auto& [e, path, name] : placed) {
        listed.insert(e->relative_path);
        RemoteEntry entry = *e;
        if (path != entry.relative_path) {
            entry.relative_path = path;
            entry.name = std::move(name);
        }
        out.emplace(std::move(path), std::move(entry));
    }
    // Entries whose folder is not listed (left out by an ignore pattern) stay as they were.
    for (const auto& [p, e] : remote)
        if (!listed.count(p)) out.emplace(p, e);
    remote = std::move(out);
}

// Carries a Drive rename over to the disk without replacing anything. A folder
// moved below its own old path (A becomes A/A) cannot be renamed there in
// one step: it goes through a name in the program's own folder.
bool move_local_item(const fs::path& local_root, const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    auto f = from.begin();
    auto t = to.begin();
    for (; f != from.end() && t != to.end() && *f == *t; ++f, ++t) {
    }
    const bool into_itself = f == from.end() && t != to.end();
    // A change of letter case only: where the file system folds case the new
    // name is the old item itself, so the rename goes through another name.
    const bool case_only = fold_case(path_utf8(from)) == fold_case(path_utf8(to));
    if (!into_itself && !case_only) {
        fs::create_directories(to.parent_path(), ec);
        return !ec && rename_no_replace(from, to, ec);
    }
    // The hop's destination is written down first: a pass stopped between
    // the two renames (a killed process) is completed by the next one.
    const fs::path hop_folder = local_root / PELK_FOLDER / HOP_FOLDER;
    fs::create_directories(hop_folder, ec);
    if (ec) return false;
    const std::string name = "r" + std::to_string(system_now_ns());
    const fs::path hop = hop_folder / name, note = hop_folder / (name + HOP_NOTE);
    try {
        save_file_atomically(note, generic_path_utf8(to.lexically_relative(local_root)));
    } catch (const fs::filesystem_error& e) {
        ec = e.code();
        return false;
    }
    std::error_code ignored;
    if (!rename_no_replace(from, hop, ec)) {
        fs::remove(note, ignored);
        return false;
    }
    fs::create_directories(to.parent_path(), ec);
    if (!ec && rename_no_replace(hop, to, ec)) {
        fs::remove(note, ignored);
        return true;
    }
    std::error_code back;
    if (rename_no_replace(hop, from, back)) fs::remove(note, ignored);  // put back where it was
    return false;
}

// Items a stopped pass left between the two renames of a hop go where they
// were going; one whose destination is taken meanwhile goes to the local
// trash, never away.
void finish_hops(const fs::path& root, spdlog::logger& log) {
    const fs::path hop_folder = root / PELK_FOLDER / HOP_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(hop_folder, ec)) return;
    std::vector<fs::path> left;
    for (auto it = fs::directory_iterator(hop_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        left.push_back(it->path());
    for (const auto& item : left) {
        const std::string name = path_utf8(item.filename());
        if (name.size() > std::string_view(HOP_NOTE).size() && name.ends_with(HOP_NOTE)) continue;
        fs::path note = item;
        note += HOP_NOTE;
        std::error_code step;
        std::string destination;
        try {
            destination = read_file_bytes(note);
        } catch (const std::exception&) {
        }
        bool placed = false;
        if (!destination.empty() && destination.find("..") == std::string::npos) {
            const fs::path to = root / utf8_path(destination);
            fs::create_directories(to.parent_path(), step);
            placed = !step && rename_no_replace(item, to, step);
            if (placed) log.warn("Renome interrompido concluído: {}", destination);
        }
        if (!placed) {
            const fs::path kept = root / PELK_FOLDER / "lixeira" / ("renome-interrompido-" + name);
            fs::create_directories(kept.parent_path(), step);
            if (rename_no_replace(item, kept, step))
                log.warn("Item de um renome interrompido guardado na lixeira local: {}", path_utf8(kept));
            else continue;  // stays for a later pass, with its note
        }
        fs::remove(note, step);
    }
    // Notes whose item is gone.
    for (auto it = fs::directory_iterator(hop_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = path_utf8(it->path().filename());
        if (!name.ends_with(HOP_NOTE)) continue;
        fs::path item = it->path();
        item.replace_filename(utf8_path(name.substr(0, name.size() - std::string_view(HOP_NOTE).size())));
        std::error_code gone;
        if (!fs::exists(fs::symlink_status(item, gone))) fs::remove(it->path(), gone);
    }
}

}  // namespace

SyncResult SyncEngine::sync_once() {
    Impl& s = *_impl;
    std::unique_lock pass(s.pass_lock, std::try_to_lock);
    if (!pass.owns_lock()) throw PelkError(MSG_BUSY);

    // A cancel left over from the previous pass is cleared; one that came in
    // before this pass began stops it before it changes anything.
    {
        std::lock_guard lock(s.token_mutex);
        if (s.cancel_seen && !s.given_token) s.cancel_token = make_cancel_token();
        s.cancel_seen = false;
    }
    struct MarkCancel {
        Impl& s;
        ~MarkCancel() {
            const bool seen = s.cancelled();
            std::lock_guard lock(s.token_mutex);
            s.cancel_seen = seen;
        }
    } mark{s};

    SyncResult result;
    s.moved_aside.clear();
    s.gone_remote.clear();
    s.unreadable.clear();
    s.held.clear();
    s.hold_deletes = false;

    if (trim_whitespace(s.config.local_root).empty()) throw PelkError(MSG_NO_LOCAL_ROOT);
    std::error_code ec;
    fs::path root = fs::absolute(expand_user(s.config.local_root), ec);
    if (ec) throw PelkError(MSG_NO_LOCAL_ROOT);
    root = fs::weakly_canonical(root, ec);
    if (ec) root = fs::absolute(expand_user(s.config.local_root));

    auto finish = [&] {
        s.status("Concluído: " + std::to_string(result.total_changes()) + " alteração(ões), " +
                 std::to_string(result.errors) + " erro(s).");
    };
    RootTurn turn;
    PassLock locks(s.origin, s.wait_elsewhere, *s.token(), s.status);
    auto cancelled_before_start = [&] {
        s.status(MSG_CANCELLED);
        result.cancelled = true;
        finish();
        return result;
    };
    if (!turn.take(path_utf8(root), s.origin, *s.token(), s.status)) return cancelled_before_start();
    // Other programs (the window beside the command line) take turns too.
    if (!locks.lock_database(s.database.path())) return cancelled_before_start();

    // The records must describe this root and this Drive folder: anything
    // else would read every difference as a deletion.
    SyncPairGuard pair(s.database, s.drive, s.config);
    root = pair.open_local_root(root);
    std::error_code own_ec;
    const bool had_own_folder = fs::exists(fs::symlink_status(root / utf8_path(PELK_FOLDER), own_ec));
    if (!locks.lock_root(root)) return cancelled_before_start();

    bool reached_paths = false;
    try {
        _run_pass(root, pair, result, reached_paths);
    } catch (const SyncPairChanged&) {
        // A folder chosen by mistake keeps nothing of ours.
        if (!had_own_folder) locks.leave_root(root);
        throw;
    } catch (const OperationCancelled&) {
        // Cancelled inside a Drive call before the per-path loop (a retry
        // wait, a listing): nothing was compared, so the time is not stored.
        s.status(MSG_CANCELLED);
        result.cancelled = true;
        if (!reached_paths) {
            finish();
            return result;
        }
    }

    s.database.set_setting("last_sync_at", FileRecord::now_iso());
    finish();
    return result;
}

namespace {

// Paths a pass leaves out (unreadable folders, links, FIFOs) stay so for
// good: each list is named once per process, not at every pass of the
// automatic service, and again when it changes. `what` tells the lists apart.
bool list_changed_since_said(const std::string& what, const std::string& list) {
    static std::mutex mutex;
    static std::map<std::string, std::string> said;
    std::lock_guard lock(mutex);
    auto [it, added] = said.emplace(what, list);
    if (added) return !list.empty();
    if (it->second == list) return false;
    it->second = list;
    return !list.empty();
}

}  // namespace

void SyncEngine::_run_pass(fs::path root, SyncPairGuard& pair, SyncResult& result, bool& reached_paths) {
    Impl& s = *_impl;
    const auto check_cancel = [&] { s.token()->throw_if_cancelled(); };
    s.local_root = root;
    const bool accept_pair = std::exchange(s.accept_pair, false);
    auto confirm_new_pair = [&](const SyncPairChanged& change) {
        if (!accept_pair) throw change;
        accept_new_sync_pair(s.database);
        return pair.check(root);
    };
    {
        // Downloads an earlier pass left unfinished (a killed process).
        std::error_code ignored;
        fs::remove_all(root / PELK_FOLDER / STAGING_FOLDER, ignored);
        finish_hops(root, *s.log);
    }

    s.folds_case = s.folds_case_setting ? *s.folds_case_setting : local_folds_case(root);

    check_cancel();
    s.status(MSG_CONNECTING);
    {
        std::string id;
        try {
            id = pair.check(root);
        } catch (const SyncPairChanged& change) {
            id = confirm_new_pair(change);
        }
        std::lock_guard lock(s.root_id_mutex);
        s.root_id = id;
    }

    auto scan = [&] {
        s.scan_started_ns = system_now_ns();
        LocalScanner scanner(root, s.config.ignore_patterns);
        auto map = scanner.snapshot();
        s.unreadable.clear();
        for (const auto& folder : scanner.unreadable_folders()) s.unreadable.insert(folder);
        // Links, FIFOs, sockets and devices: their paths are left alone on
        // both sides, like the content of an unreadable folder.
        s.left_alone.clear();
        for (const auto& item : scanner.left_alone()) {
            s.unreadable.insert(item);
            s.left_alone.insert(item);
        }
        return map;
    };

    check_cancel();
    // The Drive listing waits on the network and the scan on the disk: they
    // run side by side, and neither reads what the other finds.
    auto read_drive = [&s, id = root_id(), key = remote_tree_key(s.config, pair.drive_identity())] {
        return s.tree_cache ? s.tree_cache->snapshot(s.drive, id, key) : s.drive.snapshot(id);
    };
    std::future<RemoteMap> listing;
    try {
        listing = std::async(std::launch::async, read_drive);
    } catch (const std::system_error&) {
        listing = std::async(std::launch::deferred, read_drive);  // no thread to be had: one after the other
    }
    s.status(MSG_READING_LOCAL);
    LocalMap local = scan();
    {
        std::string unreadable, left_alone;
        for (const auto& f : s.unreadable)
            if (!s.left_alone.count(f)) unreadable += (unreadable.empty() ? "" : ", ") + f;
        for (const auto& f : s.left_alone) left_alone += (left_alone.empty() ? "" : ", ") + f;
        if (list_changed_since_said("unreadable:" + path_utf8(root), unreadable))
            s.log->warn("Pastas que não puderam ser lidas ficaram fora desta sincronização: {}", unreadable);
        if (list_changed_since_said("left alone:" + path_utf8(root), left_alone))
            s.log->warn("Itens que não são arquivos nem pastas (atalhos, FIFOs, sockets, dispositivos) ficaram fora "
                        "desta sincronização: {}",
                        left_alone);
    }

    check_cancel();
    s.status(MSG_READING_REMOTE);
    RecordMap records = s.database.list_records();  // while Drive is still answering
    RemoteMap remote = listing.get();
    // Drive items that the ignore patterns name stay out on both sides.
    for (auto it = remote.begin(); it != remote.end();) {
        if (s.matcher.matches(it->first)) it = remote.erase(it);
        else ++it;
    }

    check_cancel();
    try {
        pair.adopt(local, remote, records);
    } catch (const SyncPairChanged& change) {
        confirm_new_pair(change);
        records.clear();
    }
    const std::set<std::string> born_here = restore_local_names(remote, records);
    settle_name_forms(remote, local, records, s.left_alone, s.folds_case);
    auto note_local_names = [&] {
        // Names the local file system already holds are valid here, even
        // where Windows would refuse them (a name born on this computer,
        // also where Drive moved it, below whatever name its folder takes).
        s.local_names.clear();
        if (!born_here.empty())
            for (const auto& [p, e] : remote)
                if (born_here.count(e.file_id)) s.local_names.insert(p);
        for (const auto& [p, _] : local) s.local_names.insert(p);
        for (const auto& [p, _] : records) s.local_names.insert(p);
    };
    note_local_names();

    // A local folder that comes up wholly empty while records list synced
    // items is far more often a new folder or a disk not mounted over its
    // mount point than everything deleted on purpose: nothing is trashed on
    // Drive this pass, and the content comes back from Drive.
    if (s.config.propagate_deletes && !records.empty() && local.empty()) {
        s.hold_deletes = true;
        s.log->warn(MSG_LOCAL_EMPTY);
        s.status(MSG_LOCAL_EMPTY);
    }

    // Local folder moves first: a Drive rename below a moved folder then
    // finds its records where the folder now is.
    if (_apply_local_folder_moves(local, remote, records, result)) records = s.database.list_records();
    if (_apply_remote_renames(root, local, remote, records, result)) {
        local = scan();
        records = s.database.list_records();
    }
    if (_apply_local_file_renames(local, remote, records, result)) records = s.database.list_records();

    // Local exclusions: put back on the computer or gone from Drive ends them.
    std::set<std::string> exclusions = s.database.list_local_exclusions();
    for (auto it = exclusions.begin(); it != exclusions.end();) {
        const std::string& path = *it;
        if (local.count(path)) {
            s.database.remove_local_exclusion(path);
            it = exclusions.erase(it);
        } else if (!remote.count(path) && !below_any(path, s.unreadable)) {
            s.database.delete_record_prefix(path);
            s.database.remove_local_exclusion(path);
            it = exclusions.erase(it);
        } else {
            ++it;
        }
    }

    note_local_names();

    std::vector<std::string> paths;
    paths.reserve(local.size() + remote.size() + records.size());
    // Both maps are free of ignored paths already; a record alone may not be.
    auto consider = [&](const std::string& path, bool check_ignored) {
        if (_is_excluded(path, exclusions)) return;
        if (below_any(path, s.unreadable)) return;  // its content is unknown this pass
        if (below_any(path, s.held)) return;
        if (check_ignored && s.matcher.matches(path)) return;  // ignored: records stay as they are
        paths.push_back(path);
    };
    for (const auto& [p, _] : local) consider(p, false);
    for (const auto& [p, _] : remote)
        if (!local.count(p)) consider(p, false);
    for (const auto& [p, _] : records)
        if (!local.count(p) && !remote.count(p)) consider(p, true);
    {
        std::vector<std::pair<std::size_t, std::string>> keyed;
        keyed.reserve(paths.size());
        for (auto& p : paths) keyed.emplace_back(depth(p), std::move(p));
        std::sort(keyed.begin(), keyed.end());  // shallower first, then code-point order
        for (std::size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
    }

    reached_paths = true;
    _settle_paths(root, paths, local, remote, records, result);
}

void SyncEngine::Impl::transfer(std::function<void()> work) {
    ActionContext* here = current_action;
    if (!pool || !here || !here->journal || here->transfers_here) {
        work();
        return;
    }
    PathJournal* journal = here->journal;
    journal->pending.store(true);
    // Not queued (no thread could be started): the path's own failure, and
    // the paths after it are committed as usual.
    struct Unqueued {
        PathJournal* journal;
        bool queued = false;
        ~Unqueued() {
            if (!queued) journal->pending.store(false);
        }
    } unqueued{journal};
    pool->submit([this, journal, work = std::move(work)](const TransferPool::ClientGetter& client) {
        ActionContext context;
        context.journal = journal;
        context.transfers_here = true;
        ActionScope scope(context);
        try {
            // Queued before a cancel: dropped, and settled by the next pass.
            token()->throw_if_cancelled();
            context.drive = &client();
            work();
        } catch (const OperationCancelled&) {
            journal->cancelled = true;
        } catch (const std::exception& e) {
            path_failed(*journal, e);
        } catch (...) {
            // Not a failure of the path (a killed process, in tests): the pass
            // ends with it once the running transfers are done.
            std::lock_guard lock(failure_mutex);
            if (!worker_failure) worker_failure = std::current_exception();
        }
        journal->pending.store(false);
    });
    unqueued.queued = true;
}

void SyncEngine::Impl::path_failed(PathJournal& journal, const std::exception& e) {
    log_exception(*log, "Falha ao sincronizar " + journal.path);
    ++journal.counts.errors;
    journal.activities.emplace_back(ActivityKind::ERROR, journal.path, e.what());
}

void SyncEngine::set_transfer_drives(DriveFactory factory) { _impl->drive_factory = std::move(factory); }

void SyncEngine::_settle_paths(const fs::path& root, const std::vector<std::string>& paths, LocalMap& local,
                               RemoteMap& remote, RecordMap& records, SyncResult& result) {
    Impl& s = *_impl;
    // Folder creations, local moves and deletes run here, in the order of
    // the paths; the transfers of files go to the workers. A path's
    // transfer is queued after everything shallower was settled here, so
    // its folder exists on both sides by then.
    const int workers = std::clamp(s.config.max_workers, 1, 8);
    std::unique_ptr<TransferPool> pool;
    if (workers > 1 && s.drive_factory) pool = std::make_unique<TransferPool>(workers, s.drive_factory);
    s.pool = pool.get();
    struct Unset {
        Impl& s;
        ~Unset() { s.pool = nullptr; }
    } unset{s};

    std::deque<PathJournal> journals;  // settled or in flight, not yet committed
    bool announced = false;
    auto commit = [&](PathJournal& j) {
        for (const auto& [kind, path, message] : j.activities) {
            try {
                s.database.add_activity(kind, path, message);
            } catch (const std::exception&) {
                log_exception(*s.log, "Falha ao registrar a atividade de " + path);
            }
        }
        for (auto& step : j.commits) step();
        result.uploaded += j.counts.uploaded;
        result.downloaded += j.counts.downloaded;
        result.updated += j.counts.updated;
        result.deleted += j.counts.deleted;
        result.conflicts += j.counts.conflicts;
        result.renamed += j.counts.renamed;
        result.skipped += j.counts.skipped;
        result.errors += j.counts.errors;
        if (j.cancelled) {
            result.cancelled = true;
            if (!announced) s.status(MSG_CANCELLED);
            announced = true;
        }
    };
    // Everything settled up to the first path still in flight, in order.
    auto commit_ready = [&] {
        while (!journals.empty() && !journals.front().pending.load()) {
            commit(journals.front());
            journals.pop_front();
        }
    };
    // Waits for the workers, then commits what they finished: a cancelled
    // or failed pass keeps the counts and activities of the work it did.
    auto drain = [&] {
        if (pool) pool->wait_idle();
        commit_ready();
    };
    auto worker_failure = [&] {
        std::lock_guard lock(s.failure_mutex);
        return s.worker_failure;
    };

    try {
        for (const auto& path : paths) {
            if (result.cancelled || worker_failure()) break;
            if (s.cancelled()) {
                s.status(MSG_CANCELLED);
                announced = true;
                result.cancelled = true;
                break;
            }
            // Content of a folder moved aside or trashed earlier in this pass has
            // gone with it.
            const std::string parent = parent_of(path);
            if (!parent.empty() && (below_any(parent, s.moved_aside) || below_any(parent, s.gone_remote))) continue;
            PathJournal& journal = journals.emplace_back(path);
            ActionContext context;
            context.journal = &journal;
            {
                ActionScope scope(context);
                try {
                    auto l = local.find(path);
                    auto r = remote.find(path);
                    auto rec = records.find(path);
                    _reconcile(root, path, l == local.end() ? nullptr : &l->second,
                               r == remote.end() ? nullptr : &r->second,
                               rec == records.end() ? nullptr : &rec->second, local, remote, journal.counts);
                } catch (const OperationCancelled&) {
                    // A transfer stopped at a piece: the pass ends here; the path is
                    // no failure and is settled by the next pass.
                    journal.cancelled = true;
                } catch (const std::exception& e) {
                    s.path_failed(journal, e);
                }
            }
            commit_ready();
        }
    } catch (...) {
        drain();
        throw;
    }
    drain();
    if (auto failure = worker_failure()) {
        std::lock_guard lock(s.failure_mutex);
        s.worker_failure = nullptr;
        std::rethrow_exception(failure);
    }
}

// ------------------------------------------------------------ rename steps

bool SyncEngine::_apply_remote_renames(const fs::path& local_root, LocalMap& local, RemoteMap& remote,
                                       RecordMap& records, SyncResult& result) {
    Impl& s = *_impl;
    // Views into `remote`, which this step leaves as it is.
    std::unordered_map<std::string_view, const RemoteEntry*> by_id;
    by_id.reserve(remote.size());
    for (const auto& [path, entry] : remote) by_id[entry.file_id] = &entry;

    // Items whose new names other items still held: each waits under its
    // collision marker until the last of them has moved on.
    struct Parked {
        std::string old_path, parked_path, new_path;
        fs::path old_local, parked_local, new_local;
        std::string drive_path;  // where Drive has it, for what the user reads
    };

    bool any = false;
    std::map<std::string, std::string> stepped_aside;  // marker name -> the path it stood at
    // Records below a folder renamed in a round are only looked at again with
    // the records where the folder took them: a rename or move on Drive below
    // a renamed folder (or out of it) takes another round.
    for (bool again = true; again;) {
        again = false;
        std::vector<const FileRecord*> ordered;
        ordered.reserve(records.size());
        for (const auto& [_, rec] : records) ordered.push_back(&rec);
        std::stable_sort(ordered.begin(), ordered.end(), [](const FileRecord* a, const FileRecord* b) {
            return depth(a->relative_path) < depth(b->relative_path);
        });

        std::set<std::string> renamed_old;
        std::vector<std::pair<std::string, std::string>> applied;
        std::vector<const FileRecord*> carried;  // below a folder renamed this round
        std::vector<Parked> parked;
        auto record_rename = [&](const std::string& from, const std::string& to) {
            s.database.rename_record_prefix(from, to);
            s.database.rename_local_exclusion_prefix(from, to);
        };
        // Reports why a rename could not reach the disk; both paths stay out
        // of this pass.
        auto hold = [&](ActivityKind kind, const std::string& from, const std::string& to, const std::string& why) {
            s.database.add_activity(kind, from, "Não foi possível aplicar o renome remoto para " + to + ": " + why);
            ++(kind == ActivityKind::CONFLICT ? result.conflicts : result.errors);
            s.held.insert(from);
            s.held.insert(to);
        };
        // Another item stands at `path` on the computer and leaves it in this step.
        // Where letter case folds, it may stand there under another spelling
        // (the index is built on first need: most passes rename nothing).
        std::map<std::u32string, std::string> folded_records;
        auto leaves = [&](const std::string& path, const std::string& id) {
            auto at = records.find(path);
            if (at == records.end() && s.folds_case) {
                if (folded_records.empty())
                    for (const auto& [p, _] : records) folded_records.emplace(fold_case(p), p);
                auto spelled = folded_records.find(fold_case(path));
                if (spelled != folded_records.end()) at = records.find(spelled->second);
            }
            if (at == records.end() || below_any(at->first, renamed_old)) return false;
            if (!at->second.drive_file_id || *at->second.drive_file_id == id) return false;
            auto there = by_id.find(*at->second.drive_file_id);
            return there != by_id.end() && there->second->relative_path != at->first;
        };
        // The records of an item gone here whose Drive item moves on in this
        // step wait under its marker name and take its new path in the next
        // round, where its deletion is settled as on any other path; left
        // where they stand, they would be taken for stale and the item would
        // come down again.
        auto step_aside = [&](const std::string& path) {
            auto at = records.find(path);
            if (at == records.end() || !at->second.drive_file_id || renamed_old.count(path)) return;
            auto there = by_id.find(*at->second.drive_file_id);
            if (there == by_id.end()) return;
            const std::string marker =
                _disambiguate_name_full(last_component(there->second->relative_path), *at->second.drive_file_id);
            const std::string aside = parent_of(path).empty() ? marker : parent_of(path) + "/" + marker;
            if (aside == path || records.count(aside)) return;
            record_rename(path, aside);
            stepped_aside[aside] = path;
            renamed_old.insert(path);
            applied.emplace_back(path, aside);
            carried.push_back(&at->second);
        };
        std::set<std::string> records_gone;  // trashed here in this step
        // The item at `path` here, and all below it, were deleted on Drive
        // (nothing new inside): the pass would move it to the local trash.
        // Items still inside it that Drive moved out leave it in this step first.
        enum class Gone { NO, YES, ONCE_EMPTIED };
        auto deleted_on_drive = [&](const std::string& path) {
            if (!local.count(path) || below_any(path, records_gone)) return Gone::NO;
            for (const auto* skipped : {&s.unreadable, &s.left_alone})
                for (const auto& p : *skipped)
                    if (at_or_below(p, path)) return Gone::NO;
            Gone gone = Gone::YES;
            for (auto it : entries_at_or_below(local, path)) {
                if (it->first != path && below_any(it->first, renamed_old)) continue;  // moved out already
                auto rec = records.find(it->first);
                if (rec == records.end() || !rec->second.drive_file_id) return Gone::NO;
                if (!by_id.count(*rec->second.drive_file_id)) continue;
                if (it->first == path) return Gone::NO;
                gone = Gone::ONCE_EMPTIED;
            }
            return gone;
        };
        // The name of `path` here: where letter case folds, perhaps another spelling.
        std::map<std::u32string, std::string> folded_local;
        auto spelled_here = [&](const std::string& path) -> std::optional<std::string> {
            if (local.count(path)) return path;
            if (!s.folds_case) return std::nullopt;
            if (folded_local.empty())
                for (const auto& [p, _] : local) folded_local.emplace(fold_case(p), p);
            auto it = folded_local.find(fold_case(path));
            if (it == folded_local.end()) return std::nullopt;
            return it->second;
        };
        enum class Outcome { SETTLED, WAITS };
        std::set<std::string> waiting_from, waiting_to;  // old and new paths of the items that wait
        // Where the items renamed in this round and not settled yet stand on
        // the computer (their old paths, or their marker names), by new path;
        // and the new paths of those carried to the next round. An item going
        // into one goes into it where it stands, and its records follow the
        // folder: moved to its new path first, it would make a new folder
        // where the renamed one is to go.
        std::map<std::string, std::string> current_of;
        std::set<std::string> carried_to;
        for (const FileRecord* rec : ordered) {
            if (!rec->drive_file_id) continue;
            auto found = by_id.find(*rec->drive_file_id);
            if (found != by_id.end() && found->second->relative_path != rec->relative_path)
                current_of[found->second->relative_path] = rec->relative_path;
        }
        // The nearest folder above `path` among `places`' keys.
        auto nearest_above = [](const std::string& path, const auto& places) -> std::optional<std::string> {
            if (places.empty()) return std::nullopt;
            for (std::string up = parent_of(path); !up.empty(); up = parent_of(up))
                if (places.count(up)) return up;
            return std::nullopt;
        };
        auto here = [&](const std::string& path) {
            try {
                return fs::exists(fs::symlink_status(_local_path(local_root, path)));
            } catch (const std::exception&) {
                return false;
            }
        };
        // Where a path of the computer is after the moves of this round.
        auto where_now = [&](std::string path) {
            for (const auto& [from, to] : applied)
                if (at_or_below(path, from)) path = to + path.substr(from.size());
            return path;
        };
        // `last` is the last try: a destination still taken by an item that
        // leaves it (two items that take each other's place) is then waited
        // for under the marker name; by any other item, a conflict.
        auto try_apply = [&](const FileRecord* rec, bool last) -> Outcome {
            const std::string old_path = rec->relative_path;
            if (below_any(old_path, renamed_old)) {
                carried.push_back(rec);
                return Outcome::SETTLED;
            }
            if (!rec->drive_file_id) return Outcome::SETTLED;
            auto found = by_id.find(*rec->drive_file_id);
            if (found == by_id.end()) return Outcome::SETTLED;
            const std::string drive_path = found->second->relative_path;
            // The same path may still name another folder on Drive than here,
            // where folders swap names: then the item moves all the same.
            if (drive_path == old_path && !nearest_above(drive_path, current_of)) return Outcome::SETTLED;
            // Below a rename that waits for the user: what stays in the folder
            // waits with it; what Drive took out of it moves on from where it is.
            if (below_any(old_path, s.held) && below_any(drive_path, s.held)) return Outcome::SETTLED;
            if (nearest_above(drive_path, carried_to)) {
                carried.push_back(rec);
                return Outcome::SETTLED;
            }
            // Where the item goes on the computer: its new path, or inside a
            // folder renamed on Drive, where that folder stands here now.
            std::string new_path = drive_path;
            auto hold_here = [&](ActivityKind kind, const std::string& why) {
                hold(kind, old_path, drive_path, why);
                s.held.insert(new_path);
            };
            if (s.held.count(drive_path)) {
                hold_here(ActivityKind::CONFLICT, "o destino já existe");  // by an item that waits
                return Outcome::SETTLED;
            }
            const auto up = nearest_above(drive_path, current_of);
            if (below_any(drive_path, s.held) && (!up || !here(where_now(current_of.at(*up))))) {
                hold_here(ActivityKind::CONFLICT, "a pasta de destino ainda não foi renomeada");
                return Outcome::SETTLED;
            }
            if (up) {
                const std::string folder_now = where_now(current_of.at(*up));
                if (!here(folder_now)) {
                    // The folder is gone here: what becomes of it decides where this goes.
                    s.held.insert(old_path);
                    s.held.insert(drive_path);
                    return Outcome::SETTLED;
                }
                new_path = folder_now + drive_path.substr(up->size());
                if (at_or_below(new_path, old_path) && new_path != old_path) {
                    // That folder still stands inside this item (Drive nested
                    // them the other way round): it moves out first, and this
                    // one follows in the next round.
                    if (!last) return Outcome::WAITS;
                    carried.push_back(rec);
                    return Outcome::SETTLED;
                }
            }
            if (new_path == old_path) return Outcome::SETTLED;
            if (below_any(new_path, s.left_alone) || below_any(drive_path, s.left_alone)) {
                // A link or a special file stands in the way for good: the user
                // has to clear it.
                hold_here(ActivityKind::CONFLICT, "o destino já existe");
                return Outcome::SETTLED;
            }
            // A link or a special file took the item's place here: it is no
            // longer the item, and Drive's comes down as a new one.
            if (below_any(old_path, s.left_alone)) return Outcome::SETTLED;
            if (below_any(old_path, s.unreadable) || below_any(new_path, s.unreadable) ||
                below_any(drive_path, s.unreadable)) {
                // Waits until the folder can be read, and so do both its places:
                // another item's record may still stand at the old one.
                s.held.insert(old_path);
                s.held.insert(drive_path);
                return Outcome::SETTLED;
            }
            // Inside an item that waits, or going into one: it waits along.
            if (!last && (below_any(parent_of(old_path), waiting_from) || below_any(parent_of(new_path), waiting_to)))
                return Outcome::WAITS;

            // A name the file system already holds for this item stays valid
            // wherever the item goes here, as where Drive has it.
            if (s.local_names.count(drive_path) ||
                (last_component(new_path) == last_component(old_path) && s.local_names.count(old_path)))
                s.local_names.insert(new_path);
            fs::path old_local, new_local;
            try {
                old_local = _local_path(local_root, old_path);
                new_local = _local_path(local_root, new_path);
            } catch (const std::exception& e) {
                // One path's trouble is that path's error, never the whole pass's.
                s.hold_rename(old_path, drive_path, e.what(), result);
                s.held.insert(new_path);
                return Outcome::SETTLED;
            }
            const bool old_exists = fs::exists(fs::symlink_status(old_local));
            const bool new_exists = _name_taken(new_local, old_exists ? old_local : fs::path());
            // Into a folder renamed in this round, onto a name taken there: who
            // stands there is known from the records only in the next round.
            if (new_exists && std::any_of(applied.begin(), applied.end(), [&](const auto& step) {
                    return at_or_below(new_path, step.second) && new_path != step.second;
                })) {
                carried.push_back(rec);
                return Outcome::SETTLED;
            }
            // The item in the way moves on in this step (A goes where B was, B
            // elsewhere): this one waits for it.
            if (old_exists && new_exists && !last && leaves(new_path, *rec->drive_file_id)) return Outcome::WAITS;
            std::optional<Parked> park;
            if (old_exists && new_exists) {
                if (leaves(new_path, *rec->drive_file_id) && !at_or_below(new_path, old_path) &&
                    !at_or_below(old_path, new_path) && _name_taken(new_local, fs::path())) {
                    const std::string marker = _disambiguate_name_full(last_component(new_path), *rec->drive_file_id);
                    const std::string folder = parent_of(old_path);
                    const std::string parked_path = folder.empty() ? marker : folder + "/" + marker;
                    if (!records.count(parked_path)) {
                        try {
                            fs::path parked_local = _local_path(local_root, parked_path);
                            if (!_name_taken(parked_local, fs::path()))
                                park = Parked{old_path,  parked_path,  new_path,
                                              old_local, parked_local, new_local, drive_path};
                        } catch (const std::exception&) {
                        }
                    }
                }
                const auto blocker = !park && s.config.propagate_deletes ? spelled_here(new_path) : std::nullopt;
                const Gone gone = blocker ? deleted_on_drive(*blocker) : Gone::NO;
                if (gone == Gone::ONCE_EMPTIED && !last) return Outcome::WAITS;
                if (gone == Gone::YES) {
                    // What stands in the way was deleted on Drive: it goes to the
                    // local trash now, as the pass would send it there, and the
                    // rename takes its place.
                    try {
                        _delete_local(local_root, local.at(*blocker), result);
                    } catch (const std::exception& e) {
                        s.log->warn("{} não pôde ir para a lixeira local: {}", *blocker, e.what());
                    }
                    any = true;
                    if (!_name_taken(new_local, old_local)) {
                        s.database.delete_record_prefix(*blocker);
                        records_gone.insert(*blocker);
                    }
                }
                if (!park && _name_taken(new_local, old_local)) {
                    // Both paths stay as they are until the user clears the way;
                    // settling them one by one would duplicate the item.
                    hold_here(ActivityKind::CONFLICT, "o destino já existe");
                    return Outcome::SETTLED;
                }
            }
            if (!old_exists && new_exists) {
                // Gone here under the old name and something else stands under the
                // new one: the two paths are settled on their own, which keeps both
                // versions instead of moving a record onto an unrelated file.
                // Unless that one moves on in this step (two names swapped, one of
                // them deleted here): the records step out of its way.
                if (!leaves(new_path, *rec->drive_file_id)) return Outcome::SETTLED;
                if (!last) return Outcome::WAITS;
                step_aside(old_path);
                return Outcome::SETTLED;
            }
            // Records of an item deleted here that moves on in this step stand at
            // the new path: they step out of its way.
            if (!new_exists && leaves(new_path, *rec->drive_file_id)) {
                if (!last) return Outcome::WAITS;
                step_aside(new_path);
            }
            // Records still standing at the new path describe an item that is no
            // longer there on either side; the renamed item takes their place.
            // Records renamed away in this step no longer stand there.
            bool stale = false;
            if (!park)
                for (const auto& [p, _] : records)
                    if (!at_or_below(p, old_path) && at_or_below(p, new_path) && !below_any(p, renamed_old))
                        stale = true;
            if (stale && (at_or_below(new_path, old_path) || at_or_below(old_path, new_path)))
                return Outcome::SETTLED;
            if (old_exists) {
                auto l = local.find(old_path);
                if (l != local.end() && !l->second.is_folder) {
                    FileState now = stat_path(old_local);
                    if (now.size != l->second.size || now.modified_ns != l->second.modified_ns) {
                        s.log->info("{} mudou durante a sincronização; o renome fica para a próxima", old_path);
                        // Both paths wait, or the new one would come down beside the edit.
                        s.held.insert(old_path);
                        s.held.insert(new_path);
                        s.held.insert(drive_path);
                        return Outcome::SETTLED;
                    }
                }
            }
            if (stale) {
                s.database.delete_record_prefix(new_path);
                renamed_old.insert(new_path);
            }
            const std::string to_path = park ? park->parked_path : new_path;
            const fs::path to_local = park ? park->parked_local : new_local;
            if (old_exists) {
                std::error_code move_error;
                move_local_item(local_root, old_local, to_local, move_error);
                if (move_error) {
                    // A file stands where the new parent folder should be, for
                    // instance: report it and leave both paths for a later pass.
                    hold_here(ActivityKind::ERROR, move_error.message());
                    return Outcome::SETTLED;
                }
            }
            try {
                record_rename(old_path, to_path);
            } catch (const std::exception& e) {
                s.log->warn("Registros de {} não puderam ir para {}: {}", old_path, to_path, e.what());
                // Records of another item still stand at the new path: put the
                // item back where its records say it is and leave both paths to
                // a later pass, so that no record describes the wrong file.
                if (old_exists) {
                    std::error_code back;
                    move_local_item(local_root, to_local, old_local, back);
                }
                hold_here(ActivityKind::ERROR, "outro item ainda ocupa o destino");
                return Outcome::SETTLED;
            }
            renamed_old.insert(old_path);
            applied.emplace_back(old_path, to_path);
            if (park) {
                parked.push_back(*park);
                return Outcome::SETTLED;
            }
            auto aside = stepped_aside.find(old_path);
            s.database.add_activity(ActivityKind::RENAME,
                                    (aside == stepped_aside.end() ? old_path : aside->second) + " → " + drive_path,
                                    "Renomeado no Google Drive e atualizado no computador");
            ++result.renamed;
            return Outcome::SETTLED;
        };
        auto apply = [&](const FileRecord* rec, bool last) {
            const std::size_t carried_before = carried.size();
            const Outcome outcome = try_apply(rec, last);
            if (outcome == Outcome::SETTLED && rec->drive_file_id) {
                auto found = by_id.find(*rec->drive_file_id);
                if (found != by_id.end()) {
                    // Where it stands now: moved (to its new path, into a renamed
                    // folder, under its marker name) or still where it was.
                    const std::string& to = found->second->relative_path;
                    if (renamed_old.count(rec->relative_path)) {
                        const std::string now = where_now(rec->relative_path);
                        if (now == to) current_of.erase(to);
                        else current_of[to] = now;
                    }
                    if (carried.size() > carried_before) carried_to.insert(to);
                }
            }
            return outcome;
        };
        std::vector<const FileRecord*> waiting;
        auto wait = [&](const FileRecord* rec) {
            waiting.push_back(rec);
            waiting_from.insert(rec->relative_path);
            waiting_to.insert(by_id.at(*rec->drive_file_id)->relative_path);
        };
        for (const FileRecord* rec : ordered)
            if (apply(rec, false) == Outcome::WAITS) wait(rec);
        // Tried again while the ones in the way move on; what still waits (two
        // items that take each other's place) is settled through marker names.
        for (bool moved = true; moved && !waiting.empty();) {
            moved = false;
            std::vector<const FileRecord*> tried;
            tried.swap(waiting);  // the sets still name every one of them
            for (const FileRecord* rec : tried) {
                waiting_from.erase(rec->relative_path);
                waiting_to.erase(by_id.at(*rec->drive_file_id)->relative_path);
                if (apply(rec, false) == Outcome::WAITS) wait(rec);
                else moved = true;
            }
        }
        for (const FileRecord* rec : waiting) apply(rec, true);

        // The parked items take their names, now free; one whose name is still
        // taken goes back where it was and both paths wait for the user.
        for (const Parked& p : parked) {
            std::error_code ec;
            bool moved = !_name_taken(p.new_local, p.parked_local) &&
                         move_local_item(local_root, p.parked_local, p.new_local, ec);
            if (moved) {
                try {
                    record_rename(p.parked_path, p.new_path);
                } catch (const std::exception& e) {
                    s.log->warn("Registros de {} não puderam ir para {}: {}", p.parked_path, p.new_path, e.what());
                    move_local_item(local_root, p.new_local, p.parked_local, ec);
                    moved = false;
                }
            }
            if (!moved) {
                // Back under the old name when it is free; otherwise the
                // marker name stays, with records that describe it, and waits
                // with the rest: never sent to Drive or trashed under it.
                std::string stays = p.parked_path;
                if (!_name_taken(p.old_local, p.parked_local) &&
                    move_local_item(local_root, p.parked_local, p.old_local, ec)) {
                    try {
                        record_rename(p.parked_path, p.old_path);
                        applied.emplace_back(p.parked_path, p.old_path);
                        stays = p.old_path;
                    } catch (const std::exception&) {
                        move_local_item(local_root, p.old_local, p.parked_local, ec);
                    }
                }
                hold(ActivityKind::CONFLICT, p.old_path, p.drive_path, "o destino já existe");
                s.held.insert(p.new_path);
                s.held.insert(stays);
                continue;
            }
            applied.emplace_back(p.parked_path, p.new_path);
            s.database.add_activity(ActivityKind::RENAME, p.old_path + " → " + p.drive_path,
                                    "Renomeado no Google Drive e atualizado no computador");
            ++result.renamed;
        }

        if (applied.empty()) break;
        any = true;
        for (const FileRecord* rec : carried) {
            if (!rec->drive_file_id) continue;
            auto found = by_id.find(*rec->drive_file_id);
            if (found != by_id.end() && found->second->relative_path != where_now(rec->relative_path)) again = true;
        }
        if (again) records = s.database.list_records();
    }
    return any;
}

bool SyncEngine::_apply_local_file_renames(LocalMap& local, RemoteMap& remote, RecordMap& records,
                                           SyncResult& result) {
    Impl& s = *_impl;
    // Candidates: local files that neither the records nor Drive know, by folder.
    std::map<std::string, std::vector<LocalEntry*>> candidates;
    for (auto& [path, entry] : local) {
        if (entry.is_folder || records.count(path) || remote.count(path) || below_any(path, s.held)) continue;
        candidates[parent_of(path)].push_back(&entry);
    }
    if (candidates.empty()) return false;

    std::set<std::string> used;
    bool any = false;
    for (auto& [old_path, rec] : records) {
        if (local.count(old_path) || rec.is_folder || !rec.local_md5) continue;
        auto r = remote.find(old_path);
        if (r == remote.end()) continue;
        // Only the item the record was synchronised with may be renamed.
        if (!rec.drive_file_id || r->second.file_id != *rec.drive_file_id) continue;
        if (below_any(old_path, s.unreadable) || below_any(old_path, s.held)) continue;
        auto group = candidates.find(parent_of(old_path));
        if (group == candidates.end()) continue;
        std::vector<LocalEntry*> matches;
        for (LocalEntry* c : group->second) {
            if (used.count(c->relative_path)) continue;
            if (rec.local_size && *rec.local_size != c->size) continue;
            if (_local_md5(*c) != *rec.local_md5) continue;
            matches.push_back(c);
        }
        if (matches.size() != 1) continue;
        LocalEntry& target = *matches.front();
        const std::string file_id = r->second.file_id;
        DriveItem answer;
        try {
            answer = s.drive.rename_file(file_id, target.name);
        } catch (const std::exception& e) {
            // Refused on Drive: this rename waits for a later pass; the two
            // paths stay out of this one so that nothing is sent twice.
            s.database.add_activity(ActivityKind::ERROR, old_path, e.what());
            ++result.errors;
            s.held.insert(old_path);
            s.held.insert(target.relative_path);
            used.insert(target.relative_path);
            continue;
        }
        remote.erase(r);
        remote[target.relative_path] = _remote_from_data(target.relative_path, answer);
        s.database.rename_record(old_path, target.relative_path);
        s.database.add_activity(ActivityKind::RENAME, old_path + " → " + target.relative_path,
                                "Renome local aplicado no Google Drive sem reenviar o arquivo");
        ++result.renamed;
        used.insert(target.relative_path);
        any = true;
    }
    return any;
}

namespace {

// How the files below a folder record compare with the files below a local
// folder that may be the same folder under another path: the evidence that
// the folder moved, beyond its identity. A file counts when it is the same
// file (its identity) or still has the size and time it was synced with.
struct MoveEvidence {
    int files_recorded = 0;
    int files_found = 0;
};

}  // namespace

bool SyncEngine::_apply_local_folder_moves(LocalMap& local, RemoteMap& remote, RecordMap& records,
                                           SyncResult& result) {
    Impl& s = *_impl;
    // Folder records gone from their path, by the identity they were synced
    // with. An identity two records claim decides nothing.
    std::unordered_map<std::string, const FileRecord*> gone;
    std::set<std::string> ambiguous;
    for (const auto& [path, rec] : records) {
        if (!rec.is_folder || !rec.local_identity || rec.local_identity->empty() || !rec.drive_file_id) continue;
        if (local.count(path) || below_any(path, s.unreadable) || below_any(path, s.held)) continue;
        if (!gone.emplace(*rec.local_identity, &rec).second) ambiguous.insert(*rec.local_identity);
    }
    for (const auto& id : ambiguous) gone.erase(id);
    if (gone.empty()) return false;

    // Local folders new to the records and to Drive, shallower first.
    std::vector<const LocalEntry*> candidates;
    for (const auto& [path, entry] : local) {
        if (!entry.is_folder || entry.identity.empty() || remote.count(path) || below_any(path, s.held)) continue;
        if (!entries_at_or_below(records, path).empty()) continue;  // records stand at or below it already
        if (gone.count(entry.identity)) candidates.push_back(&entry);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const LocalEntry* a, const LocalEntry* b) {
        return depth(a->relative_path) < depth(b->relative_path);
    });

    std::unordered_map<std::string, std::string> drive_folders;  // ID -> path
    for (const auto& [path, entry] : remote)
        if (entry.is_folder) drive_folders[entry.file_id] = path;

    std::set<std::string> moved_new;
    std::vector<std::pair<std::string, std::string>> moves;  // old -> new path, in order
    for (const LocalEntry* candidate : candidates) {
        const std::string new_path = candidate->relative_path;
        const FileRecord& rec = *gone.at(candidate->identity);
        // Inside a folder that moved in this step: it came along.
        if (below_any(new_path, moved_new)) continue;
        // Its records went with a folder above that moved in this step, and
        // it left that folder: it moves from where its records are now.
        std::string old_path = rec.relative_path;
        for (const auto& [from, to] : moves)
            if (at_or_below(old_path, from)) old_path = to + old_path.substr(from.size());
        if (at_or_below(new_path, old_path) || at_or_below(old_path, new_path)) continue;
        // Paths inside that wait for the user keep waiting where they are.
        if (std::any_of(s.held.begin(), s.held.end(), [&](const std::string& h) {
                return at_or_below(h, old_path) || at_or_below(h, new_path);
            }))
            continue;
        // The Drive folder, wherever Drive holds it now (renamed there too:
        // the name given on the computer wins, and nothing is sent again).
        auto r = drive_folders.find(*rec.drive_file_id);
        if (r == drive_folders.end()) continue;
        const std::string drive_path = r->second;
        if (at_or_below(new_path, drive_path) || at_or_below(drive_path, new_path)) continue;
        // The new parent must be where the records say it is on Drive, or new.
        const std::string new_parent = parent_of(new_path);
        if (!new_parent.empty()) {
            auto parent_rec = records.find(new_parent);
            auto parent_remote = remote.find(new_parent);
            if (parent_rec != records.end() &&
                (parent_remote == remote.end() || parent_rec->second.drive_file_id != parent_remote->second.file_id))
                continue;
            if (parent_remote != remote.end() && !parent_remote->second.is_folder) continue;
        }

        MoveEvidence evidence;
        for (auto it : entries_at_or_below(records, rec.relative_path)) {
            const FileRecord& below = it->second;
            if (below.is_folder) continue;
            ++evidence.files_recorded;
            auto l = local.find(new_path + it->first.substr(rec.relative_path.size()));
            if (l == local.end() || l->second.is_folder) continue;
            const bool same_file = below.local_identity && !l->second.identity.empty() &&
                                   *below.local_identity == l->second.identity;
            const bool unchanged =
                below.local_size == l->second.size && below.local_modified_ns == l->second.modified_ns;
            if (same_file || unchanged) ++evidence.files_found;
        }
        // A folder without files has only its own time to show: a new folder
        // that took over a freed identity has a new one.
        const bool confirmed = evidence.files_recorded > 0 ? evidence.files_found > 0
                                                           : rec.local_modified_ns == candidate->modified_ns;
        if (!confirmed) continue;

        const std::string file_id = *rec.drive_file_id;
        DriveItem answer;
        try {
            const std::string old_parent = parent_of(drive_path);
            const std::string old_parent_id = old_parent.empty() ? root_id() : remote.at(old_parent).file_id;
            const std::string new_parent_id = _ensure_remote_parent(new_path, local, remote);
            if (new_parent_id != old_parent_id) answer = s.drive.move_file(file_id, new_parent_id);
            if (last_component(drive_path) != candidate->name) answer = s.drive.rename_file(file_id, candidate->name);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& e) {
            // Refused on Drive, or done only in part.
            s.hold_rename(old_path, new_path, e.what(), result);
            continue;
        }
        s.database.rename_record_prefix(old_path, new_path);
        s.database.rename_local_exclusion_prefix(old_path, new_path);
        // The Drive entries at and below the old path now stand below the new one.
        std::vector<RemoteEntry> carried;
        for (auto it : entries_at_or_below(remote, drive_path)) {
            carried.push_back(std::move(it->second));
            remote.erase(it);
        }
        for (auto& e : carried) {
            e.relative_path = new_path + e.relative_path.substr(drive_path.size());
            if (e.is_folder) drive_folders[e.file_id] = e.relative_path;
            if (e.relative_path == new_path) {
                e.name = candidate->name;
                if (!answer.is_null()) {
                    RemoteEntry fresh = _remote_from_data(new_path, answer);
                    e.modified_time = fresh.modified_time;
                }
            }
            remote[e.relative_path] = std::move(e);
        }
        s.database.add_activity(ActivityKind::RENAME, old_path + " → " + new_path,
                                "Pasta renomeada ou movida no computador e no Google Drive sem reenviar os arquivos");
        ++result.renamed;
        moves.emplace_back(old_path, new_path);
        moved_new.insert(new_path);
    }
    return !moved_new.empty();
}

// ------------------------------------------------------------ common steps

bool SyncEngine::_name_taken(const fs::path& path, const fs::path& except) {
    std::error_code ec;
    // Where the file system folds case, a new name that differs only in case
    // finds the old item itself: that is no other item.
    if (fs::exists(fs::symlink_status(path, ec)))
        return except.empty() || !fs::equivalent(path, except, ec);
    if (!_impl->folds_case) return false;
    // Another spelling of the name, which such a file system would find here.
    const auto wanted = fold_case(path_utf8(path.filename()));
    for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (fold_case(path_utf8(it->path().filename())) != wanted) continue;
        if (!except.empty() && it->path() == except) continue;
        return true;
    }
    return false;
}

bool SyncEngine::_is_excluded(const std::string& relative_path, const std::set<std::string>& exclusions) {
    return below_any(relative_path, exclusions);
}

fs::path SyncEngine::_safe_local_path(const fs::path& local_root, const std::string& relative_path) {
    return resolve_local(local_root, relative_path, [](const std::string&) { return true; });
}

fs::path SyncEngine::_local_path(const fs::path& local_root, const std::string& relative_path) {
#ifdef _WIN32
    return _safe_local_path(local_root, relative_path);
#else
    return resolve_local(local_root, relative_path,
                         [&](const std::string& prefix) { return !_impl->local_names.count(prefix); });
#endif
}

std::string SyncEngine::_local_md5(LocalEntry& local) {
    if (local.is_folder) return "";
    if (!local.md5) local.md5 = md5_file(utf8_path(local.absolute_path));
    return *local.md5;
}

void SyncEngine::_save_record(const LocalEntry& local, const RemoteEntry& remote,
                              const std::optional<std::string>& local_md5) {
    FileRecord rec;
    rec.relative_path = local.relative_path;
    rec.drive_file_id = remote.file_id;
    rec.is_folder = local.is_folder;
    rec.local_size = local.size;
    rec.local_modified_ns = local.modified_ns;
    rec.local_md5 = local.is_folder ? std::nullopt : local_md5;
    rec.remote_size = remote.size;
    rec.remote_modified_time = remote.modified_time;
    rec.remote_md5 = remote.md5;
    // A file written within a tick of the moment it was read can change
    // again without a new size or time (time stamps are coarse: a few ms,
    // 2 s on FAT): its record is "pending", and the next pass compares its
    // content instead of trusting size and time.
    const std::int64_t seen = local.observed_ns ? local.observed_ns : _impl->scan_started_ns;
    const bool racy = !local.is_folder && local_md5 && seen - local.modified_ns < RACY_TIME_WINDOW_NS;
    rec.status = std::string(to_text(racy ? SyncStatus::PENDING : SyncStatus::SYNCED));
    rec.last_synced_at = FileRecord::now_iso();
    if (!local.identity.empty()) rec.local_identity = local.identity;
    _impl->database.upsert_record(rec);
}

RemoteEntry SyncEngine::_remote_from_data(const std::string& relative_path, const DriveItem& data) {
    auto text = [&](const char* key) -> std::string {
        auto it = data.find(key);
        if (it == data.end() || !it->is_string()) return "";
        return it->get<std::string>();
    };
    RemoteEntry e;
    e.file_id = text("id");
    e.relative_path = relative_path;
    e.name = text("name");
    if (e.name.empty()) e.name = last_component(relative_path);
    e.mime_type = text("mimeType");
    if (e.mime_type.empty()) e.mime_type = "application/octet-stream";
    e.is_folder = e.mime_type == GOOGLE_FOLDER_MIME;
    auto size = data.find("size");
    if (size != data.end()) {
        if (size->is_string() && !size->get<std::string>().empty()) e.size = std::stoll(size->get<std::string>());
        else if (size->is_number_integer()) e.size = size->get<std::int64_t>();
    }
    e.modified_time = text("modifiedTime");
    std::string md5 = text("md5Checksum");
    if (!md5.empty()) e.md5 = md5;
    auto trashed = data.find("trashed");
    e.trashed = trashed != data.end() && trashed->is_boolean() && trashed->get<bool>();
    return e;
}

}  // namespace pelk
