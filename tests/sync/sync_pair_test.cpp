// The records describe one pair of folders. Scenarios where the configured
// pair is no longer that pair (a re-pointed local root, a swapped disk, a new
// target in the settings, a Drive folder gone) must change nothing on either
// side until the user confirms; a renamed Drive folder stays the same pair.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "sync/sync_pair.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
using pelk::PairMismatch;
using pelk::SyncEngine;
using pelk::SyncPairChanged;
using pelk::testing::Backend;
using pelk::testing::FOLDER;
using pelk::testing::SyncFixture;
using Tree = std::map<std::string, std::string>;

namespace {

// Two synced sides with deletions propagated, so that a misread pair would
// show as deletions at once.
void synced(SyncFixture& f) {
    f.config.propagate_deletes = true;
    f.write("a.txt", "local a");
    f.write("docs/b.txt", "local b");
    f.drive_put("drive.txt", "from drive");
    f.pass();
    ASSERT_EQ(f.local_tree(), (Tree{{"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"},
                                    {"drive.txt", "from drive"}}));
    ASSERT_EQ(f.drive_tree(), f.local_tree());
}

const Tree SYNCED{{"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"}, {"drive.txt", "from drive"}};

pelk::SyncResult accepting_pass(SyncFixture& f) {
    SyncEngine engine(f.config, *f.db, f.side->gateway());
    engine.accept_new_pair();
    return engine.sync_once();
}

struct PairCase {
    const char* name;
    std::function<void(SyncFixture&)> change;
    std::optional<PairMismatch> stops;  // none: still the same pair, the pass goes on
    // After the change (and, when it stops, after the confirmation and one
    // more pass): the configured local folder and the original Drive folder.
    Tree local_after;
    Tree drive_after;
};

std::string other_folder(SyncFixture& f) { return (f.home.path("home/Outra")).string(); }

std::vector<PairCase> cases() {
    return {
        {"LocalRootRepointedToAnotherFolder",
         [](SyncFixture& f) {
             f.config.local_root = other_folder(f);
             pelk::testing::write_file(fs::path(other_folder(f)) / "x.txt", "outra pasta");
         },
         PairMismatch::LOCAL_ROOT,
         {{"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"}, {"drive.txt", "from drive"},
          {"x.txt", "outra pasta"}},
         {{"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"}, {"drive.txt", "from drive"},
          {"x.txt", "outra pasta"}}},
        {"DriveFolderRenamedStaysTheSamePair",
         [](SyncFixture& f) { f.side->set_name(f.drive_root, "Renomeada"); }, std::nullopt, SYNCED, SYNCED},
        {"DriveFolderRenamedAndTheSettingsFollow",
         [](SyncFixture& f) {
             f.side->set_name(f.drive_root, "Renomeada");
             f.config.remote_folder_name = "Renomeada";
         },
         std::nullopt, SYNCED, SYNCED},
        {"TargetChangedInTheSettings", [](SyncFixture& f) { f.config.remote_folder_name = "Outra"; },
         PairMismatch::DRIVE_TARGET, SYNCED, SYNCED},
        {"DriveFolderTrashedAndAnotherOfItsName",
         [](SyncFixture& f) {
             f.side->set_trashed(f.drive_root, true);
             f.side->add_folder("PelkDrive", "root");
         },
         PairMismatch::DRIVE_FOLDER, SYNCED, SYNCED},
        {"RootSwappedForAnEmptyDisk",
         [](SyncFixture& f) {
             fs::remove_all(f.root);
             fs::create_directories(f.root / "lost+found");
         },
         PairMismatch::ROOT_MARKER,
         {{"lost+found", FOLDER}, {"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"},
          {"drive.txt", "from drive"}},
         {{"lost+found", FOLDER}, {"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"},
          {"drive.txt", "from drive"}}},
        {"RootSwappedForAFolderWithOneNewFile",
         [](SyncFixture& f) {
             fs::remove_all(f.root);
             f.write("novo.txt", "novo");
         },
         PairMismatch::ROOT_MARKER,
         {{"novo.txt", "novo"}, {"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"},
          {"drive.txt", "from drive"}},
         {{"novo.txt", "novo"}, {"a.txt", "local a"}, {"docs", FOLDER}, {"docs/b.txt", "local b"},
          {"drive.txt", "from drive"}}},
    };
}

class PairScenario : public ::testing::TestWithParam<std::tuple<Backend, PairCase>> {};

TEST_P(PairScenario, NothingIsDeletedUntilTheUserConfirms) {
    const auto& [backend, sc] = GetParam();
    SyncFixture f(backend);
    synced(f);
    sc.change(f);
    auto configured_local = [&] { return pelk::testing::normalise(pelk::testing::read_tree(f.config.local_root)); };
    const Tree local_before = configured_local();
    const Tree drive_before = f.drive_tree();
    const bool new_drive_folder = sc.stops == PairMismatch::DRIVE_TARGET || sc.stops == PairMismatch::DRIVE_FOLDER;

    if (sc.stops) {
        const fs::path own_folder = fs::path(f.config.local_root) / pelk::PELK_FOLDER;
        const bool had_own_folder = fs::exists(own_folder);
        try {
            f.pass();
            FAIL() << "the pass went on";
        } catch (const SyncPairChanged& e) {
            EXPECT_EQ(e.reason(), *sc.stops);
        }
        EXPECT_EQ(configured_local(), local_before);
        // Not even the lock of the stopped pass stays in a folder that had nothing of ours.
        EXPECT_EQ(fs::exists(own_folder), had_own_folder);
        EXPECT_EQ(f.drive_tree(), drive_before);
        // Again: a stopped pass leaves the records as they were.
        EXPECT_THROW(f.pass(), SyncPairChanged);

        const auto merged = accepting_pass(f);
        EXPECT_EQ(merged.deleted, 0);
        // The content went to the new Drive folder; the old one is untouched.
        if (new_drive_folder) {
            EXPECT_EQ(f.drive_tree(), drive_before);
        }
    } else {
        const auto result = f.pass();
        EXPECT_EQ(result.total_changes(), 0);
    }
    EXPECT_EQ(configured_local(), sc.local_after);
    if (!new_drive_folder) {
        EXPECT_EQ(f.drive_tree(), sc.drive_after);
    }
    // Settled: one more pass changes nothing.
    EXPECT_EQ(f.pass().total_changes(), 0);
}

std::vector<std::tuple<Backend, PairCase>> params() {
    std::vector<std::tuple<Backend, PairCase>> out;
    for (const auto& sc : cases()) {
        out.emplace_back(Backend::FAKE, sc);
        out.emplace_back(Backend::EMULATOR, sc);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, PairScenario, ::testing::ValuesIn(params()), [](const auto& info) {
    return std::string(std::get<1>(info.param).name) + "_" + pelk::testing::to_string(std::get<0>(info.param));
});

// The whole of "Meu Drive" is every account's "root": signing in with
// another account must read as another Drive, never as everything deleted
// on Drive, and the kept Drive tree of the first account must not be used.
TEST(SyncPairTest, AnotherAccountsMyDriveIsAnotherPair) {
    SyncFixture f(Backend::FAKE);
    f.config.propagate_deletes = true;
    f.config.sync_to_drive_root = true;
    f.write("a.txt", "local a");
    f.drive.add_file("drive.txt", "root", "from drive");
    f.pass();
    const Tree before = pelk::testing::normalise(pelk::testing::read_tree(f.root));
    // (The fixture's own folder "PelkDrive" is on that Drive too.)
    ASSERT_EQ(before, (Tree{{"PelkDrive", FOLDER}, {"a.txt", "local a"}, {"drive.txt", "from drive"}}));

    // Another account: its own "Meu Drive", without the first one's files.
    f.drive.my_drive_id = "meu-drive-da-conta-b";
    for (const auto& name : {"PelkDrive", "a.txt", "drive.txt"}) f.drive.set_trashed(*f.drive.id_at("root", name), true);
    try {
        f.pass();
        FAIL() << "the pass went on";
    } catch (const SyncPairChanged& e) {
        EXPECT_EQ(e.reason(), PairMismatch::DRIVE_FOLDER);
        EXPECT_NE(std::string(e.what()).find("conta"), std::string::npos) << e.what();
    }
    EXPECT_EQ(pelk::testing::normalise(pelk::testing::read_tree(f.root)), before);

    // Confirmed: both files go up to the new account's Drive, none is deleted.
    const auto merged = accepting_pass(f);
    EXPECT_EQ(merged.deleted, 0);
    EXPECT_EQ(pelk::testing::normalise(pelk::testing::read_tree(f.root)), before);
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// A renamed Drive folder is found by its kept ID: no second folder of the
// configured name is made, and nothing is trashed on either side.
TEST(SyncPairTest, RenamedDriveFolderMakesNoNewFolder) {
    SyncFixture f(Backend::EMULATOR);
    synced(f);
    f.side->set_name(f.drive_root, "Renomeada");
    f.write("depois.txt", "novo");
    f.pass();
    const Tree whole = f.side->tree("root");
    EXPECT_EQ(whole.count("PelkDrive"), 0u);
    EXPECT_EQ(whole.at("Renomeada/depois.txt"), "novo");
    EXPECT_EQ(whole.at("Renomeada/a.txt"), "local a");
}

// Records from an installation that kept no pair: adopted once when both
// trees still hold what they describe, refused otherwise.
struct LegacyCase {
    const char* name;
    std::function<void(SyncFixture&)> change;
    std::optional<PairMismatch> stops;
};

class LegacyScenario : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyScenario, AdoptsThePairOnlyWhenTheTreesAgree) {
    const LegacyCase& sc = GetParam();
    SyncFixture f;
    synced(f);
    f.db->delete_setting(pelk::SYNC_PAIR_KEY);
    fs::remove(f.root / ".pelkdrive" / pelk::ROOT_MARKER_FILE);
    sc.change(f);
    const Tree local_before = f.local_tree();
    const Tree drive_before = f.drive_tree();
    if (sc.stops) {
        try {
            f.pass();
            FAIL() << "the pass went on";
        } catch (const SyncPairChanged& e) {
            EXPECT_EQ(e.reason(), *sc.stops);
        }
        EXPECT_EQ(f.local_tree(), local_before);
        EXPECT_EQ(f.drive_tree(), drive_before);
        EXPECT_FALSE(pelk::load_sync_pair(*f.db));
    } else {
        EXPECT_EQ(f.pass().total_changes(), 0);
        ASSERT_TRUE(pelk::load_sync_pair(*f.db));
        EXPECT_EQ(pelk::read_root_marker(f.root), pelk::load_sync_pair(*f.db)->root_marker);
        EXPECT_FALSE(pelk::read_root_marker(f.root).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Legacy, LegacyScenario,
    ::testing::Values(LegacyCase{"Unchanged", [](SyncFixture&) {}, std::nullopt},
                      LegacyCase{"RootSwappedForAnEmptyDisk",
                                 [](SyncFixture& f) {
                                     fs::remove_all(f.root);
                                     fs::create_directories(f.root / "lost+found");
                                 },
                                 PairMismatch::ROOT_MARKER},
                      LegacyCase{"DriveFolderRenamedBeforeTheUpdate",
                                 [](SyncFixture& f) { f.side->set_name(f.drive_root, "Renomeada"); },
                                 PairMismatch::DRIVE_FOLDER}),
    [](const auto& info) { return std::string(info.param.name); });

// Confirming keeps the old pair's records under a key of their own.
TEST(SyncPairTest, ConfirmationSetsTheOldRecordsAside) {
    SyncFixture f;
    synced(f);
    f.db->add_local_exclusion("docs");
    const auto pair = pelk::load_sync_pair(*f.db);
    ASSERT_TRUE(pair);
    const std::string key = pelk::accept_new_sync_pair(*f.db);
    EXPECT_EQ(key.rfind(pelk::SYNC_PAIR_ASIDE_PREFIX, 0), 0u);
    EXPECT_TRUE(f.db->list_records().empty());
    EXPECT_TRUE(f.db->list_local_exclusions().empty());
    EXPECT_FALSE(pelk::load_sync_pair(*f.db));
    const auto kept = nlohmann::json::parse(f.db->get_setting(key));
    EXPECT_EQ(kept["pair"]["drive_folder_id"], pair->drive_folder_id);
    std::set<std::string> paths;
    for (const auto& r : kept["records"]) paths.insert(r["relative_path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "docs", "docs/b.txt", "drive.txt"}));
    EXPECT_EQ(kept["local_exclusions"], nlohmann::json::array({"docs"}));
}

// A confirmation given while the pair has not changed changes nothing.
TEST(SyncPairTest, ConfirmationWithoutAChangeKeepsTheRecords) {
    SyncFixture f;
    synced(f);
    const auto records = f.db->list_records().size();
    EXPECT_EQ(accepting_pass(f).total_changes(), 0);
    EXPECT_EQ(f.db->list_records().size(), records);
}

}  // namespace

namespace {

// The marker and the pass lock live in the program's own folder, which no
// pass reads, even when the user's patterns no longer name it.
TEST(SyncPairTest, TheOwnFolderStaysOutWithoutItsPattern) {
    SyncFixture f;
    f.config.ignore_patterns.clear();
    f.write("a.txt", "a");
    f.pass();
    EXPECT_EQ(f.pass().total_changes(), 0);
    EXPECT_EQ(f.drive_tree(), (Tree{{"a.txt", "a"}}));
    EXPECT_FALSE(pelk::read_root_marker(f.root).empty());
}

}  // namespace
