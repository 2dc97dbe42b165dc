// A folder renamed or moved on the computer: from a synchronised tree, the
// user moves a folder (and sometimes does more on either side), one pass
// runs, and the outcome is compared: both trees, which Drive items kept their
// IDs, and how many transfers the pass made. A move is carried as a move:
// the Drive folder and the files in it keep their IDs (and so their sharing,
// revisions and comments) and no byte is sent again. Where the evidence is
// not there, the new folder is uploaded as before.
#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

// Synchronised before each scenario.
const Tree START = {{"A", FOLDER},          {"A/x.txt", "X"}, {"A/sub", FOLDER}, {"A/sub/y.txt", "Y"},
                    {"P", FOLDER},          {"E", FOLDER},    {"other.txt", "O"}};

struct FolderMove {
    const char* name;
    std::function<void(SyncFixture&)> change;
    Tree after;  // both sides
    // Drive item at the old path before -> path where the same item must be after.
    std::map<std::string, std::string> kept;
    int transfers;  // uploads and downloads (the emulator's resumable uploads take two requests each)
    // Paths whose Drive items before the change must be in Drive's trash after.
    std::set<std::string> trashed = {};
};

Tree moved(const std::string& from, const std::string& to, Tree t = START) {
    Tree out;
    for (const auto& [p, c] : t) {
        if (p == from || p.rfind(from + "/", 0) == 0) out[to + p.substr(from.size())] = c;
        else out[p] = c;
    }
    return out;
}

std::map<std::string, std::string> kept_below(const std::string& from, const std::string& to) {
    std::map<std::string, std::string> out;
    for (const auto& [p, c] : START)
        if (p == from || p.rfind(from + "/", 0) == 0) out[p] = to + p.substr(from.size());
    return out;
}

std::vector<FolderMove> folder_moves() {
    return {
        {"renamed_in_place", [](SyncFixture& f) { f.rename("A", "B"); }, moved("A", "B"), kept_below("A", "B"), 0},
        {"moved_into_another_folder", [](SyncFixture& f) { f.rename("A", "P/A"); }, moved("A", "P/A"),
         kept_below("A", "P/A"), 0},
        {"moved_and_renamed_into_a_new_folder",
         [](SyncFixture& f) {
             f.mkdir("N");
             f.rename("A", "N/B");
         },
         [] {
             Tree t = moved("A", "N/B");
             t["N"] = FOLDER;
             return t;
         }(),
         kept_below("A", "N/B"), 0},
        {"renamed_in_letter_case_only_where_case_folds",
         [](SyncFixture& f) {
             f.case_folding = true;
             f.rename("A", "a");
         },
         moved("A", "a"), kept_below("A", "a"), 0},
        {"empty_folder_renamed", [](SyncFixture& f) { f.rename("E", "F"); }, moved("E", "F"), kept_below("E", "F"), 0},
        {"renamed_while_a_file_inside_is_edited",
         [](SyncFixture& f) {
             f.rename("A", "B");
             f.write("B/x.txt", "X edited");
         },
         [] {
             Tree t = moved("A", "B");
             t["B/x.txt"] = "X edited";
             return t;
         }(),
         kept_below("A", "B"), 1},
        {"renamed_on_both_sides_differently_keeps_the_local_name",
         [](SyncFixture& f) {
             f.rename("A", "B");
             f.drive_rename("A", "C");
         },
         moved("A", "B"), kept_below("A", "B"), 0},
        {"moved_while_drive_renames_a_file_inside",
         [](SyncFixture& f) {
             f.rename("A", "P/A");
             f.drive_rename("A/x.txt", "z.txt");
         },
         [] {
             Tree t = moved("A", "P/A");
             t.erase("P/A/x.txt");
             t["P/A/z.txt"] = "X";
             return t;
         }(),
         [] {
             auto k = kept_below("A", "P/A");
             k["A/x.txt"] = "P/A/z.txt";
             return k;
         }(),
         0},
        {"subfolder_moved_out_then_folder_renamed",
         [](SyncFixture& f) {
             f.rename("A/sub", "sub");
             f.rename("A", "B");
         },
         moved("A", "B", moved("A/sub", "sub")),
         [] {
             auto k = kept_below("A", "B");
             k["A/sub"] = "sub";
             k["A/sub/y.txt"] = "sub/y.txt";
             return k;
         }(),
         0},
        {"folder_moved_into_one_folder_and_its_subfolder_into_another",
         [](SyncFixture& f) {
             f.rename("A/sub", "P/sub");
             f.rename("A", "E/A");
         },
         moved("A", "E/A", moved("A/sub", "P/sub")),
         [] {
             auto k = kept_below("A", "E/A");
             k["A/sub"] = "P/sub";
             k["A/sub/y.txt"] = "P/sub/y.txt";
             return k;
         }(),
         0},
        {"renamed_locally_while_drive_trashed_it_is_uploaded_again",
         [](SyncFixture& f) {
             f.rename("A", "B");
             f.drive_trash("A");
         },
         moved("A", "B"), {}, 2, {"A"}},
        {"replaced_by_another_folder_is_no_move",
         [](SyncFixture& f) {
             f.remove("A");
             f.write("B/z.txt", "Z");
         },
         [] {
             Tree t = START;
             for (const auto& p : {"A", "A/x.txt", "A/sub", "A/sub/y.txt"}) t.erase(p);
             t["B"] = FOLDER;
             t["B/z.txt"] = "Z";
             return t;
         }(),
         {}, 1, {"A"}},
    };
}

using Param = std::tuple<Backend, FolderMove>;

class LocalFolderMove : public ::testing::TestWithParam<Param> {};

TEST_P(LocalFolderMove, IsCarriedAsAMoveOnDrive) {
    const auto& [backend, c] = GetParam();
    SyncFixture f(backend);
    f.config.propagate_deletes = true;  // the old path is otherwise sent to the Drive trash
    for (const auto& [p, content] : START) {
        if (content == FOLDER) f.mkdir(p);
        else f.write(p, content);
    }
    f.pass();
    ASSERT_EQ(f.drive_tree(), START);
    std::map<std::string, std::string> ids;
    for (const auto& [p, _] : START) ids[p] = f.drive_id(p);

    c.change(f);
    const int before = f.side->transfers();
    f.pass();
    if (backend == Backend::FAKE) {
        EXPECT_EQ(f.side->transfers() - before, c.transfers);
    } else {
        EXPECT_EQ(f.side->transfers() == before, c.transfers == 0);
    }
    EXPECT_EQ(f.local_tree(), c.after);
    EXPECT_EQ(f.drive_tree(), c.after);
    for (const auto& [from, to] : c.kept) EXPECT_EQ(f.drive_id(to), ids.at(from)) << from << " → " << to;
    for (const auto& p : c.trashed) EXPECT_TRUE(f.side->is_trashed(ids.at(p))) << p;
    f.expect_records_consistent();
    EXPECT_EQ(f.pass().total_changes(), 0);
}

std::vector<Param> params() {
    std::vector<Param> out;
    for (const auto& c : folder_moves()) {
        out.emplace_back(Backend::FAKE, c);
#ifdef PELK_HAVE_EMULATOR
        out.emplace_back(Backend::EMULATOR, c);
#endif
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalFolderMove, ::testing::ValuesIn(params()), [](const auto& info) {
    return std::string(std::get<1>(info.param).name) + "_" + to_string(std::get<0>(info.param));
});

// Records written before the identity was kept have none: the first pass
// fills it in, and from then on a move is recognised.
TEST(LocalFolderMoveRecords, RecordsWithoutIdentityAreFilledInByTheNextPass) {
    SyncFixture f;
    f.write("A/x.txt", "X");
    f.pass();
    for (auto [p, rec] : f.db->list_records()) {
        rec.local_identity.reset();
        f.db->upsert_record(rec);
    }
    EXPECT_EQ(f.pass().total_changes(), 0);
    EXPECT_TRUE(f.db->get_record("A")->local_identity.has_value());
    const std::string id = f.drive_id("A");
    f.rename("A", "B");
    SyncResult r = f.pass();
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(f.drive_id("B"), id);
}

}  // namespace
}  // namespace pelk::testing
