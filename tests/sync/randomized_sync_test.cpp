// Randomized passes: from a seed, random edits on both sides between passes
// (create, edit, delete, rename, move, file <-> folder, folders renamed and
// moved, changes of letter case only, Google documents),
// with Drive failing at random while the edits go on. Then, with the faults
// stopped:
//   (a) after the tree settles, one more pass changes nothing;
//   (b) both trees agree on every path that is not ignored;
//   (c) no user content is lost: every file content that existed on either
//       side when a pass began, and that no record held yet (a version both
//       sides had already seen), is afterwards somewhere: at a path on either side (conflict and
//       edit copies included), in the local trash or in the Drive trash.
//
// The user is not polite about it: files are saved and created while
// transfers run, FIFOs appear, names that Windows refuses and names that
// differ only in letter case or Unicode form are made on either side (every
// third seed with the local side taken as folding case), and passes are killed
// at random points (an exception no handler of the engine catches) before the
// next one runs. Now and then Drive renames the synced folder (nothing may
// change), and the settings point at another local folder for one pass (the
// pass must stop with both sides untouched).
//
// A failure names its seed; every failing seed is reported and the run goes
// on. Replay one seed:  PELK_SYNC_SEED=123 test_sync
//   --gtest_filter='Randomized*'. A longer run: PELK_SYNC_SEEDS=500
//   (seeds 1..500), PELK_SYNC_FIRST_SEED=101 and PELK_SYNC_ROUNDS=40;
//   scripts/randomized-long.sh runs one process per seed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <random>
#include <regex>

#include "core/constants.h"
#include "core/errors.h"
#include "sync/ignore_matcher.h"
#include "sync/name_forms.h"
#include "sync/remote_tree_cache.h"
#include "sync/sync_pair.h"
#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

class World {
public:
    World(unsigned seed, SyncFixture& f) : rng_(seed), f_(f) {}

    // Where the local file system is taken to fold letter case, a name that
    // another spelling already holds opens that item, as it would there.
    bool folds_case = false;
    std::string on_disk(const std::string& rel) const {
        if (!folds_case) return rel;
        std::string out;
        std::size_t start = 0;
        while (start <= rel.size()) {
            std::size_t slash = rel.find('/', start);
            if (slash == std::string::npos) slash = rel.size();
            std::string part = rel.substr(start, slash - start);
            std::error_code ec;
            const fs::path dir = out.empty() ? f_.root : f_.root / out;
            // Two spellings side by side cannot be told apart by name on such
            // a file system; this one keeps the one named exactly.
            const bool exact = fs::exists(fs::symlink_status(dir / part, ec));
            for (auto it = fs::directory_iterator(dir, ec); !exact && !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name != part && fold_case(name) == fold_case(part)) part = name;
            }
            out += (out.empty() ? "" : "/") + part;
            start = slash + 1;
        }
        return out;
    }

    // The user's programs write files, never into a FIFO (that would wait
    // for a reader forever).
    // False when a folder (or, folding case, another spelling of the name
    // that is a folder) stands there: nothing was written.
    bool write(const std::string& given, const std::string& content) {
        const std::string rel = on_disk(given);
        std::error_code ec;
        const auto st = fs::symlink_status(f_.root / rel, ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) return false;
        f_.write(rel, content);
        return true;
    }

    void local_step() {
        Tree t = f_.local_tree();
        auto files = pick_paths(t, false), folders = pick_paths(t, true);
        switch (roll(13)) {
            case 11:  // a folder renamed in place or moved into another (maybe new) folder
                if (!folders.empty()) {
                    const std::string from = any(folders);
                    std::string to = roll(2) == 0 ? sibling_folder(from) : new_path(folders, true);
                    if (to != from && to.rfind(from + "/", 0) != 0) move_local(from, to);
                }
                break;
            case 12:  // a change of letter case only
                if (!files.empty() || !folders.empty()) {
                    const std::string from = roll(2) == 0 && !folders.empty() ? any(folders)
                                             : files.empty()                 ? any(folders)
                                                                             : any(files);
                    std::error_code ec;
                    if (!fs::exists(fs::symlink_status(f_.root / flip_case(from), ec)))
                        fs::rename(f_.root / from, f_.root / flip_case(from), ec);
                }
                break;
            case 0:
            case 1: write(new_path(folders), fresh()); break;
            case 2:
                if (!files.empty()) write(any(files), fresh());
                break;
            case 3:
                if (!files.empty()) f_.remove(any(files));
                break;
            case 4:
                if (!folders.empty() && roll(3) == 0) f_.remove(any(folders));
                break;
            case 5:  // rename in place, keeping the content
                if (!files.empty()) move_local(any(files), sibling(any(files)));
                break;
            case 6:  // move to another folder
                if (!files.empty()) move_local(any(files), new_path(folders));
                break;
            case 7:  // file becomes a folder or the other way round
                if (!files.empty()) {
                    std::string p = any(files);
                    f_.remove(p);
                    write(p + "/" + name(), fresh());
                } else if (!folders.empty()) {
                    std::string p = any(folders);
                    f_.remove(p);
                    write(p, fresh());
                }
                break;
            case 8:  // an identical copy beside the original
                if (!files.empty()) {
                    std::string p = any(files);
                    std::string to = on_disk(sibling(p));
                    if (!fs::exists(f_.root / to)) fs::copy_file(f_.root / p, f_.root / to);
                }
                break;
            case 9:  // a FIFO, now and then; it must never block a pass
                if (roll(3) == 0) {
                    const std::string p = on_disk(new_path(folders));
                    fs::create_directories((f_.root / p).parent_path());
                    ::mkfifo((f_.root / p).c_str(), 0600);
                }
                break;
            case 10: {  // names Windows refuses, letter-case and Unicode-form twins
                const std::string folder = folders.empty() || roll(2) == 0 ? "" : any(folders) + "/";
                write(folder + odd_name(), fresh());
                break;
            }
        }
    }

    // A user who keeps working while the pass transfers: a synced file is
    // saved again, or a new file appears. Returns (path, content) written.
    std::optional<std::pair<std::string, std::string>> edit_during_transfer() {
        Tree t = f_.local_tree();
        auto files = pick_paths(t, false), folders = pick_paths(t, true);
        std::set<std::string> held;
        for (const auto& [p, r] : f_.db->list_records())
            if (r.local_md5) held.insert(*r.local_md5);
        if (!files.empty() && roll(2) == 0) {
            const std::string p = any(files);
            // Only a version both sides already hold is overwritten: the
            // user's own save never throws away a version nobody has.
            if (!held.count(md5_text(t.at(p)))) return std::nullopt;
            // The tree's names are normalised, so the file written may be
            // another one (another spelling where case folds): its own
            // content must be held too.
            const fs::path target = f_.root / on_disk(p);
            std::error_code ec;
            if (fs::is_regular_file(target, ec) && !held.count(md5_text(read_file(target)))) return std::nullopt;
            const std::string c = fresh();
            if (!write(p, c)) return std::nullopt;
            return std::make_pair(p, c);
        }
        const std::string p = on_disk(new_path(folders));
        if (fs::exists(f_.root / p)) return std::nullopt;
        const std::string c = fresh();
        if (!write(p, c)) return std::nullopt;
        return std::make_pair(p, c);
    }

    void drive_step() {
        auto snap = f_.drive.snapshot(f_.drive_root);
        std::vector<std::string> files, folders, docs;
        for (const auto& [p, e] : snap) {
            if (e.is_folder) folders.push_back(p);
            else if (e.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0) docs.push_back(p);
            else files.push_back(p);
        }
        auto parent_id = [&](const std::vector<std::string>& dirs) {
            if (dirs.empty() || roll(3) == 0) return f_.drive_root;
            return snap.at(any(dirs)).file_id;
        };
        switch (roll(11)) {
            case 9:  // a change of letter case only
                if (!files.empty() || !folders.empty()) {
                    std::vector<std::string> all = files;
                    all.insert(all.end(), folders.begin(), folders.end());
                    const std::string p = any(all);
                    f_.drive.set_name(snap.at(p).file_id, flip_case(f_.drive.item(snap.at(p).file_id).name));
                }
                break;
            case 10: {  // the same name in another Unicode form or letter case beside an item
                static const char* twins[] = {"caf\xc3\xa9.txt", "cafe\xcc\x81.txt", "A.TXT", "a.txt", "X", "x"};
                const unsigned pick = roll(6);
                if (pick >= 4) f_.drive.add_folder(twins[pick], parent_id(folders));
                else f_.drive.add_file(twins[pick], parent_id(folders), fresh());
                break;
            }
            case 0:
            case 1: f_.drive.add_file(name(), parent_id(folders), fresh()); break;
            case 2:
                if (!files.empty()) f_.drive.set_content(snap.at(any(files)).file_id, fresh());
                break;
            case 3:
                if (!files.empty()) f_.drive.set_trashed(snap.at(any(files)).file_id, true);
                break;
            case 4:
                if (!folders.empty() && roll(3) == 0) f_.drive.set_trashed(snap.at(any(folders)).file_id, true);
                break;
            case 5:
                if (!files.empty()) f_.drive.set_name(snap.at(any(files)).file_id, name());
                break;
            case 6:
                if (!files.empty() || !folders.empty()) {
                    std::vector<std::string> all = files;
                    all.insert(all.end(), folders.begin(), folders.end());
                    const std::string moving = any(all);
                    const std::string target = parent_id(folders);
                    // Never into itself or below it.
                    bool inside = false;
                    for (const auto& [p, e] : snap)
                        if (e.file_id == target && (p == moving || p.rfind(moving + "/", 0) == 0)) inside = true;
                    if (!inside) f_.drive.set_parent(snap.at(moving).file_id, target);
                }
                break;
            case 7:
                if (roll(2) == 0) f_.drive.add_document(name(), parent_id(folders));
                else if (!docs.empty()) f_.drive.set_content(snap.at(any(docs)).file_id, "%PDF " + fresh());
                break;
            case 8:
                if (roll(2) == 0) f_.drive.add_folder(folder_name(), parent_id(folders));
                else if (!files.empty()) {  // a file replaced by a folder of the same name
                    const auto& e = snap.at(any(files));
                    auto item = f_.drive.item(e.file_id);
                    f_.drive.set_trashed(e.file_id, true);
                    auto id = f_.drive.add_folder(item.name, item.parent);
                    f_.drive.add_file(name(), id, fresh());
                }
                break;
        }
    }

    unsigned roll(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

private:
    std::string fresh() { return "content-" + std::to_string(++counter_) + "-" + std::to_string(roll(1000)); }
    std::string name() {
        static const char* names[] = {"a.txt", "b.txt", "B.txt", "c", "d.dat", "e.txt", "f.tmp", "Notas"};
        return names[roll(8)];
    }
    std::string odd_name() {
        static const char* names[] = {"a:b.txt", "q?.txt", "fim.", "nota ", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt",
                                      "A.TXT", "b.txt"};
        return names[roll(8)];
    }
    std::string folder_name() {
        static const char* names[] = {"x", "y", "X", "Notas"};
        return names[roll(4)];
    }
    std::vector<std::string> pick_paths(const Tree& t, bool folders) {
        std::vector<std::string> out;
        for (const auto& [p, c] : t)
            if ((c == FOLDER) == folders && c != "<link>" && c != "<special>") out.push_back(p);
        return out;
    }
    std::string any(const std::vector<std::string>& v) { return v[roll(static_cast<unsigned>(v.size()))]; }
    std::string new_path(const std::vector<std::string>& folders, bool folder = false) {
        const std::string leaf = folder ? folder_name() : name();
        if (folders.empty() || roll(3) == 0) return roll(4) == 0 ? folder_name() + "/" + leaf : leaf;
        return any(folders) + "/" + leaf;
    }
    std::string sibling_folder(const std::string& p) {
        auto slash = p.rfind('/');
        return (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + folder_name();
    }
    // The last name of a path with the case of its first letter turned.
    static std::string flip_case(const std::string& p) {
        auto slash = p.rfind('/');
        std::string out = p;
        const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
        if (at < out.size() && std::isalpha(static_cast<unsigned char>(out[at])))
            out[at] = std::isupper(static_cast<unsigned char>(out[at])) ? static_cast<char>(std::tolower(out[at]))
                                                                         : static_cast<char>(std::toupper(out[at]));
        return out;
    }
    std::string sibling(const std::string& p) {
        auto slash = p.rfind('/');
        return (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + name();
    }
    void move_local(const std::string& from, const std::string& given) {
        const std::string to = on_disk(given);
        if (from == to || fs::exists(f_.root / to)) return;
        fs::create_directories((f_.root / to).parent_path());
        std::error_code ec;
        fs::rename(f_.root / from, f_.root / to, ec);
    }

    std::mt19937 rng_;
    SyncFixture& f_;
    int counter_ = 0;
};

// Contents that must survive a pass: what either side holds at its start
// and the records do not hold for that path.
std::set<std::string> unsettled_contents(SyncFixture& f) {
    // Renames carry records to new paths, so a version counts as held when
    // any record holds it: it was already on both sides.
    std::set<std::string> held;
    for (const auto& [p, r] : f.db->list_records()) {
        if (r.local_md5) held.insert(*r.local_md5);
        if (r.remote_md5) held.insert(*r.remote_md5);
    }
    std::set<std::string> out;
    for (const auto& [p, c] : read_tree(f.root))
        if (c != FOLDER && c != "<link>" && c != "<special>" && !held.count(md5_text(c))) out.insert(c);
    auto snap = f.drive.snapshot(f.drive_root);
    for (const auto& [p, c] : f.drive.tree(f.drive_root)) {
        if (c == FOLDER || snap.at(p).mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0) continue;
        if (!held.count(md5_text(c))) out.insert(c);
    }
    return out;
}

std::set<std::string> everywhere(SyncFixture& f) {
    std::set<std::string> out;
    for (const auto& [p, c] : read_tree(f.root)) out.insert(c);
    for (const auto& [p, c] : read_tree(f.root / ".pelkdrive", false)) out.insert(c);
    for (const auto& [p, c] : f.drive.tree(f.drive_root)) out.insert(c);
    for (const auto& c : f.drive.trashed_contents()) out.insert(c);
    return out;
}

Tree without_ignored(const Tree& t, const IgnoreMatcher& m) {
    Tree out;
    for (const auto& [p, c] : t)
        if (!m.matches(p)) out[p] = c;
    return out;
}

// Each name as a safe stand-in would be made from it, without the marker:
// invalid characters as "_", no trailing dots or blanks, in its composed
// Unicode form. Contents that meet under one name are joined in order.
std::string same_form(const std::string& path) {
    static const std::regex marker(R"( \(pelk-[A-Za-z0-9_-]{6,}\))");
    std::string out, part;
    auto flush = [&] {
        for (char& ch : part)
            if (std::string(":?*<>|\"\\").find(ch) != std::string::npos) ch = '_';
        part = std::regex_replace(part, marker, "");
        while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
        out += (out.empty() ? "" : "/") + part;
        part.clear();
    };
    for (char ch : nfc_form(path)) {
        if (ch == '/') flush();
        else part.push_back(ch);
    }
    flush();
    return out;
}

// Time stamps in names are compared as STAMP: two copies made at different
// times meet under one name and are joined like any other.
Tree same_form(const Tree& t) {
    std::map<std::string, std::vector<std::string>> joined;
    for (const auto& [p, c] : t) joined[normalise(same_form(p))].push_back(c);
    Tree result;
    for (auto& [p, cs] : joined) {
        std::sort(cs.begin(), cs.end());
        std::string all;
        for (const auto& c : cs) all += (all.empty() ? "" : " + ") + c;
        result[p] = all;
    }
    return result;
}

void dump(SyncFixture& f, const std::string& title, std::int64_t mark) {
    if (!std::getenv("PELK_SYNC_DEBUG")) return;
    std::cerr << "== " << title << "\n  local:";
    for (const auto& [p, c] : f.local_tree()) std::cerr << " " << p << "=" << c;
    std::cerr << "\n  drive:";
    for (const auto& [p, c] : f.drive_tree()) std::cerr << " " << p << "=" << c;
    std::cerr << "\n  records:";
    for (const auto& [p, r] : f.db->list_records()) std::cerr << " " << normalise(p) << "#" << r.drive_file_id.value_or("");
    std::cerr << "\n  drive ids:";
    for (const auto& [p, e] : f.drive.snapshot(f.drive_root)) std::cerr << " " << normalise(p) << "#" << e.file_id;
    std::cerr << "\n";
    for (const auto& a : f.activities_since(mark)) std::cerr << "  * " << a << "\n";
}

// With the changes feed on, the tree the passes keep must be, at any moment,
// the tree a full walk reads. Returns whether the feed answered.
bool expect_kept_tree_current(SyncFixture& f) {
    auto kept = RemoteTreeCache::for_file(remote_tree_cache_path(f.db->path()));
    const auto key = remote_tree_key(f.config, f.drive_root);
    const auto derived = kept->snapshot(f.drive, f.drive_root, key);
    const bool incremental = kept->last_was_incremental();
    RemoteTreeCache fresh(f.home.path("state/walk.json"));
    const auto walked = fresh.snapshot(f.drive, f.drive_root, key);
    std::set<std::string> a, b;
    for (const auto& [p, e] : derived) a.insert(p + "=" + e.file_id + "@" + e.md5.value_or("") + e.modified_time);
    for (const auto& [p, e] : walked) b.insert(p + "=" + e.file_id + "@" + e.md5.value_or("") + e.modified_time);
    EXPECT_EQ(a, b) << "kept tree differs from a full walk (" << kept->last_full_walk_reason() << ")";
    return incremental;
}

// The settings point at another folder that holds a file of its own: the
// records describe another pair, so the pass stops before it changes anything
// on either side. The settings then point back.
void expect_other_root_refused(SyncFixture& f, int round) {
    const fs::path other = f.home.path("home/Outra " + std::to_string(round));
    fs::create_directories(other);
    write_file(other / "outra.txt", "outra");
    const Tree drive_before = f.drive_tree();
    f.config.local_root = other.string();
    EXPECT_THROW(f.pass(), SyncPairChanged) << "round " << round;
    f.config.local_root = f.root.string();
    EXPECT_EQ(f.drive_tree(), drive_before) << "round " << round;
    // Nothing of the program's came either (its lock was taken before the check).
    Tree left;
    for (const auto& entry : fs::recursive_directory_iterator(other)) {
        const std::string rel = entry.path().lexically_relative(other).generic_string();
        left[rel] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    }
    EXPECT_EQ(left, (Tree{{"outra.txt", "outra"}})) << "round " << round;
    fs::remove_all(other);
}

// Thrown from inside a gateway call: no handler of the engine catches it, so
// the pass stops there as if the process had been killed.
struct KillPass {};

void run_seed(unsigned seed, int rounds, int workers) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(workers) +
                 " worker(s) (replay: PELK_SYNC_SEED=" + std::to_string(seed) + ")");
    SyncFixture f;
    f.workers = workers;
    World world(seed, f);
    f.drive.windows_safe_names = true;
    f.config.propagate_deletes = world.roll(2) == 0;
    // Every third seed treats the local side as a file system that folds letter case.
    world.folds_case = seed % 3 == 0;
    f.case_folding = world.folds_case;
    IgnoreMatcher matcher(f.config.ignore_patterns);
    // Every other seed takes its remote trees from the changes feed.
    f.drive.changes_feed = seed % 2 == 0;
    int answered_by_feed = 0;
    std::mt19937 pair_rng(seed * 7919u + 17u);
    auto pair_roll = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(pair_rng); };

    // Versions the user wrote during the pass (path -> content); a later
    // save to the same path replaces the earlier one on purpose.
    std::map<std::string, std::string> written_during;
    bool adversary = false;
    f.drive.on_call = [&](const std::string& op) {
        if (!adversary) return;
        const bool transfer = op == "download_file" || op == "upload_file" || op == "update_file";
        if (transfer && world.roll(4) == 0) {
            try {
                if (auto w = world.edit_during_transfer()) {
                    written_during[w->first] = w->second;
                    if (std::getenv("PELK_SYNC_DEBUG"))
                        std::cerr << "  ! during " << op << ": " << w->first << "=" << w->second << "\n";
                }
            } catch (const std::exception&) {
            }
        }
        if (world.roll(60) == 0) throw KillPass{};
    };

    for (int round = 0; round < rounds; ++round) {
        // An edit that cannot happen (a file where a folder is) is simply skipped.
        for (unsigned i = world.roll(4); i > 0; --i) try {
                world.local_step();
            } catch (const std::exception&) {
            }
        for (unsigned i = world.roll(4); i > 0; --i) try {
                world.drive_step();
            } catch (const std::exception&) {
            }
        // Their own stream, so the seeds' edits stay what they were. Before
        // any record the folder is still found by its name.
        const bool paired = f.db->has_records();
        if (pair_roll(25) == 0 && paired) f.drive.set_name(f.drive_root, "PelkDrive " + std::to_string(round));
        if (pair_roll(25) == 0 && paired) expect_other_root_refused(f, round);
        dump(f, "before round " + std::to_string(round), 0);
        const auto mark = f.activity_mark();
        auto must_survive = unsettled_contents(f);
        written_during.clear();
        f.drive.fail_randomly(0.08, seed * 1000 + static_cast<unsigned>(round));
        adversary = true;
        try {
            f.pass();
        } catch (const PelkError&) {
            // A failure before the per-path loop ends the pass; the next one retries.
        } catch (const KillPass&) {
            // Killed mid-pass: the next pass starts from whatever it left.
        }
        adversary = false;
        f.drive.fail_randomly(0, 0);
        if (f.drive.changes_feed) answered_by_feed += expect_kept_tree_current(f);
        dump(f, "after round " + std::to_string(round), mark);
        for (const auto& [p, c] : written_during) must_survive.insert(c);
        auto now = everywhere(f);
        for (const auto& c : must_survive) {
            if (!now.count(c)) {
                ADD_FAILURE() << "content lost in round " << round << ": " << c;
                return;
            }
        }
    }
    f.drive.on_call = nullptr;

    if (f.drive.changes_feed && rounds > 2) {
        EXPECT_GT(answered_by_feed, 0);
    }

    // The faults have stopped: the trees settle and stay settled.
    for (int i = 0; i < 3; ++i) {
        auto must_survive = unsettled_contents(f);
        const auto mark = f.activity_mark();
        f.pass();
        dump(f, "settling", mark);
        auto now = everywhere(f);
        for (const auto& c : must_survive) ASSERT_TRUE(now.count(c)) << "content lost while settling: " << c;
    }
    const auto mark = f.activity_mark();
    SyncResult last = f.pass();
    // A Drive rename onto a path the computer already uses waits for the
    // user: it is reported on every pass and both paths stay as they are.
    const std::string blocked = "Não foi possível aplicar o renome remoto para ";
    std::set<std::string> waiting;
    int reported = 0;
    for (const auto& a : f.activities_since(mark)) {
        auto at = a.find(blocked);
        if (at == std::string::npos) continue;
        ++reported;
        const std::string old_path = a.substr(a.find('|') + 1, a.find('|', a.find('|') + 1) - a.find('|') - 1);
        const std::string rest = a.substr(at + blocked.size());
        waiting.insert(old_path);
        waiting.insert(rest.substr(0, rest.rfind(": ")));
    }
    // FIFOs and links are left alone, and so is whatever Drive holds at their paths.
    // Read as the disk has them: two copies whose names differ only in their
    // time stamps are one path in the normalised tree, which keeps one of them.
    for (const auto& [p, c] : read_tree(f.root))
        if (c == "<special>" || c == "<link>") waiting.insert(normalise(p));
    std::string last_activities;  // what the last pass said, for a failure's report
    for (const auto& a : f.activities_since(mark)) last_activities += "\n  " + a;
    EXPECT_EQ(last.total_changes(), reported) << last.to_json().dump() << last_activities;
    EXPECT_EQ(last.conflicts, reported);
    EXPECT_EQ(last.errors, 0) << last_activities;
    std::set<std::string> waiting_form;
    for (const auto& w : waiting) waiting_form.insert(same_form(w));
    auto comparable = [&](const Tree& t) {
        Tree out;
        for (const auto& [p, c] : same_form(without_ignored(t, matcher))) {
            bool held = false;
            for (const auto& w : waiting_form)
                if (p == w || p.rfind(w + "/", 0) == 0) held = true;
            if (!held) out[p] = c;
        }
        return out;
    };
    // Drive lists a name that Windows refuses under a safe stand-in; a name
    // born on this computer keeps its own. Both are compared in the form
    // the stand-in is made from.
    const Tree local = comparable(read_tree(f.root)), drive = comparable(f.drive.tree(f.drive_root));
    if (local != drive) {
        std::string diff;
        for (const auto& [p, c] : local)
            if (!drive.count(p) || drive.at(p) != c) diff += "\n  local only: " + p + " = " + c;
        for (const auto& [p, c] : drive)
            if (!local.count(p) || local.at(p) != c) diff += "\n  Drive only: " + p + " = " + c;
        ADD_FAILURE() << "the trees differ:" << diff;
    }
}

int failures_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// One transfer at a time, and several at once: the same invariants hold.
class RandomizedSync : public ::testing::TestWithParam<int> {};

TEST_P(RandomizedSync, FixedSeedsConvergeWithoutLosingContent) {
    const int workers = GetParam();
    const int rounds = env_int("PELK_SYNC_ROUNDS", 12);
    if (const int one = env_int("PELK_SYNC_SEED", 0)) {
        run_seed(static_cast<unsigned>(one), rounds, workers);
        return;
    }
    const int first = env_int("PELK_SYNC_FIRST_SEED", 1);
    // The serial engine is the one every seed has run on for long; the
    // parallel one runs half as many by default to keep the suite short.
    const int seeds = env_int("PELK_SYNC_SEEDS", workers == 1 ? 40 : 20);
    // Every seed runs; the failing ones are listed at the end.
    std::vector<int> failing;
    for (int seed = first; seed < first + seeds; ++seed) {
        const int before = failures_so_far();
        run_seed(static_cast<unsigned>(seed), rounds, workers);
        if (failures_so_far() != before) failing.push_back(seed);
    }
    if (!failing.empty()) {
        std::string list;
        for (int seed : failing) list += " " + std::to_string(seed);
        ADD_FAILURE() << failing.size() << " failing seed(s):" << list;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, RandomizedSync, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace pelk::testing
