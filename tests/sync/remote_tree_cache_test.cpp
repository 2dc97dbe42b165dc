// The Drive tree kept between passes: a snapshot derived from the changes
// feed must be the snapshot a full walk takes at the same moment, and any
// doubt must end in a full walk.
#include <gtest/gtest.h>

#if __has_include("support/emulator_fixture.h") && defined(PELK_HAVE_EMULATOR)

#include <functional>

#include "core/config.h"
#include "database.h"
#include "sync/sync_engine.h"
#include "drive/google_drive_client.h"
#include "drive/http_transport.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "sync/remote_tree_cache.h"

namespace pelk::testing {
namespace {

using Snapshot = std::map<std::string, RemoteEntry>;

// Flattens an entry into one line of text, so that a failed comparison prints readable fields. A
// missing md5 becomes "-", which keeps it apart from an empty one, and the parents stay in the
// order given, so the same parents in another order count as a difference.
std::string describe(const RemoteEntry& e) {
    std::string parents;
    for (const auto& p : e.parents) parents += p + ",";
    return e.file_id + "|" + e.relative_path + "|" + e.name + "|" + e.mime_type + "|" + std::to_string(e.is_folder) +
           "|" + std::to_string(e.size) + "|" + e.modified_time + "|" + e.md5.value_or("-") + "|" +
           std::to_string(e.trashed) + "|" + parents + "|" + std::to_string(e.shared) + "|" + e.web_view_link;
}

// Keeps each path as the key beside the entry's text: an entry that is right in itself but filed
// under the wrong path still fails the comparison.
std::map<std::string, std::string> described(const Snapshot& snap) {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : snap) out[path] = describe(entry);
    return out;
}

// A seeded Drive: the synced folder "Sync" with a small tree, a folder
// "Fora" beside it, and a folder "Velha" of the synced one already in the trash.
struct Seeded {
    // Both clients talk to the same emulator, so what `other` changes is news to whatever `client`
    // read earlier. The ids are kept because the tests rename and move items, after which a path
    // would no longer find them.
    Seeded() : client(emulator_client(drive)), other(emulator_client(drive)) {
        sync = drive->add_folder("Sync");
        a = drive->add_file("a.txt", "a", sync);
        docs = drive->add_folder("Docs", sync);
        b = drive->add_file("b.txt", "b", docs);
        sub = drive->add_folder("Sub", docs);
        c = drive->add_file("c.txt", "c", sub);
        plano = drive->add_native("Plano", drive_emulator::DOCUMENT_MIME, sync);
        fora = drive->add_folder("Fora");
        x = drive->add_file("x.txt", "x", fora);
        fora_sub = drive->add_folder("Dentro", fora);
        y = drive->add_file("y.txt", "y", fora_sub);
        velha = drive->add_folder("Velha", sync);
        z = drive->add_file("z.txt", "z", velha);
        // z.txt goes into the folder before the folder is trashed, so the case that restores Velha
        // has content to bring back as well.
        other->trash_file(velha);
    }
    // Replaces the content only: the item's current name is read back and sent along, so the
    // change is not a rename too. The scratch file is overwritten on each call.
    void put(const std::string& id, const std::string& content) {
        const auto file = home.path("content");
        write_file(file, content);
        other->update_file(id, file, drive->file(id)->value("name", ""));
    }
    // Deletes for good with a bare HTTP request, unlike the cases that go through trash_file. A
    // failed assertion here leaves only this function; the calling test goes on, already marked as
    // failed.
    void erase(const std::string& id) {
        CurlTransport http;
        HttpRequest request;
        request.method = "DELETE";
        request.url = drive.base_url() + "/drive/v3/files/" + id;
        request.headers.emplace_back("Authorization", "Bearer " + drive.access_token());
        ASSERT_EQ(http.perform(request).status, 204);
    }

    // The order of these members matters: the clients are built from the emulator, so it must be
    // declared before them, and it is then destroyed after them.
    TestHome home;
    EmulatorFixture drive;
    std::unique_ptr<GoogleDriveClient> client;  // the engine's
    std::unique_ptr<GoogleDriveClient> other;   // another device
    std::string sync, a, docs, b, sub, c, plano, fora, x, fora_sub, y, velha, z;
};

// The configuration key given with each snapshot. A kept tree is reused only under the key it was
// stored with, which is why one of the doubts below swaps it.
const std::string KEY = "chave";

// Makes the changes feed fail.
drive_emulator::FaultRule feed_fault(int status, int times = 1) {
    drive_emulator::FaultRule rule;
    rule.method = "GET";
    // Anchored at both ends so that the rule hits the feed alone. The longer path that hands out a
    // start token still answers, and the full walk that follows a failed feed needs it.
    rule.path = "^/drive/v3/changes$";
    rule.status = status;
    // One failure by default, so the next pass finds the feed working. The engine test passes -1
    // and lifts the fault itself with clear_faults.
    rule.times = times;
    return rule;
}

// One change to Drive made between two snapshots, with the answer last_was_incremental must then
// give.
struct Case {
    const char* name;
    std::function<void(Seeded&)> change;
    bool incremental;  // the feed can answer, no full walk needed
};

// The reference each time is the client's own snapshot, a full walk taken right after the cache's.
// Checking the flag as well matters: a cache that walked every time would give equal trees and
// still be useless.
TEST(RemoteTreeCache, EveryKindOfChangeGivesTheSnapshotOfAFullWalk) {
    const std::vector<Case> cases = {
        {"nothing changed", [](Seeded&) {}, true},
        {"file created", [](Seeded& s) { s.drive->add_file("novo.txt", "n", s.sync); }, true},
        {"file created deep", [](Seeded& s) { s.drive->add_file("fundo.txt", "f", s.sub); }, true},
        {"folder created with files",
         [](Seeded& s) {
             // Two new folders, one inside the other: the path Nova/Funda/2.txt can only be built
             // by joining parents that were both unknown to the cache before this change.
             auto f = s.drive->add_folder("Nova", s.sync);
             s.drive->add_file("1.txt", "1", f);
             auto g = s.drive->add_folder("Funda", f);
             s.drive->add_file("2.txt", "2", g);
         },
         true},
        {"content modified", [](Seeded& s) { s.put(s.c, "outro conteúdo"); }, true},
        {"file renamed", [](Seeded& s) { s.other->rename_file(s.a, "a2.txt"); }, true},
        {"ancestor renamed", [](Seeded& s) { s.other->rename_file(s.docs, "Documentos"); }, true},
        {"file moved inside", [](Seeded& s) { s.other->move_file(s.a, s.sub); }, true},
        {"folder moved inside", [](Seeded& s) { s.other->move_file(s.sub, s.sync); }, true},
        {"folder moved out", [](Seeded& s) { s.other->move_file(s.docs, s.fora); }, true},
        {"folder moved in with its content", [](Seeded& s) { s.other->move_file(s.fora, s.docs); }, true},
        {"file moved in", [](Seeded& s) { s.other->move_file(s.x, s.sync); }, true},
        {"file trashed", [](Seeded& s) { s.other->trash_file(s.b); }, true},
        {"folder trashed", [](Seeded& s) { s.other->trash_file(s.docs); }, true},
        {"folder restored from the trash", [](Seeded& s) { s.other->restore_file(s.velha); }, true},
        {"file deleted for good", [](Seeded& s) { s.erase(s.c); }, true},
        {"folder deleted for good", [](Seeded& s) { s.erase(s.docs); }, true},
        {"name Windows refuses", [](Seeded& s) { s.other->rename_file(s.b, "CON.txt"); }, true},
        {"google document renamed", [](Seeded& s) { s.other->rename_file(s.plano, "Plano B"); }, true},
        {"change outside the synced folder only", [](Seeded& s) { s.drive->add_file("w.txt", "w", s.fora); }, true},
        {"created then trashed between passes",
         [](Seeded& s) {
             // Both steps come after the first snapshot, so the cache first hears of this id when
             // it is already in the trash.
             auto t = s.drive->add_file("breve.txt", "t", s.sync);
             s.other->trash_file(t);
         },
         true},
        {"renamed onto the export name of a document",
         [](Seeded& s) { s.other->rename_file(s.a, "Plano.pdf"); }, false},
        {"synced folder renamed", [](Seeded& s) { s.other->rename_file(s.sync, "Sincronizada"); }, false},
    };
    // Each case gets a Drive and a home of its own, so changes do not add up from one case to the
    // next.
    for (const auto& kind : cases) {
        SCOPED_TRACE(kind.name);
        Seeded s;
        RemoteTreeCache cache(s.home.path("state/tree.json"));
        // No tree file exists yet, so there is nothing to derive from and the first snapshot has
        // to be a full walk.
        const auto first = cache.snapshot(*s.client, s.sync, KEY);
        EXPECT_FALSE(cache.last_was_incremental());
        EXPECT_EQ(described(first), described(s.client->snapshot(s.sync)));

        kind.change(s);
        // The same cache object goes on here. For the last two cases of the table the right answer
        // is a full walk, and the trees must be equal all the same.
        const auto derived = cache.snapshot(*s.client, s.sync, KEY);
        EXPECT_EQ(cache.last_was_incremental(), kind.incremental) << cache.last_full_walk_reason();
        EXPECT_EQ(described(derived), described(s.client->snapshot(s.sync)));

        // A later program on the same file goes on from what this one kept.
        RemoteTreeCache later(s.home.path("state/tree.json"));
        // Nothing changed since the previous snapshot, so this one must be incremental in every
        // case, even after a pass that walked: a full walk has to leave a usable token and tree on
        // disk.
        const auto again = later.snapshot(*s.client, s.sync, KEY);
        EXPECT_TRUE(later.last_was_incremental()) << later.last_full_walk_reason();
        EXPECT_EQ(described(again), described(derived));
    }
}

// Counts the requests of one snapshot.
std::size_t requests_of(Seeded& s, const std::function<void()>& run) {
    // Empties the log first, so the requests that seeded the Drive or served an earlier snapshot
    // are not counted.
    s.drive->clear_requests();
    run();
    return s.drive->requests().size();
}

TEST(RemoteTreeCache, AnUnchangedPassCostsOneRequest) {
    Seeded s;
    RemoteTreeCache cache(s.home.path("state/tree.json"));
    const auto walk = requests_of(s, [&] { cache.snapshot(*s.client, s.sync, KEY); });
    // By that count the seeded tree gives five: the folder, the token, and listings of Sync, Docs
    // and Sub. The bound is a little looser than that.
    EXPECT_GE(walk, 4u);  // the folder, the token and one listing per folder
    const auto feed = requests_of(s, [&] { cache.snapshot(*s.client, s.sync, KEY); });
    // Exactly one: zero would mean that the cache answered from memory without asking Drive
    // whether anything had changed.
    EXPECT_EQ(feed, 1u);
    ASSERT_TRUE(cache.last_was_incremental());
}

// Each doubt is raised after a good snapshot and together with a real change, so a cache that
// wrongly kept its old tree would be caught by the missing file.
TEST(RemoteTreeCache, DoubtEndsInAFullWalk) {
    struct Doubt {
        const char* name;
        // The clock and the key come by reference: a doubt changes the variables that the next
        // snapshot reads.
        std::function<void(Seeded&, std::int64_t& clock, std::string& key)> make;
    };
    const std::vector<Doubt> doubts = {
        {"token refused",
         [](Seeded& s, std::int64_t&, std::string&) {
             s.drive->add_fault(feed_fault(400));
         }},
        {"feed unavailable",
         [](Seeded& s, std::int64_t&, std::string&) {
             s.drive->add_fault(feed_fault(404));
         }},
        {"an hour since the last full walk",
         [](Seeded&, std::int64_t& clock, std::string&) { clock += RemoteTreeCache::FULL_WALK_INTERVAL_SECONDS; }},
        {"configuration changed", [](Seeded&, std::int64_t&, std::string& key) { key = "outra"; }},
        {"damaged file",
         [](Seeded& s, std::int64_t&, std::string&) { write_file(s.home.path("state/tree.json"), "{quebrado"); }},
    };
    for (const auto& doubt : doubts) {
        SCOPED_TRACE(doubt.name);
        Seeded s;
        // A fixed clock, so only a doubt moves time. The hour case adds exactly the interval,
        // which means that an age equal to the limit must already lead to a full walk.
        std::int64_t now = 1000000;
        std::string key = KEY;
        // The clock function captures `now` by reference, so a cache that already exists sees the
        // time move.
        auto make_cache = [&] {
            return std::make_unique<RemoteTreeCache>(s.home.path("state/tree.json"), [&] { return now; });
        };
        auto cache = make_cache();
        cache->snapshot(*s.client, s.sync, key);
        // Placed in the deepest folder: only a walk that goes all the way down finds it.
        s.drive->add_file("depois.txt", "d", s.sub);
        doubt.make(s, now, key);
        // The first cache was made before the file was damaged. Only a new object has to load the
        // broken text.
        if (std::string(doubt.name) == "damaged file") cache = make_cache();
        const auto got = cache->snapshot(*s.client, s.sync, key);
        EXPECT_FALSE(cache->last_was_incremental());
        EXPECT_EQ(described(got), described(s.client->snapshot(s.sync)));
        EXPECT_TRUE(got.count("Docs/Sub/depois.txt"));
        // The walk took a new token: the next pass is cheap again.
        s.drive->clear_faults();
        // The changed clock and key stay as the doubt left them, so this also shows that the walk
        // was stored under the new time and the new key.
        cache->snapshot(*s.client, s.sync, key);
        EXPECT_TRUE(cache->last_was_incremental()) << cache->last_full_walk_reason();
    }
}

// A client whose first folder listing lets another device change Drive
// while the walk is under way.
class ChangeDuringWalk : public GoogleDriveClient {
public:
    ChangeDuringWalk(EmulatorFixture& drive, std::function<void()> change)
        : GoogleDriveClient(std::make_shared<FixtureTokens>(drive), 1), change_(std::move(change)) {}
    // Lists first and changes Drive afterwards, so the list returned is already out of date when
    // the walk receives it.
    std::vector<RemoteEntry> list_children(const std::string& parent_id) override {
        auto out = GoogleDriveClient::list_children(parent_id);
        // The exchange empties the member before the call, so the change happens once, and the
        // listings of later folders or passes do not repeat it.
        if (change_) std::exchange(change_, nullptr)();
        return out;
    }

private:
    std::function<void()> change_;
};

// This holds only if the token is taken before the walk starts. A token taken after it would begin
// past the change, and the feed would never mention the file.
TEST(RemoteTreeCache, AChangeMadeDuringTheFullWalkIsSeenByTheNextPass) {
    Seeded s;
    // The root is listed before the change, so the walk misses the file.
    ChangeDuringWalk client(s.drive, [&] { s.drive->add_file("durante.txt", "d", s.sync); });
    RemoteTreeCache cache(s.home.path("state/tree.json"));
    const auto walked = cache.snapshot(client, s.sync, KEY);
    // Checks the premise: if the walk had caught the file, the next pass would prove nothing.
    EXPECT_FALSE(walked.count("durante.txt"));
    const auto next = cache.snapshot(client, s.sync, KEY);
    EXPECT_TRUE(cache.last_was_incremental());
    EXPECT_TRUE(next.count("durante.txt"));
    EXPECT_EQ(described(next), described(s.client->snapshot(s.sync)));
}

TEST(RemoteTreeCache, ASharedDriveFolderReadsThatDrivesOwnChanges) {
    Seeded s;
    const auto team = s.drive->add_shared_drive("Equipe", "organizer", {});
    const auto folder = s.drive->add_folder("Projetos", team);
    s.drive->add_file("plano.txt", "p", folder);
    RemoteTreeCache cache(s.home.path("state/tree.json"));
    cache.snapshot(*s.client, folder, KEY);
    const auto docs = s.drive->add_folder("Docs", folder);
    s.drive->add_file("ata.txt", "ata", docs);
    s.drive->add_file("fora.txt", "f", s.sync);  // My Drive: not this drive's log
    // Drops the requests of the first walk and of the set-up, so the search below sees only those
    // of the second snapshot.
    s.drive->clear_requests();
    const auto got = cache.snapshot(*s.client, folder, KEY);
    EXPECT_TRUE(cache.last_was_incremental()) << cache.last_full_walk_reason();
    EXPECT_EQ(described(got), described(s.client->snapshot(folder)));
    EXPECT_TRUE(got.count("Docs/ata.txt"));
    // Equal trees do not show which log was read, so the feed request itself is searched for the
    // drive's id.
    bool asked_drive = false;
    for (const auto& r : s.drive->requests())
        if (r.path == "/drive/v3/changes" && r.query.find("driveId=" + team) != std::string::npos) asked_drive = true;
    EXPECT_TRUE(asked_drive);
}

TEST(RemoteTreeCache, PassesUseTheFeedAndAFailingFeedFallsBackWithoutAWrongAction) {
    Seeded s;
    const auto root = s.home.path("Sync");
    std::filesystem::create_directories(root);
    AppConfig config;
    config.local_root = root.string();
    config.remote_folder_id = s.sync;
    config.propagate_deletes = true;
    Database db(s.home.path("state/pelk_drive.db"));
    // A new engine for each pass, so whatever lets the second pass be cheap must be kept outside
    // the engine.
    auto pass = [&] {
        SyncEngine engine(config, db, *s.client, nullptr, nullptr, PassOrigin::AUTOMATIC);
        return engine.sync_once();
    };
    // Asks for the cache by the path derived from the database, the same one the engine's passes
    // use. The flags read below depend on the two sharing one object.
    const auto kept = RemoteTreeCache::for_file(remote_tree_cache_path(db.path()));
    ASSERT_EQ(pass().errors, 0);
    EXPECT_EQ(read_file(root / "Docs/Sub/c.txt"), "c");

    // Unchanged: the folder's check and one page of the feed.
    s.drive->clear_requests();
    EXPECT_EQ(pass().total_changes(), 0);
    EXPECT_TRUE(kept->last_was_incremental()) << kept->last_full_walk_reason();
    EXPECT_LE(s.drive->requests().size(), 2u);

    s.other->rename_file(s.a, "a2.txt");
    s.drive->add_file("novo.txt", "n", s.sub);
    // Keeps failing until clear_faults, so a repeated request cannot get past it and the pass
    // really has to walk.
    s.drive->add_fault(feed_fault(400, -1));
    const auto r = pass();
    EXPECT_FALSE(kept->last_was_incremental());
    // The rename must still be recognised as one when the tree comes from a walk. Seen as a new
    // a2.txt and a lost a.txt, it would cost a download and a deletion.
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(r.uploaded + r.updated + r.deleted + r.conflicts + r.errors, 0) << r.to_json().dump();
    EXPECT_EQ(read_file(root / "a2.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
    EXPECT_EQ(read_file(root / "Docs/Sub/novo.txt"), "n");

    s.drive->clear_faults();
    // With the feed back, a trashed file has to arrive through it and become one local deletion,
    // since deletes are propagated here.
    s.other->trash_file(s.b);
    const auto after = pass();
    EXPECT_TRUE(kept->last_was_incremental()) << kept->last_full_walk_reason();
    EXPECT_EQ(after.deleted, 1);
    EXPECT_FALSE(std::filesystem::exists(root / "Docs/b.txt"));
    EXPECT_EQ(pass().total_changes(), 0);
}

}  // namespace
}  // namespace pelk::testing

#endif
