// The pass around reconciliation: renames in both directions, exclusions,
// refused paths, cancel, one pass per root, and the safeguards that keep a
// pass from reading missing or unknown content as deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/errors.h"
#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;


// Runs each TEST_P below once per backend. These tests reach Drive through `f.side` and the
// fixture's helpers, while the plain tests use the fake in `f.drive` directly, with its hooks and
// simulated failures.
class OnBothBackends : public ::testing::TestWithParam<Backend> {};

#ifdef PELK_HAVE_EMULATOR
// The emulator joins only in builds that have it. The generator puts the backend's name into the
// test name, so a failure tells which side it came from.
INSTANTIATE_TEST_SUITE_P(Backends, OnBothBackends, ::testing::Values(Backend::FAKE, Backend::EMULATOR),
                         [](const auto& info) { return to_string(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Backends, OnBothBackends, ::testing::Values(Backend::FAKE),
                         [](const auto& info) { return to_string(info.param); });
#endif

TEST_P(OnBothBackends, UnchangedTreesChangeNothing) {
    SyncFixture f(GetParam());
    f.write("a.txt", "A");
    f.write("dir/b.txt", "B");
    f.drive_put("c.txt", "C");
    SyncResult first = f.pass();
    // Folders count as uploads: a.txt, dir and dir/b.txt make three.
    EXPECT_EQ(first.uploaded, 3);
    EXPECT_EQ(first.downloaded, 1);
    EXPECT_EQ(f.local_tree(), f.drive_tree());

    // Cleared so that the exact list compared below holds the messages of the second pass alone.
    f.statuses.clear();
    const int before = f.side->transfers();
    const auto mark = f.activity_mark();
    SyncResult second = f.pass();
    EXPECT_EQ(second.total_changes(), 0);
    // The three files. The folder dir is also unchanged but is not counted as skipped.
    EXPECT_EQ(second.skipped, 3);
    EXPECT_EQ(second.errors, 0);
    // Counters of zero could hide a needless transfer, so the number the Drive side has seen is
    // compared too.
    EXPECT_EQ(f.side->transfers(), before);
    EXPECT_TRUE(f.activities_since(mark).empty());
    EXPECT_EQ(f.statuses, (std::vector<std::string>{"Conectando ao Google Drive…", "Lendo arquivos locais…",
                                                    "Lendo arquivos remotos…",
                                                    "Concluído: 0 alteração(ões), 0 erro(s)."}));
    EXPECT_FALSE(f.db->get_setting("last_sync_at").empty());
}

// The folder is recognised by its Drive item, not by its path, so the whole local folder moves at
// once and nothing inside it is fetched again.
TEST_P(OnBothBackends, DriveFolderRenameMovesTheLocalFolderWithoutTransfers) {
    SyncFixture f(GetParam());
    f.write("A/x.txt", "X");
    f.write("A/sub/y.txt", "Y");
    f.pass();
    f.drive_rename("A", "B");
    const int before = f.side->transfers();
    const auto mark = f.activity_mark();
    SyncResult r = f.pass();
    // One rename for the folder. The two files and the subfolder that move with it are not counted
    // or reported separately.
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(r.total_changes(), 1);
    EXPECT_EQ(f.side->transfers(), before);
    EXPECT_EQ(f.local_tree(), (Tree{{"B", FOLDER}, {"B/sub", FOLDER}, {"B/sub/y.txt", "Y"}, {"B/x.txt", "X"}}));
    // The records of everything below the folder must take the new prefix too. Left under A, they
    // would describe items that exist on neither side under that path.
    EXPECT_EQ(f.record_paths(), (std::set<std::string>{"B", "B/sub", "B/sub/y.txt", "B/x.txt"}));
    EXPECT_EQ(f.activities_since(mark),
              (std::vector<std::string>{"rename|A → B|Renomeado no Google Drive e atualizado no computador"}));
}

// The local b.txt has never been synchronised, so moving a.txt onto it would destroy content that
// exists nowhere else.
TEST(SyncPass, DriveRenameOntoAnExistingLocalPathIsAConflictOnEveryPass) {
    SyncFixture f;
    f.write("a.txt", "A");
    f.pass();
    f.write("b.txt", "local b");
    f.drive.set_name(f.drive_id("a.txt"), "b.txt");
    // Two passes, because the conflict must not wear off: if the first changed the records, the
    // second might take b.txt for a new file to upload or download.
    for (int i = 0; i < 2; ++i) {
        const auto mark = f.activity_mark();
        SyncResult r = f.pass();
        EXPECT_EQ(r.conflicts, 1);
        EXPECT_EQ(f.read("a.txt"), "A");
        EXPECT_EQ(f.read("b.txt"), "local b");
        auto acts = f.activities_since(mark);
        ASSERT_FALSE(acts.empty());
        EXPECT_EQ(acts.front(), "conflict|a.txt|Não foi possível aplicar o renome remoto para b.txt: o destino já existe");
        // The record stays under the old path. It is what ties the local a.txt to the renamed
        // item, so the rename can still be carried out later.
        EXPECT_EQ(f.db->get_record("a.txt").has_value(), true);
        EXPECT_EQ(r.uploaded + r.downloaded, 0);
    }
    // Once the way is clear, the rename is carried over.
    f.remove("b.txt");
    SyncResult r = f.pass();
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(f.local_tree(), (Tree{{"b.txt", "A"}}));
    EXPECT_EQ(f.drive_tree(), (Tree{{"b.txt", "A"}}));
}

// Drive moves a file into a folder whose rename waits for the user, and
// another out of it. The first goes into the folder where it stands here; the
// second moves on from where it is. Neither is fetched or sent again.
TEST(SyncPass, MovesIntoAndOutOfAFolderWhoseRenameWaits) {
    SyncFixture f;
    f.write("A/x/g.txt", "G");
    f.write("A/x/h.txt", "H");
    f.write("A/x/S/s.txt", "S");
    f.write("c.txt", "C");
    f.write("Z/q/d.txt", "D");  // taken in after the folder is held (shallower first)
    f.pass();
    f.write("b", "local b");
    // The ids are taken while the paths are still true. After the folder has moved, looking up
    // A/x/h.txt would find nothing.
    const std::string folder = f.drive_id("A/x"), out = f.drive_id("A/x/h.txt"), sub = f.drive_id("A/x/S");
    f.drive.set_parent(folder, f.drive_root);
    // On Drive the folder is now "b" at the top, but a local file of that name stands there, so
    // here it has to remain A/x.
    f.drive.set_name(folder, "b");
    f.drive.set_parent(f.drive_id("c.txt"), folder);
    f.drive.set_parent(out, f.drive_root);
    // A subfolder renamed inside it waits with it, and takes what comes into it.
    f.drive.set_name(sub, "T");
    f.drive.set_parent(f.drive_id("Z/q/d.txt"), sub);
    for (int i = 0; i < 2; ++i) {
        const auto mark = f.activity_mark();
        SyncResult r = f.pass();
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.conflicts, 1);
        // The first pass makes three moves: c.txt into A/x, h.txt out to the top, and d.txt into
        // A/x/S. The second finds them done and must not repeat them.
        EXPECT_EQ(r.renamed, i == 0 ? 3 : 0);
        EXPECT_EQ(r.uploaded + r.downloaded + r.deleted + r.updated, 0) << r.to_json().dump();
        // Read this as the Drive tree with the held names put back: what Drive has in b and b/T
        // stands here in A/x and A/x/S.
        EXPECT_EQ(f.local_tree(), (Tree{{"A", FOLDER},
                                        {"A/x", FOLDER},
                                        {"A/x/S", FOLDER},
                                        {"A/x/S/d.txt", "D"},
                                        {"A/x/S/s.txt", "S"},
                                        {"A/x/c.txt", "C"},
                                        {"A/x/g.txt", "G"},
                                        {"Z", FOLDER},
                                        {"Z/q", FOLDER},
                                        {"b", "local b"},
                                        {"h.txt", "H"}}));
        auto said = f.activities_since(mark);
        // The renames are already counted, so their lines are taken out. What remains must be a
        // single conflict for the outer folder, with none for the subfolder that waits inside it.
        said.erase(std::remove_if(said.begin(), said.end(), [](const auto& a) { return a.rfind("rename|", 0) == 0; }),
                   said.end());
        EXPECT_EQ(said, (std::vector<std::string>{
                            "conflict|A/x|Não foi possível aplicar o renome remoto para b: o destino já existe"}));
    }
    // A name born here that Windows would refuse goes along as well.
    f.write("fim.", "F");
    f.pass();
    f.drive.set_parent(f.drive_id("fim."), folder);
    const auto before_move = f.activity_mark();
    SyncResult moved = f.pass();
    EXPECT_EQ(moved.errors, 0) << ::testing::PrintToString(f.activities_since(before_move));
    EXPECT_EQ(moved.uploaded + moved.downloaded, 0);
    // The trailing dot would be refused in a path that comes from Drive, as the SafeLocalPath test
    // shows. This file already exists here under that name, so the move must keep it.
    EXPECT_EQ(f.read("A/x/fim."), "F");
    // With the local file gone, the target is free and the held renames land together: A/x becomes
    // b, and S inside it becomes T. A stays behind as an empty folder.
    f.remove("b");
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors + r.conflicts, 0);
    EXPECT_EQ(f.local_tree(), (Tree{{"A", FOLDER},
                                    {"b", FOLDER},
                                    {"b/fim.", "F"},
                                    {"b/T", FOLDER},
                                    {"b/T/d.txt", "D"},
                                    {"b/T/s.txt", "S"},
                                    {"b/g.txt", "G"},
                                    {"b/c.txt", "C"},
                                    {"Z", FOLDER},
                                    {"Z/q", FOLDER},
                                    {"h.txt", "H"}}));
    // The two trees differed while the folder waited. Equality here shows that nothing taken in or
    // out in the meantime was lost.
    EXPECT_EQ(f.drive_tree(), f.local_tree());
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// Drive deletes an item and gives its name to another. With deletes
// propagated, the deleted one goes to the local trash and the rename lands in
// the same pass; kept, the deleted one stays here and the rename waits for
// the user.
TEST_P(OnBothBackends, ARenameOntoTheNameOfAnItemDeletedOnDrive) {
    // `after` and `trashed` describe the outcome with deletes propagated. With deletes kept, only
    // the counters are checked.
    struct Case {
        const char* name;
        Tree start;
        const char *deleted, *renamed, *to;
        Tree after, trashed;
        const char* taken_out = nullptr;  // moved out of the deleted folder first, to the top
    };
    const std::vector<Case> cases = {
        {"file onto a file", {{"a.txt", "a"}, {"b.txt", "b"}}, "a.txt", "b.txt", "a.txt", {{"a.txt", "b"}},
         {{"STAMP", FOLDER}, {"STAMP/a.txt", "a"}}},
        {"folder onto a file", {{"b", "b"}, {"A/a.txt", "a"}}, "b", "A", "b", {{"b", FOLDER}, {"b/a.txt", "a"}},
         {{"STAMP", FOLDER}, {"STAMP/b", "b"}}},
        {"folder onto a folder",
         {{"B/b.txt", "b"}, {"B/c", FOLDER}, {"A/a.txt", "a"}},
         "B",
         "A",
         "B",
         {{"B", FOLDER}, {"B/a.txt", "a"}},
         {{"STAMP", FOLDER}, {"STAMP/B", FOLDER}, {"STAMP/B/b.txt", "b"}, {"STAMP/B/c", FOLDER}}},
        {"folder onto a folder a subfolder was taken out of",
         {{"B/b.txt", "b"}, {"B/K/k.txt", "k"}, {"A/a.txt", "a"}},
         "B",
         "A",
         "B",
         {{"B", FOLDER}, {"B/a.txt", "a"}, {"K", FOLDER}, {"K/k.txt", "k"}},
         {{"STAMP", FOLDER}, {"STAMP/B", FOLDER}, {"STAMP/B/b.txt", "b"}},
         "B/K"},
    };
    for (const Case& c : cases)
        for (bool propagate : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (propagate ? ", deletes propagated" : ", deletes kept"));
            SyncFixture f(GetParam());
            f.config.propagate_deletes = propagate;
            // The content FOLDER marks an entry that is a folder with nothing in it. Other folders
            // come into being when a file below them is written.
            for (const auto& [p, content] : c.start)
                if (content == FOLDER) f.mkdir(p);
                else f.write(p, content);
            ASSERT_EQ(f.pass().errors, 0);
            // Must come before the trashing: the subfolder has to be out of B by then, or it would
            // go into the trash with it.
            if (c.taken_out) f.side->set_parent(f.drive_id(c.taken_out), f.drive_root);
            // The deletion comes first so that the name is free on Drive when the other item takes
            // it.
            f.drive_trash(c.deleted);
            f.drive_rename(c.renamed, c.to);
            SyncResult r = f.pass();
            // The deleted item remains on the computer and still holds the name, so the rename is
            // reported as a conflict and nothing is transferred. The checks on the final trees do
            // not apply, hence the continue.
            if (!propagate) {
                EXPECT_EQ(r.conflicts, 1);
                EXPECT_EQ(r.deleted + r.downloaded, 0) << r.to_json().dump();
                continue;
            }
            // In the last case K moves from B/K to the top, which is a rename of its own besides A
            // becoming B.
            EXPECT_EQ(r.renamed, c.taken_out ? 2 : 1);
            // A deleted folder counts once, whatever it contained.
            EXPECT_EQ(r.deleted, 1);
            EXPECT_EQ(r.conflicts + r.errors + r.uploaded + r.downloaded, 0) << r.to_json().dump();
            EXPECT_EQ(f.local_tree(), c.after);
            EXPECT_EQ(f.drive_tree(), c.after);
            // The trash must hold what was in the deleted item and nothing more. In the last case
            // K is missing from it, because it had moved out before B was deleted.
            EXPECT_EQ(f.local_trash(), c.trashed);
            f.expect_records_consistent();
            EXPECT_EQ(f.pass().total_changes(), 0);
        }
}

// Two files swap names on Drive while one of them is deleted here: the
// deletion is settled like any other, under the name the file now has on
// Drive, and the other file is renamed as usual.
TEST_P(OnBothBackends, TwoFilesSwapNamesOnDriveWhileOneIsDeletedHere) {
    for (bool propagate : {true, false}) {
        SCOPED_TRACE(propagate ? "deletes propagated" : "deletes kept");
        SyncFixture f(GetParam());
        f.config.propagate_deletes = propagate;
        f.write("a.txt", "a");
        f.write("b.txt", "b");
        f.pass();
        // Between the two renames Drive has two items called a.txt, so the second one must be
        // addressed by an id taken beforehand, not by its path.
        const std::string a = f.drive_id("a.txt");
        f.drive_rename("b.txt", "a.txt");
        f.side->set_name(a, "b.txt");
        // This removes the file whose item is now called b.txt on Drive, so the deletion and the
        // rename concern the same record.
        f.remove("a.txt");
        const auto mark = f.activity_mark();
        SyncResult r = f.pass();
        EXPECT_EQ(r.errors + r.conflicts + r.uploaded, 0) << r.to_json().dump();
        const auto said = f.activities_since(mark);
        // Three steps in this order: b.txt takes the name a.txt, the record of the missing file
        // moves to b.txt, and only then is the deletion settled. Settled earlier, it would hit the
        // name that now belongs to the other file.
        ASSERT_EQ(said.size(), 3u);
        EXPECT_EQ(said[0], "rename|b.txt → a.txt|Renomeado no Google Drive e atualizado no computador");
        EXPECT_EQ(said[1], "rename|a.txt → b.txt|Renomeado no Google Drive e atualizado no computador");
        EXPECT_EQ(said[2], propagate ? "delete|b.txt|Movido para a lixeira no Drive"
                                     : "download|b.txt|Baixado do Google Drive");
        // The surviving a.txt holds "b". With deletes kept, the missing file is fetched again and
        // b.txt holds "a", so each content has followed its item.
        const Tree after = propagate ? Tree{{"a.txt", "b"}} : Tree{{"a.txt", "b"}, {"b.txt", "a"}};
        EXPECT_EQ(f.local_tree(), after);
        EXPECT_EQ(f.drive_tree(), after);
        f.expect_records_consistent();
        EXPECT_EQ(f.pass().total_changes(), 0);
    }
}

TEST_P(OnBothBackends, LocalFileRenameRenamesTheDriveItemWithoutUpload) {
    SyncFixture f(GetParam());
    f.write("docs/relatorio.pdf", "report bytes");
    f.pass();
    // The same id after the pass proves that the item was renamed in place. An upload followed by
    // a deletion would give an equal tree but a new item.
    const std::string id = f.drive_id("docs/relatorio.pdf");
    f.rename("docs/relatorio.pdf", "docs/final.pdf");
    // The transfer count is compared as well as `uploaded`, so content sent again under another
    // heading would also be noticed.
    const int transfers_before = f.side->transfers();
    const auto mark = f.activity_mark();
    SyncResult r = f.pass();
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(f.side->transfers(), transfers_before);
    EXPECT_EQ(f.drive_id("docs/final.pdf"), id);
    EXPECT_EQ(f.drive_tree(), (Tree{{"docs", FOLDER}, {"docs/final.pdf", "report bytes"}}));
    EXPECT_EQ(f.activities_since(mark),
              (std::vector<std::string>{
                  "rename|docs/relatorio.pdf → docs/final.pdf|Renome local aplicado no Google Drive sem reenviar o arquivo"}));
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// Both new files match the content of the missing a.txt, so either could be the renamed one. The
// pass does not pick one: it treats both as new.
TEST(SyncPass, TwoIdenticalCopiesRenamedAtOnceAreUploaded) {
    SyncFixture f;
    f.write("a.txt", "same");
    f.pass();
    f.rename("a.txt", "b.txt");
    fs::copy_file(f.root / "b.txt", f.root / "c.txt");
    SyncResult r = f.pass();
    EXPECT_EQ(r.renamed, 0);
    EXPECT_EQ(r.uploaded, 2);
    EXPECT_EQ(r.downloaded, 1);  // a.txt comes back: deletes are not propagated
    EXPECT_EQ(f.local_tree(), f.drive_tree());
}

// An exclusion lets a folder be absent here and present on Drive. It has to end when either side
// of that changes: the folder is put back locally, or it disappears from Drive.
TEST(SyncPass, ExclusionIsDroppedWhenPutBackAndWhenGoneFromDrive) {
    SyncFixture f;
    f.write("keep/a.txt", "A");
    f.write("gone/b.txt", "B");
    f.pass();
    // The user removed both folders from the computer only.
    f.remove("keep");
    f.remove("gone");
    // Without the exclusions the next pass would see two folders missing here and download them
    // again, since deletes are not propagated in this test.
    f.db->add_local_exclusion("keep");
    f.db->add_local_exclusion("gone");
    SyncResult quiet = f.pass();
    // The absence is neither undone here nor carried to Drive.
    EXPECT_EQ(quiet.total_changes(), 0);
    EXPECT_FALSE(fs::exists(f.root / "keep"));
    EXPECT_EQ(f.db->list_local_exclusions(), (std::set<std::string>{"gone", "keep"}));

    f.write("keep/a.txt", "A again");  // put back: synchronised again
    f.drive_trash("gone");            // gone from Drive: exclusion and records dropped
    SyncResult r = f.pass();
    // One pass drops both exclusions, each for its own reason.
    EXPECT_TRUE(f.db->list_local_exclusions().empty());
    EXPECT_FALSE(f.db->get_record("gone").has_value());
    EXPECT_FALSE(f.db->get_record("gone/b.txt").has_value());
    // The file put back has new content, and that is what must reach Drive. Restoring the old
    // version would lose what the user just wrote.
    EXPECT_EQ(f.drive_tree().at("keep/a.txt"), "A again");
    EXPECT_EQ(r.errors, 0);
}

// There are two kinds of refusal. Most paths are turned down by their text alone, while the last
// one reads well and is refused only for where it leads.
TEST(SafeLocalPath, RefusesUnsafeAndOutsidePaths) {
    TestHome home;
    const fs::path root = home.path("root");
    fs::create_directories(root);
    fs::create_directories(home.path("outside"));
    // A link inside the root that points out of it. A check of the text could not tell
    // escape/x.txt from an ordinary file in a folder.
    fs::create_directory_symlink(home.path("outside"), root / "escape");
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string unsafe = "Caminho remoto incompatível ou inseguro: ";
    const std::string outside = "Caminho remoto fora da pasta sincronizada: ";
    for (const Case& c : std::vector<Case>{{"a/../b", unsafe + "a/../b"},
                                           {"..", unsafe + ".."},
                                           {"a:b.txt", unsafe + "a:b.txt"},
                                           {"/etc/passwd", unsafe + "/etc/passwd"},
                                           {"", unsafe},
                                           {"dir/name.", unsafe + "dir/name."},
                                           {"dir/name ", unsafe + "dir/name "},
                                           {"a\\b", unsafe + "a\\b"},
                                           {"bad\x01name", unsafe + "bad\x01name"},
                                           {"escape/x.txt", outside + "escape/x.txt"}}) {
        try {
            SyncEngine::_safe_local_path(root, c.path);
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // paths be tried.
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const PelkError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Doubled slashes and "." are dropped, not refused: "a//./b.txt" gives a/b.txt. The result
    // stands on the canonical root, and the file need not exist.
    EXPECT_EQ(SyncEngine::_safe_local_path(root, "a//./b.txt"), fs::canonical(root) / "a" / "b.txt");
}

TEST(SyncPass, UnsafeDrivePathIsAnErrorOfThatPathOnly) {
    SyncFixture f;
    // The colon name is put on the fake Drive directly by parent id, as an item made on another
    // system would be.
    f.drive.add_file("a:b.txt", f.drive_root, "colon");
    f.drive_put("ok.txt", "fine");
    const auto mark = f.activity_mark();
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 1);
    // The refused name costs the pass one error and no more: ok.txt still comes down.
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(f.activities_since(mark).front(), "error|a:b.txt|Caminho remoto incompatível ou inseguro: a:b.txt");
}

TEST(SyncPass, CancelStopsBeforeTheNextPathAndStillStoresTheTime) {
    SyncFixture f;
    for (int i = 0; i < 5; ++i) f.write("f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
    SyncEngine* running = nullptr;
    // Cancels from inside the first upload. That transfer is allowed to finish and is counted, and
    // the pass stops before it takes the next path, hence one upload out of five.
    f.drive.on_call = [&](const std::string& op) {
        if (op == "upload_file" && running) running->cancel();
    };
    SyncEngine engine(f.config, *f.db, f.drive, [&](const std::string& s) { f.record_status(s); });
    // Set only after the engine exists, since the hook above had to be installed before it. The
    // hook checks for null.
    running = &engine;
    SyncResult r = engine.sync_once();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_FALSE(f.db->get_setting("last_sync_at").empty());
    ASSERT_GE(f.statuses.size(), 2u);
    // The cancel message comes before the usual closing line, which still reports the one change
    // that was made.
    EXPECT_EQ(f.statuses[f.statuses.size() - 2], "Sincronização cancelada.");
    EXPECT_EQ(f.statuses.back(), "Concluído: 1 alteração(ões), 0 erro(s).");
    // The next pass of the same engine runs whole.
    running = nullptr;
    // The four files left over. The cancel belongs to the pass it stopped and does not linger in
    // the engine.
    EXPECT_EQ(engine.sync_once().uploaded, 4);
}

// Unlike the test above, the transfer itself is broken off by an exception. The pass must tell it
// apart from a failed upload, which would count as an error and move on to the next file.
TEST(SyncPass, TransferStoppedByACancelEndsThePassWithoutCountingAnError) {
    SyncFixture f;
    for (int i = 0; i < 3; ++i) f.write("f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
    f.drive.on_call = [&](const std::string& op) {
        // As a progress callback does when the pass's token is cancelled mid-transfer.
        if (op == "upload_file") throw pelk::OperationCancelled();
    };
    const auto mark = f.activity_mark();
    SyncEngine engine(f.config, *f.db, f.drive, [&](const std::string& s) { f.record_status(s); });
    SyncResult r = engine.sync_once();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.uploaded, 0);
    // No line for the interrupted file, because the user asked for the stop and has nothing to put
    // right.
    EXPECT_TRUE(f.activities_since(mark).empty());
    EXPECT_EQ(f.statuses[f.statuses.size() - 2], "Sincronização cancelada.");
}

TEST(SyncPass, CancelBeforeThePassBeginsStopsItUntouched) {
    SyncFixture f;
    f.write("a.txt", "A");
    SyncEngine engine(f.config, *f.db, f.drive);
    // A cancel that arrives while no pass is running is remembered, and the next pass uses it up:
    // the first sync_once does nothing and the second runs whole.
    engine.cancel();
    SyncResult r = engine.sync_once();
    EXPECT_EQ(r.total_changes(), 0);
    EXPECT_TRUE(f.drive_tree().empty());
    EXPECT_EQ(engine.sync_once().uploaded, 1);
}

// Needs a local file system that tells the two names apart. On one that does not, the second write
// would replace the first.
TEST(SyncPass, PathsThatDifferOnlyInLetterCaseAreTwoPaths) {
    SyncFixture f;
    f.write("Nota.txt", "upper");
    f.write("nota.txt", "lower");
    SyncResult r = f.pass();
    EXPECT_EQ(r.uploaded, 2);
    EXPECT_EQ(f.drive_tree(), (Tree{{"Nota.txt", "upper"}, {"nota.txt", "lower"}}));
}

TEST(SyncPass, AFailingPathIsCountedAndThePassGoesOn) {
    SyncFixture f;
    f.write("a.txt", "A");
    f.write("b.txt", "B");
    // Fails just one upload. Paths are handled in order, so it strikes a.txt, and b.txt shows that
    // the pass goes on.
    f.drive.fail_next("upload_file", 1, 403);
    const auto mark = f.activity_mark();
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.uploaded, 1);
    auto acts = f.activities_since(mark);
    EXPECT_EQ(acts.front(), "error|a.txt|Falha simulada em upload_file");
    // A failed upload must leave no record that makes the file look synchronised, or this pass
    // would skip it.
    EXPECT_EQ(f.pass().uploaded, 1);  // tried again next pass
    EXPECT_EQ(f.local_tree(), f.drive_tree());
}

// The second call comes from inside the first, on the same thread. It has to be refused with an
// exception, since waiting for the running pass would never end.
TEST(SyncPass, ASecondPassOnTheSameEngineIsRefused) {
    SyncFixture f;
    f.write("a.txt", "A");
    SyncEngine engine(f.config, *f.db, f.drive);
    std::string inner_error;
    f.drive.on_call = [&](const std::string& op) {
        // Acts while the outer pass is reading Drive, and no more once a refusal has been caught.
        if (op != "snapshot" || !inner_error.empty()) return;
        try {
            engine.sync_once();
        } catch (const PelkError& e) {
            inner_error = e.what();
        }
    };
    engine.sync_once();
    EXPECT_EQ(inner_error, "Já existe uma sincronização em andamento.");
}

// ---- decisions that keep a pass from destroying content ----

TEST(Safeguards, IgnoredDrivePathsAreNeverDownloadedNorTrashed) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.drive_put("notes.tmp", "drive temp");
    f.drive_mkdir("node_modules");
    f.drive_put("node_modules/x.js", "js");
    f.drive_put("ok.txt", "ok");
    // The second pass matters most: anything recorded by the first for an ignored path would now
    // look deleted on the computer.
    for (int i = 0; i < 2; ++i) {
        SyncResult r = f.pass();
        EXPECT_EQ(r.deleted, 0);
        EXPECT_EQ(r.errors, 0);
    }
    EXPECT_EQ(f.local_tree(), (Tree{{"ok.txt", "ok"}}));
    EXPECT_EQ(f.drive_tree(), (Tree{{"node_modules", FOLDER}, {"node_modules/x.js", "js"}, {"notes.tmp", "drive temp"},
                                    {"ok.txt", "ok"}}));
}

// The records say that files were here. With the root gone, reading each of them as deleted would
// empty Drive, so the pass throws before it touches either side.
TEST(Safeguards, MissingRootWithRecordsStopsThePassAndChangesNothing) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("a.txt", "A");
    f.pass();
    fs::remove_all(f.root);  // an unmounted disk looks like this
    try {
        f.pass();
        ADD_FAILURE() << "the pass ran on a vanished root";
    } catch (const PelkError& e) {
        EXPECT_NE(std::string(e.what()).find("A pasta sincronizada não foi encontrada"), std::string::npos);
    }
    // The root must not be created again: an empty folder in its place would let later passes run
    // on it.
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_EQ(f.drive_tree(), (Tree{{"a.txt", "A"}}));
    // The records must survive the refused pass, so that synchronisation can go on once the folder
    // is back.
    EXPECT_EQ(f.record_paths(), (std::set<std::string>{"a.txt"}));
}

// An empty folder in place of the synced one (a new folder chosen, a disk not
// mounted over its mount point) trashes nothing on Drive; deletions made
// beside remaining content still go across.
TEST(Safeguards, AnEmptyLocalFolderWithRecordsTrashesNothingOnDrive) {
    const Tree full{{"a.txt", "A"}, {"docs", FOLDER}, {"docs/b.txt", "B"}};
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("a.txt", "A");
    f.write("docs/b.txt", "B");
    f.pass();
    // Every item selected and deleted; the program's own folder stays. (A
    // folder without it is another folder, which the pass refuses outright.)
    f.remove("a.txt");
    f.remove("docs");
    // The contents come back from Drive instead of being trashed there, so both trees end up full.
    SyncResult r = f.pass();
    EXPECT_EQ(r.deleted, 0);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(f.drive_tree(), full);
    EXPECT_EQ(f.local_tree(), full);
    // The user must be told why the deleted items return. Only the start of the message is
    // compared.
    EXPECT_TRUE(std::any_of(f.statuses.begin(), f.statuses.end(),
                            [](const std::string& s) { return s.rfind("A pasta local está vazia", 0) == 0; }));

    // The limit of the safeguard: docs is still here, so the folder is not empty and the missing
    // file counts as a real deletion.
    f.remove("a.txt");
    EXPECT_EQ(f.pass().deleted, 1);
    EXPECT_EQ(f.drive_tree(), (Tree{{"docs", FOLDER}, {"docs/b.txt", "B"}}));
}

// With no records there is nothing that could be taken for deleted, so the missing folder is
// created and filled from Drive.
TEST(Safeguards, MissingRootWithoutRecordsIsCreated) {
    SyncFixture f;
    fs::remove_all(f.root);
    f.drive_put("a.txt", "A");
    EXPECT_EQ(f.pass().downloaded, 1);
    EXPECT_EQ(f.read("a.txt"), "A");
}

TEST(Safeguards, UnreadableFolderIsLeftAloneNotReadAsDeleted) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("locked/a.txt", "A");
    f.write("open/b.txt", "B");
    f.pass();
    // A new item on Drive inside the locked folder: it cannot be placed now, and must be neither
    // forced in nor counted as an error.
    f.drive_put("locked/new.txt", "new on Drive");
    fs::permissions(f.root / "locked", fs::perms::none);
    SyncResult r;
    {
        // A privileged process ignores permission bits, so the folder would stay readable to it.
        // The right is given up for this block only, around the pass.
        WithoutDacOverride drop;
        r = f.pass();
    }
    // Given back before the checks, because the second pass has to read the folder.
    fs::permissions(f.root / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.deleted, 0);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(f.drive_tree().at("locked/a.txt"), "A");
    // The record must outlive the pass. Without it a.txt would later look like a file new on both
    // sides.
    EXPECT_TRUE(f.db->get_record("locked/a.txt").has_value());
    // Readable again: the pass goes on as usual.
    EXPECT_EQ(f.pass().downloaded, 1);
    EXPECT_EQ(f.read("locked/new.txt"), "new on Drive");
}

TEST(Safeguards, ContentOfAFolderMovedAsideIsSkippedSilently) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("dir/a.txt", "A");
    f.write("dir/sub/b.txt", "B");
    f.pass();
    f.drive_trash("dir");
    // Counted beforehand so that the comparison shows whether the pass created dir on Drive again
    // for the files it had already listed inside.
    const int folders = f.drive.calls()["create_folder"];
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    // The folder goes to the local trash as one item. Its files were listed before that, and when
    // their turn comes they are gone from their paths, which must be taken neither as errors nor
    // as further deletions.
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(f.drive.calls()["create_folder"], folders);
    EXPECT_EQ(f.local_trash(), (Tree{{"STAMP", FOLDER}, {"STAMP/dir", FOLDER}, {"STAMP/dir/a.txt", "A"},
                                     {"STAMP/dir/sub", FOLDER}, {"STAMP/dir/sub/b.txt", "B"}}));
    // Their records go on the next pass.
    EXPECT_EQ(f.pass().total_changes(), 0);
    EXPECT_TRUE(f.record_paths().empty());
}

TEST(Safeguards, LocalFileChangedDuringThePassIsNotOverwritten) {
    SyncFixture f;
    f.write("a.txt", "original");
    f.pass();
    f.drive_put("a.txt", "edited on Drive");
    // The user saves the file after the scan, before the download.
    SyncEngine engine(f.config, *f.db, f.drive, [&](const std::string& s) {
        // This status is sent after the local files are listed and before Drive is read, so the
        // save falls between the scan and the download.
        if (s == "Lendo arquivos remotos…") f.write("a.txt", "saved by the user meanwhile");
    });
    SyncResult r = engine.sync_once();
    // The pass planned the download from the scan, so it must look at the file again before
    // replacing it.
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(f.read("a.txt"), "saved by the user meanwhile");
    // The next pass sees both edits and keeps both.
    SyncResult next = f.pass();
    // Both sides now differ from the record. Drive's version takes the name, and the local one is
    // kept beside it under a conflict name.
    EXPECT_EQ(next.conflicts, 1);
    EXPECT_EQ(f.local_tree(), (Tree{{"a.txt", "edited on Drive"},
                                    {"a (conflito local STAMP).txt", "saved by the user meanwhile"}}));
}

// Renamed on Drive and saved here after the scan: the rename waits for the
// next pass, and so does the new name, which must not come down beside the
// save (deletes off) or leave a conflict on every pass (deletes on).
TEST(Safeguards, ASaveDuringThePassHoldsADriveRenameForTheNextPass) {
    for (bool propagate : {false, true}) {
        SCOPED_TRACE(propagate ? "deletes propagated" : "deletes kept");
        SyncFixture f;
        f.config.propagate_deletes = propagate;
        f.write("x.txt", "first");
        f.pass();
        f.drive_rename("x.txt", "y.txt");
        SyncEngine engine(f.config, *f.db, f.drive, [&](const std::string& s) {
            if (s == "Lendo arquivos remotos…") f.write("x.txt", "saved during the pass");
        });
        SyncResult r = engine.sync_once();
        // Nothing at all may happen: no rename of a file that has just changed, and no download of
        // y.txt as if it were new.
        EXPECT_EQ(r.total_changes(), 0) << r.to_json().dump();
        EXPECT_EQ(f.local_tree(), (Tree{{"x.txt", "saved during the pass"}}));
        r = f.pass();
        // Now the scan knows the saved content. The file is renamed to y.txt, and its content then
        // goes up as an update of the same item.
        EXPECT_EQ(r.renamed, 1);
        EXPECT_EQ(r.updated, 1);
        EXPECT_EQ(f.local_tree(), (Tree{{"y.txt", "saved during the pass"}}));
        EXPECT_EQ(f.drive_tree(), f.local_tree());
        EXPECT_EQ(f.pass().total_changes(), 0);
    }
}

// Three files move along a chain on Drive and the last goes into a folder
// that cannot be read here, so it stays: the two before it wait for it,
// under no marker name on either side, and all settle once it is readable.
TEST(Safeguards, DriveRenamesThatWaitForAnUnreadableFolderWaitUnderNoOtherName) {
    for (bool propagate : {false, true}) {
        SCOPED_TRACE(propagate ? "deletes propagated" : "deletes kept");
        SyncFixture f;
        f.config.propagate_deletes = propagate;
        f.write("v", "v");
        f.write("w", "w");
        f.write("X", "X");
        f.write("U/u.txt", "u");
        ASSERT_EQ(f.pass().errors, 0);
        // The ids are taken first because the names change hands below: "w" and "X" each belong to
        // another item afterwards.
        const std::string v = f.drive_id("v"), w = f.drive_id("w");
        // Done from the end of the chain, so each name is free before the next item takes it: X
        // goes into U, w becomes X, v becomes w.
        f.drive.set_parent(f.drive_id("X"), f.drive_id("U"));
        f.drive.set_name(w, "X");
        f.drive.set_name(v, "w");
        fs::permissions(f.root / "U", fs::perms::none);
        // Two passes in the same state, since a rename left half done by the first would show as a
        // transfer or a stray name in the second.
        for (int i = 0; i < 2; ++i) {
            SyncResult r;
            {
                WithoutDacOverride drop;
                r = f.pass();
            }
            EXPECT_EQ(r.uploaded + r.downloaded + r.deleted + r.updated, 0) << r.to_json().dump();
            // Looks for the marker that a temporary name would carry. While the chain waits, no
            // such name may be visible on Drive.
            for (const auto& [p, _] : f.drive_tree()) EXPECT_EQ(p.find("(pelk-"), std::string::npos) << p;
        }
        fs::permissions(f.root / "U", fs::perms::owner_all);
        f.pass();
        // Each file holds its first name as content, so the map shows where each one went: "v" is
        // now in w, "w" in X, and "X" in U/X.
        const Tree after = {{"w", "v"}, {"X", "w"}, {"U", FOLDER}, {"U/X", "X"}, {"U/u.txt", "u"}};
        EXPECT_EQ(f.local_tree(), after);
        EXPECT_EQ(f.drive_tree(), after);
        EXPECT_EQ(f.pass().total_changes(), 0);
    }
}

// Two engines on one root in two threads. The automatic pass is held while it reads Drive, so the
// manual one is certain to start in the middle of it.
TEST(Safeguards, OnePassPerRootInTheProcess) {
    SyncFixture f;
    f.write("a.txt", "A");
    // Guards the flags, `order` and `manual_status`, which the test and both threads use.
    std::mutex m;
    std::condition_variable cv;
    bool automatic_inside = false, release = false;
    std::vector<std::string> order;
    f.drive.on_call = [&](const std::string& op) {
        if (op != "snapshot") return;
        std::unique_lock lock(m);
        // The first reader is the automatic pass, because the manual thread starts only after this
        // flag is set. A second reader before "automatic done" would show in the order.
        if (!automatic_inside) {
            automatic_inside = true;
            order.push_back("automatic reads Drive");
            cv.notify_all();
            // Holds the pass open. The wait gives the mutex up in the meantime, so the manual
            // thread can record its statuses, and the time limit keeps a failure from hanging the
            // test.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        } else {
            order.push_back("manual reads Drive");
        }
    };
    std::vector<std::string> manual_status;
    std::thread automatic([&] {
        SyncEngine engine(
            f.config, *f.db, f.drive,
            [&](const std::string& s) {
                // The closing status marks the end of the automatic pass. The other messages are
                // let through unrecorded.
                if (s.rfind("Concluído", 0) != 0) return;
                std::lock_guard lock(m);
                order.push_back("automatic done");
            },
            nullptr, PassOrigin::AUTOMATIC);
        engine.sync_once();
    });
    {
        std::unique_lock lock(m);
        // The manual pass must not be started until the automatic one is known to be inside, or
        // the two might begin in the other order.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return automatic_inside; }));
    }
    std::atomic<bool> waiting{false};
    std::thread manual([&] {
        SyncEngine engine(f.config, *f.db, f.drive, [&](const std::string& s) {
            // This message shows that the manual pass found the root taken and is waiting. Unlike
            // a second call on the same engine, it is not refused.
            if (s == "Aguardando a sincronização automática terminar…") waiting = true;
            std::lock_guard lock(m);
            manual_status.push_back(s);
        });
        engine.sync_once();
    });
    // Polls for up to 3000 times 10 ms, which is 30 seconds, and stops as soon as the message
    // arrives.
    for (int i = 0; i < 3000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waiting.load());
    {
        std::lock_guard lock(m);
        // Released only after the manual pass has been seen waiting, so the order below does not
        // depend on thread timing.
        release = true;
        cv.notify_all();
    }
    automatic.join();
    manual.join();
    // The manual pass reads Drive only after the automatic one is done, so it sees the finished
    // upload and has no reason to send a.txt again.
    EXPECT_EQ(order, (std::vector<std::string>{"automatic reads Drive", "automatic done", "manual reads Drive"}));
    EXPECT_EQ(f.drive_tree(), (Tree{{"a.txt", "A"}}));  // uploaded once, not twice
}

}  // namespace
}  // namespace pelk::testing
