// Names that a file system takes for one: the same name in NFC on one side
// and NFD on the other, and, where the local file system folds letter case
// (forced here on Linux), names that differ only in case. From a start, one
// change, passes until the trees settle; then one more pass changes nothing,
// no path is frozen in a conflict, no file is duplicated, and in folding
// mode no folder holds two names that differ only in case.
#include <gtest/gtest.h>

#include <regex>

#include "sync/ignore_matcher.h"
#include "sync/name_forms.h"
#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string NFC = "caf\xc3\xa9.txt";   // é composed
const std::string NFD = "cafe\xcc\x81.txt";  // e + combining acute

struct NameCase {
    const char* name;
    bool folds;
    std::function<void(SyncFixture&)> start;   // before the first pass
    std::function<void(SyncFixture&)> change;  // after it
    Tree local;
    Tree drive;
    int changes_of_first_pass_after = -1;  // checked when not -1
};

// Collision markers carry the Drive ID; compared as "(pelk-ID)".
Tree without_ids(const Tree& t) {
    static const std::regex marker(R"(\(pelk-[A-Za-z0-9_-]+\))");
    Tree out;
    for (const auto& [p, c] : t) out[std::regex_replace(p, marker, "(pelk-ID)")] = c;
    return out;
}

std::vector<NameCase> cases() {
    auto none = [](SyncFixture&) {};
    return {
        {"drive_case_twins_land_as_two_files", true,
         [](SyncFixture& f) {
             f.drive_put("A.txt", "upper");
             f.drive_put("a.txt", "lower");
         },
         none, {{"A.txt", "upper"}, {"a (pelk-ID).txt", "lower"}}, {{"A.txt", "upper"}, {"a.txt", "lower"}}},
        {"drive_case_twins_land_under_their_own_names", false,
         [](SyncFixture& f) {
             f.drive_put("A.txt", "upper");
             f.drive_put("a.txt", "lower");
         },
         none, {{"A.txt", "upper"}, {"a.txt", "lower"}}, {{"A.txt", "upper"}, {"a.txt", "lower"}}},
        {"drive_folder_case_twins_keep_their_content_apart", true,
         [](SyncFixture& f) {
             f.drive_mkdir("X");
             f.drive_put("X/1.txt", "one");
             f.drive_mkdir("x");
             f.drive_put("x/2.txt", "two");
         },
         none, {{"X", FOLDER}, {"X/1.txt", "one"}, {"x (pelk-ID)", FOLDER}, {"x (pelk-ID)/2.txt", "two"}},
         {{"X", FOLDER}, {"X/1.txt", "one"}, {"x", FOLDER}, {"x/2.txt", "two"}}},
        {"new_drive_item_in_other_case_beside_a_synced_file", true, [](SyncFixture& f) { f.write("a.txt", "mine"); },
         [](SyncFixture& f) { f.drive_put("A.txt", "theirs"); },
         {{"a.txt", "mine"}, {"A (pelk-ID).txt", "theirs"}}, {{"a.txt", "mine"}, {"A.txt", "theirs"}}},
        {"case_only_rename_on_drive_is_a_rename_on_disk_folding", true,
         [](SyncFixture& f) { f.write("a.txt", "A"); }, [](SyncFixture& f) { f.drive_rename("a.txt", "A.txt"); },
         {{"A.txt", "A"}}, {{"A.txt", "A"}}, 1},
        {"case_only_rename_on_drive_is_a_rename_on_disk", false, [](SyncFixture& f) { f.write("a.txt", "A"); },
         [](SyncFixture& f) { f.drive_rename("a.txt", "A.txt"); }, {{"A.txt", "A"}}, {{"A.txt", "A"}}, 1},
        {"case_only_rename_of_a_folder_on_drive_folding", true, [](SyncFixture& f) { f.write("x/1.txt", "one"); },
         [](SyncFixture& f) { f.drive_rename("x", "X"); }, {{"X", FOLDER}, {"X/1.txt", "one"}},
         {{"X", FOLDER}, {"X/1.txt", "one"}}, 1},
        {"first_sync_same_name_in_other_case_is_one_item", true,
         [](SyncFixture& f) {
             f.write("a.txt", "same");
             f.drive_put("A.txt", "same");
         },
         none, {{"A.txt", "same"}}, {{"A.txt", "same"}}},
        {"first_sync_nfd_on_drive_nfc_here_is_one_item", false,
         [](SyncFixture& f) {
             f.write(NFC, "same");
             f.drive_put(NFD, "same");
         },
         none, {{NFC, "same"}}, {{NFD, "same"}}},
        {"first_sync_nfd_on_drive_nfc_here_is_one_item_folding", true,
         [](SyncFixture& f) {
             f.write(NFC, "same");
             f.drive_put(NFD, "same");
         },
         none, {{NFC, "same"}}, {{NFD, "same"}}},
        {"drive_name_turned_nfd_keeps_the_local_name", false, [](SyncFixture& f) { f.write(NFC, "c"); },
         [](SyncFixture& f) { f.drive_rename(NFC, NFD); }, {{NFC, "c"}}, {{NFD, "c"}}, 0},
        {"drive_name_turned_nfd_keeps_the_local_name_folding", true, [](SyncFixture& f) { f.write(NFC, "c"); },
         [](SyncFixture& f) { f.drive_rename(NFC, NFD); }, {{NFC, "c"}}, {{NFD, "c"}}, 0},
    };
}

class NameForms : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameForms, SettleWithoutConflictsOrDuplicates) {
    const NameCase& c = GetParam();
    SyncFixture f;
    f.case_folding = c.folds;
    c.start(f);
    f.pass();
    c.change(f);
    SyncResult first = f.pass();
    if (c.changes_of_first_pass_after >= 0) {
        EXPECT_EQ(first.total_changes(), c.changes_of_first_pass_after);
    }
    EXPECT_EQ(first.conflicts, 0);
    f.pass();
    EXPECT_EQ(without_ids(f.local_tree()), c.local);
    EXPECT_EQ(without_ids(f.drive_tree()), c.drive);
    SyncResult last = f.pass();
    EXPECT_EQ(last.total_changes(), 0) << last.to_json().dump();
    EXPECT_EQ(last.errors, 0);
    if (c.folds) {
        std::map<std::u32string, std::string> seen;
        for (const auto& [p, _] : f.local_tree()) {
            auto [it, fresh] = seen.emplace(fold_case(p), p);
            EXPECT_TRUE(fresh) << p << " and " << it->second << " differ only in letter case";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NameForms, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NameKeys, SameNameUpToFormAndFoldedCase) {
    struct Row {
        std::string a, b;
        bool same_plain, same_folded;
    };
    const std::vector<Row> rows = {
        {NFC, NFD, true, true},
        {"A.txt", "a.txt", false, true},
        {"CAF\xc3\x89.txt", NFD, false, true},  // É composed against e + acute
        {"a.txt", "a.txt ", false, false},
        {"\xff\xfe", "\xff\xfe", true, true},  // not UTF-8: compared as bytes
    };
    for (const auto& r : rows) {
        EXPECT_EQ(same_name_key(r.a, false) == same_name_key(r.b, false), r.same_plain) << r.a << " / " << r.b;
        EXPECT_EQ(same_name_key(r.a, true) == same_name_key(r.b, true), r.same_folded) << r.a << " / " << r.b;
    }
    EXPECT_EQ(nfc_form(NFD), NFC);
}

// The file systems the tests run on keep letter case apart; the probe must
// say so, and leave nothing behind.
TEST(NameKeys, ProbeOfACaseKeepingFileSystem) {
    TestHome home;
    const fs::path root = home.path("root");
    fs::create_directories(root);
    EXPECT_FALSE(local_folds_case(root));
    EXPECT_TRUE(fs::is_empty(root / ".pelkdrive"));
}

}  // namespace
}  // namespace pelk::testing
