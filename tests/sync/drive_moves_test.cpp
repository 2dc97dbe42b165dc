// Several renames and moves made on Drive between two passes, some of them
// inside or onto each other: one pass carries all of them to the disk as
// renames (no byte sent or fetched again, nothing left twice), and the next
// pass finds nothing to do.
#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

// State of both sides before each case. Keys are relative paths and values are file contents, with
// FOLDER marking a folder. Each file holds a different letter, so content alone tells which file
// ended up at a path.
const Tree START = {{"A", FOLDER},       {"A/a.txt", "a"}, {"A/G", FOLDER}, {"A/G/g.txt", "g"},
                    {"B", FOLDER},       {"B/b.txt", "b"}, {"x.txt", "x"},  {"y.txt", "y"},
                    {"z.txt", "z"}};

struct DriveMoves {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases' names.
    const char* name;
    // Runs after a first pass has settled START, and touches the Drive side only. Paths given to
    // drive_id are looked up in Drive's tree as it stands at that moment, so the order of the
    // calls in each case matters.
    std::function<void(SyncFixture&)> change;
    Tree after;  // both sides
};

std::vector<DriveMoves> cases() {
    return {
        {"folder_renamed_and_subfolder_moved_out",
         [](SyncFixture& f) {
             // Taken before the rename, after which this folder's path on Drive is A2/G.
             const std::string g = f.drive_id("A/G");
             f.drive_rename("A", "A2");
             f.side->set_parent(g, f.drive_root);
         },
         {{"A2", FOLDER}, {"A2/a.txt", "a"}, {"G", FOLDER}, {"G/g.txt", "g"}, {"B", FOLDER}, {"B/b.txt", "b"},
          {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"folder_renamed_and_file_inside_renamed",
         [](SyncFixture& f) {
             // The file goes first, while its path still begins with A.
             f.drive_rename("A/a.txt", "c.txt");
             f.drive_rename("A", "A2");
         },
         {{"A2", FOLDER}, {"A2/c.txt", "a"}, {"A2/G", FOLDER}, {"A2/G/g.txt", "g"}, {"B", FOLDER},
          {"B/b.txt", "b"}, {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"folder_moved_and_file_inside_moved_to_another_folder",
         [](SyncFixture& f) {
             // Taken before G moves, since the file's path is then B/G/g.txt.
             const std::string g = f.drive_id("A/G/g.txt");
             f.side->set_parent(f.drive_id("A/G"), f.drive_id("B"));
             f.side->set_parent(g, f.drive_id("A"));
         },
         {{"A", FOLDER}, {"A/a.txt", "a"}, {"A/g.txt", "g"}, {"B", FOLDER}, {"B/b.txt", "b"}, {"B/G", FOLDER},
          {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"two_folders_swap_names",
         [](SyncFixture& f) {
             // After the next line two Drive folders are named A for a moment and the path no
             // longer tells them apart, so the second rename goes by ID.
             const std::string a = f.drive_id("A");
             f.drive_rename("B", "A");
             f.side->set_name(a, "B");
         },
         {{"B", FOLDER}, {"B/a.txt", "a"}, {"B/G", FOLDER}, {"B/G/g.txt", "g"}, {"A", FOLDER}, {"A/b.txt", "b"},
          {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"three_files_rotate_names",
         [](SyncFixture& f) {
             // The names form a closed ring: z takes x's, y takes z's and x takes y's. Every
             // target is occupied on disk, so no order of plain renames works without a temporary
             // name. In the end x.txt holds "z", y.txt "x" and z.txt "y".
             const std::string x = f.drive_id("x.txt"), y = f.drive_id("y.txt");
             f.drive_rename("z.txt", "x.txt");
             f.side->set_name(y, "z.txt");
             f.side->set_name(x, "y.txt");
         },
         {{"A", FOLDER}, {"A/a.txt", "a"}, {"A/G", FOLDER}, {"A/G/g.txt", "g"}, {"B", FOLDER}, {"B/b.txt", "b"},
          {"x.txt", "z"}, {"y.txt", "x"}, {"z.txt", "y"}}},
        {"folder_moved_and_a_file_moved_into_it_onto_a_name_renamed_away",
         [](SyncFixture& f) {
             const std::string x = f.drive_id("x.txt");
             f.drive_rename("A/a.txt", "c.txt");
             f.side->set_parent(f.drive_id("A"), f.drive_id("B"));
             // A already sits inside B here, so it is looked up at its new path. The name a.txt in
             // it is free because the old a.txt became c.txt above.
             f.side->set_parent(x, f.drive_id("B/A"));
             f.side->set_name(x, "a.txt");
         },
         {{"B", FOLDER}, {"B/b.txt", "b"}, {"B/A", FOLDER}, {"B/A/a.txt", "x"}, {"B/A/c.txt", "a"},
          {"B/A/G", FOLDER}, {"B/A/G/g.txt", "g"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        // The file comes first (shallower), into a folder whose own rename
        // has not reached the disk yet.
        {"file_moved_into_a_folder_moved_up_and_renamed",
         [](SyncFixture& f) {
             const std::string g = f.drive_id("A/G");
             f.side->set_parent(g, f.drive_root);
             f.side->set_name(g, "H");
             f.side->set_parent(f.drive_id("x.txt"), g);
         },
         {{"A", FOLDER}, {"A/a.txt", "a"}, {"H", FOLDER}, {"H/g.txt", "g"}, {"H/x.txt", "x"}, {"B", FOLDER},
          {"B/b.txt", "b"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"two_folders_swap_names_and_a_file_moves_into_one",
         [](SyncFixture& f) {
             const std::string a = f.drive_id("A");
             f.drive_rename("B", "A");
             f.side->set_name(a, "B");
             // The ID still means the folder that started as A, now named B, so the file ends at
             // B/x.txt.
             f.side->set_parent(f.drive_id("x.txt"), a);
         },
         {{"B", FOLDER}, {"B/a.txt", "a"}, {"B/G", FOLDER}, {"B/G/g.txt", "g"}, {"B/x.txt", "x"}, {"A", FOLDER},
          {"A/b.txt", "b"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        // The file must leave before the folder can take its name, and it
        // goes into that very folder.
        {"folder_takes_the_name_of_a_file_moved_into_it",
         [](SyncFixture& f) {
             const std::string a = f.drive_id("A");
             // x.txt is looked up before the folder takes that name at the root.
             f.side->set_parent(f.drive_id("x.txt"), a);
             f.side->set_name(a, "x.txt");
         },
         {{"x.txt", FOLDER}, {"x.txt/a.txt", "a"}, {"x.txt/G", FOLDER}, {"x.txt/G/g.txt", "g"}, {"x.txt/x.txt", "x"},
          {"B", FOLDER}, {"B/b.txt", "b"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        // Each name is taken by the other file under another spelling.
        {"two_files_swap_names_in_another_case_where_case_folds",
         [](SyncFixture& f) {
             f.case_folding = true;
             const std::string x = f.drive_id("x.txt");
             f.drive_rename("y.txt", "X.txt");
             f.side->set_name(x, "Y.txt");
         },
         {{"A", FOLDER}, {"A/a.txt", "a"}, {"A/G", FOLDER}, {"A/G/g.txt", "g"}, {"B", FOLDER}, {"B/b.txt", "b"},
          {"X.txt", "y"}, {"Y.txt", "x"}, {"z.txt", "z"}}},
        // The file keeps its path on Drive, but the folder there is the other one.
        {"two_folders_swap_names_and_trade_a_file",
         [](SyncFixture& f) {
             const std::string a = f.drive_id("A"), b = f.drive_id("B");
             f.side->set_parent(f.drive_id("A/a.txt"), b);
             f.side->set_name(b, "A");
             f.side->set_name(a, "B");
         },
         {{"A", FOLDER}, {"A/b.txt", "b"}, {"A/a.txt", "a"}, {"B", FOLDER}, {"B/G", FOLDER}, {"B/G/g.txt", "g"},
          {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        // A folder moves into its own subfolder, which Drive moved out first.
        {"folder_moves_into_its_subfolder_moved_out",
         [](SyncFixture& f) {
             const std::string a = f.drive_id("A"), g = f.drive_id("A/G");
             // G has to leave A first, or the next line would put A inside its own descendant.
             f.side->set_parent(g, f.drive_id("B"));
             f.side->set_parent(a, g);
         },
         {{"B", FOLDER}, {"B/b.txt", "b"}, {"B/G", FOLDER}, {"B/G/g.txt", "g"}, {"B/G/A", FOLDER},
          {"B/G/A/a.txt", "a"}, {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
        {"folder_swaps_name_with_a_file_inside_the_other",
         [](SyncFixture& f) {
             // Taken first, because once A is renamed below, B/b.txt names both the folder and
             // this file until the last line.
             const std::string b = f.drive_id("B/b.txt");
             f.side->set_parent(f.drive_id("A"), f.drive_id("B"));
             f.side->set_name(f.drive_id("B/A"), "b.txt");
             f.side->set_name(b, "A");
         },
         {{"B", FOLDER}, {"B/A", "b"}, {"B/b.txt", FOLDER}, {"B/b.txt/a.txt", "a"}, {"B/b.txt/G", FOLDER},
          {"B/b.txt/G/g.txt", "g"}, {"x.txt", "x"}, {"y.txt", "y"}, {"z.txt", "z"}}},
    };
}

using Param = std::tuple<Backend, DriveMoves>;
class DriveMovesInOnePass : public ::testing::TestWithParam<Param> {};

TEST_P(DriveMovesInOnePass, ReachTheDiskAsRenames) {
    const auto& [backend, c] = GetParam();
    SyncFixture f(backend);
    // With deletions carried over, a move mistaken for a deletion would show in the counts or the
    // trees.
    f.config.propagate_deletes = true;
    // The map is sorted, so a folder such as A comes before A/a.txt and exists when its contents
    // are written.
    for (const auto& [p, content] : START)
        if (content == FOLDER) f.mkdir(p);
        else f.write(p, content);
    ASSERT_EQ(f.pass().errors, 0);
    ASSERT_EQ(f.drive_tree(), START);
    std::map<std::string, std::string> ids;  // Drive ID -> content, which must stay together
    // The IDs can be read only now, after the first pass has put the items on Drive.
    for (const auto& [p, content] : START) ids[f.drive_id(p)] = content;

    c.change(f);
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.conflicts, 0);
    // Renames are left out of this sum, so zero together with the expected trees means the items
    // were moved and not transferred again.
    EXPECT_EQ(r.uploaded + r.downloaded + r.updated + r.deleted, 0) << r.to_json().dump();
    EXPECT_EQ(f.local_tree(), c.after);
    EXPECT_EQ(f.drive_tree(), c.after);
    // An item created anew has an ID missing from the map, which yields an empty string and fails.
    // After the rotation, x.txt must carry the ID that began as z.txt, whose content is "z".
    for (const auto& [p, content] : c.after) EXPECT_EQ(ids[f.drive_id(p)], content) << p;
    f.expect_records_consistent();
    // One record per item, folders included: a record left at an old path would make the count too
    // high.
    EXPECT_EQ(f.record_paths().size(), c.after.size());

    SyncResult again = f.pass();
    EXPECT_EQ(again.total_changes(), 0) << again.to_json().dump();
    EXPECT_EQ(f.local_tree(), c.after);
}

std::vector<Param> params() {
    std::vector<Param> out;
    for (const auto& c : cases()) {
        // Every case runs against the fake Drive, and also against the emulator where that is
        // built in.
        out.emplace_back(Backend::FAKE, c);
#ifdef PELK_HAVE_EMULATOR
        out.emplace_back(Backend::EMULATOR, c);
#endif
    }
    return out;
}

// The backend's name at the end keeps the two runs of one case apart.
INSTANTIATE_TEST_SUITE_P(Cases, DriveMovesInOnePass, ::testing::ValuesIn(params()), [](const auto& info) {
    return std::string(std::get<1>(info.param).name) + "_" + to_string(std::get<0>(info.param));
});

}  // namespace
}  // namespace pelk::testing
