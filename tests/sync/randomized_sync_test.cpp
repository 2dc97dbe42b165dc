// Randomized passes: from a seed, random edits on both sides between passes
// (create, edit, delete, rename, move, file <-> folder, Google documents),
// with Drive failing at random while the edits go on. Then, with the faults
// stopped:
//   (a) after the tree settles, one more pass changes nothing;
//   (b) both trees agree on every path that is not ignored;
//   (c) no user content is lost: every file content that existed on either
//       side when a pass began, and that no record held yet (a version both
//       sides had already seen), is afterwards somewhere: at a path on either side (conflict and
//       edit copies included), in the local trash or in the Drive trash.
//
// A failure names its seed. Replay one seed:  PELK_SYNC_SEED=123 test_sync
//   --gtest_filter='Randomized*'. A longer run: PELK_SYNC_SEEDS=500
//   (seeds 1..500) and PELK_SYNC_ROUNDS=40.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "core/constants.h"
#include "core/errors.h"
#include "sync/ignore_matcher.h"
#include "sync/remote_tree_cache.h"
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

    void local_step() {
        Tree t = f_.local_tree();
        auto files = pick_paths(t, false), folders = pick_paths(t, true);
        switch (roll(9)) {
            case 0:
            case 1: f_.write(new_path(folders), fresh()); break;
            case 2:
                if (!files.empty()) f_.write(any(files), fresh());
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
                    f_.write(p + "/" + name(), fresh());
                } else if (!folders.empty()) {
                    std::string p = any(folders);
                    f_.remove(p);
                    f_.write(p, fresh());
                }
                break;
            case 8:  // an identical copy beside the original
                if (!files.empty()) {
                    std::string p = any(files);
                    std::string to = sibling(p);
                    if (!fs::exists(f_.root / to)) fs::copy_file(f_.root / p, f_.root / to);
                }
                break;
        }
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
        switch (roll(9)) {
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
    std::string folder_name() {
        static const char* names[] = {"x", "y", "X", "Notas"};
        return names[roll(4)];
    }
    std::vector<std::string> pick_paths(const Tree& t, bool folders) {
        std::vector<std::string> out;
        for (const auto& [p, c] : t)
            if ((c == FOLDER) == folders && c != "<link>") out.push_back(p);
        return out;
    }
    std::string any(const std::vector<std::string>& v) { return v[roll(static_cast<unsigned>(v.size()))]; }
    std::string new_path(const std::vector<std::string>& folders) {
        if (folders.empty() || roll(3) == 0) return roll(4) == 0 ? folder_name() + "/" + name() : name();
        return any(folders) + "/" + name();
    }
    std::string sibling(const std::string& p) {
        auto slash = p.rfind('/');
        return (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + name();
    }
    void move_local(const std::string& from, const std::string& to) {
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
        if (c != FOLDER && c != "<link>" && !held.count(md5_text(c))) out.insert(c);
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

void dump(SyncFixture& f, const std::string& title, std::int64_t mark) {
    if (!std::getenv("PELK_SYNC_DEBUG")) return;
    std::cerr << "== " << title << "\n  local:";
    for (const auto& [p, c] : f.local_tree()) std::cerr << " " << p << "=" << c;
    std::cerr << "\n  drive:";
    for (const auto& [p, c] : f.drive_tree()) std::cerr << " " << p << "=" << c;
    std::cerr << "\n  records:";
    for (const auto& p : f.record_paths()) std::cerr << " " << p;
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

void run_seed(unsigned seed, int rounds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: PELK_SYNC_SEED=" + std::to_string(seed) + ")");
    SyncFixture f;
    World world(seed, f);
    f.config.propagate_deletes = world.roll(2) == 0;
    IgnoreMatcher matcher(f.config.ignore_patterns);
    // Every other seed takes its remote trees from the changes feed.
    f.drive.changes_feed = seed % 2 == 0;
    int answered_by_feed = 0;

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
        dump(f, "before round " + std::to_string(round), 0);
        const auto mark = f.activity_mark();
        auto must_survive = unsettled_contents(f);
        f.drive.fail_randomly(0.08, seed * 1000 + static_cast<unsigned>(round));
        try {
            f.pass();
        } catch (const PelkError&) {
            // A failure before the per-path loop ends the pass; the next one retries.
        }
        f.drive.fail_randomly(0, 0);
        if (f.drive.changes_feed) answered_by_feed += expect_kept_tree_current(f);
        dump(f, "after round " + std::to_string(round), mark);
        auto now = everywhere(f);
        for (const auto& c : must_survive) {
            if (!now.count(c)) {
                ADD_FAILURE() << "content lost in round " << round << ": " << c;
                return;
            }
        }
    }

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
        waiting.insert(rest.substr(0, rest.rfind(": o destino já existe")));
    }
    EXPECT_EQ(last.total_changes(), reported) << last.to_json().dump();
    EXPECT_EQ(last.conflicts, reported);
    EXPECT_EQ(last.errors, 0);
    auto comparable = [&](const Tree& t) {
        Tree out;
        for (const auto& [p, c] : without_ignored(t, matcher)) {
            bool held = false;
            for (const auto& w : waiting)
                if (p == w || p.rfind(w + "/", 0) == 0) held = true;
            if (!held) out[p] = c;
        }
        return out;
    };
    EXPECT_EQ(comparable(f.local_tree()), comparable(normalise(f.drive.tree(f.drive_root))));
}

TEST(RandomizedSync, FixedSeedsConvergeWithoutLosingContent) {
    const int rounds = env_int("PELK_SYNC_ROUNDS", 12);
    if (const int one = env_int("PELK_SYNC_SEED", 0)) {
        run_seed(static_cast<unsigned>(one), rounds);
        return;
    }
    const int seeds = env_int("PELK_SYNC_SEEDS", 40);
    for (int seed = 1; seed <= seeds && !HasFailure(); ++seed) run_seed(static_cast<unsigned>(seed), rounds);
}

}  // namespace
}  // namespace pelk::testing
