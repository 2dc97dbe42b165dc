// What the pass writes on the computer never costs the user a version: a save
// made while a transfer runs, a file that appears under the name a download
// takes, earlier conflict copies, items in the local trash. And no single
// odd item (a FIFO, a name Windows refuses, a name too long, a folder that
// cannot be entered) stops the pass or is read as deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "sync/sync_fixture.h"
#ifdef PELK_HAVE_EMULATOR
#include "support/emulator_fixture.h"
#endif

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

class FileSafety : public ::testing::TestWithParam<Backend> {};

#ifdef PELK_HAVE_EMULATOR
INSTANTIATE_TEST_SUITE_P(Backends, FileSafety, ::testing::Values(Backend::FAKE, Backend::EMULATOR),
                         [](const auto& info) { return to_string(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Backends, FileSafety, ::testing::Values(Backend::FAKE),
                         [](const auto& info) { return to_string(info.param); });
#endif

// A pass whose transfers report progress to `during` (relative path) before
// the downloaded file takes its place.
SyncResult pass_with(SyncFixture& f, const std::function<void(const std::string&)>& during) {
    SyncEngine engine(f.config, *f.db, f.side->gateway(), nullptr,
                      [&](const std::string& path, std::int64_t, std::int64_t) { during(path); });
    return engine.sync_once();
}

std::vector<std::string> part_files_outside_own_folder(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [p, c] : read_tree(root))
        if (p.size() > 5 && p.compare(p.size() - 5, 5, ".part") == 0) out.push_back(p);
    return out;
}

// The user keeps working while Drive's version is on its way.
TEST_P(FileSafety, ASaveDuringATransferIsNeverLost) {
    struct Case {
        const char* name;
        std::function<void(SyncFixture&)> before;  // after a first pass with a.txt = "synced"
        const char* saved_at;                      // the path the user writes during the download
        Tree local;                                // after the pass
        Tree settled;                              // both sides, after the passes that follow
    };
    const std::vector<Case> cases = {
        {"Drive edit downloaded over an unchanged file",
         [](SyncFixture& f) { f.drive_put("a.txt", "Drive edit"); },
         "a.txt",
         {{"a.txt", "user's save"}, {"a (conflito do Drive STAMP).txt", "Drive edit"}},
         {{"a.txt", "user's save"}, {"a (conflito do Drive STAMP).txt", "Drive edit"}}},
        {"new Drive file while a file of that name is created",
         [](SyncFixture& f) { f.drive_put("n.txt", "new on Drive"); },
         "n.txt",
         {{"a.txt", "synced"}, {"n.txt", "user's save"}, {"n (2).txt", "new on Drive"}},
         {}},
        {"conflict while the user saves once more",
         [](SyncFixture& f) {
             f.drive_put("a.txt", "Drive edit");
             f.write("a.txt", "first local edit");
         },
         "a.txt",
         {{"a.txt", "user's save"},
          {"a (conflito local STAMP).txt", "first local edit"},
          {"a (conflito do Drive STAMP).txt", "Drive edit"}},
         {{"a.txt", "user's save"},
          {"a (conflito local STAMP).txt", "first local edit"},
          {"a (conflito do Drive STAMP).txt", "Drive edit"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f(GetParam());
        f.write("a.txt", "synced");
        f.pass();
        c.before(f);
        bool saved = false;
        std::vector<std::string> parts_seen;
        SyncResult r = pass_with(f, [&](const std::string& path) {
            // Partial downloads never show in the user's folder.
            for (auto& p : part_files_outside_own_folder(f.root)) parts_seen.push_back(p);
            if (saved || path != c.saved_at) return;
            saved = true;
            f.write(c.saved_at, "user's save");
        });
        ASSERT_TRUE(saved);
        EXPECT_EQ(r.errors, 0);
        EXPECT_TRUE(parts_seen.empty()) << parts_seen.front();
        EXPECT_EQ(f.local_tree(), c.local);
        if (c.settled.empty()) continue;
        f.pass();
        f.pass();
        EXPECT_EQ(f.pass().total_changes(), 0);
        EXPECT_EQ(f.local_tree(), c.settled);
        EXPECT_EQ(f.drive_tree(), c.settled);
    }
}

// Time stamps are coarse (a few ms; 2 s on FAT): a save right after the
// pass read or wrote a file may keep its size and time. Each case writes
// content of the same size and puts the time back, as such a save would.
TEST_P(FileSafety, ASaveThatKeepsSizeAndTimeIsStillSeen) {
    auto same_stamp_save = [](SyncFixture& f, const std::string& path, const std::string& content) {
        const auto stamp = fs::last_write_time(f.root / path);
        f.write(path, content);
        fs::last_write_time(f.root / path, stamp);
    };
    struct Case {
        const char* name;
        std::function<void(SyncFixture&)> before;  // after a first pass with a.txt = "synced"
        const char* path;                           // where the user saves
        bool during_transfer;                       // during the pass's transfer, or just after the pass
    };
    const std::vector<Case> cases = {
        {"a new file saved again while it goes up", [](SyncFixture& f) { f.write("n.txt", "version 1"); },
         "n.txt", true},
        {"an edit saved again while it goes up", [](SyncFixture& f) { f.write("a.txt", "edit 1"); }, "a.txt",
         true},
        {"a downloaded file saved at once", [](SyncFixture& f) { f.drive_put("a.txt", "edit 1"); }, "a.txt",
         false},
        {"a file saved while Drive's version downloads over it",
         [](SyncFixture& f) { f.drive_put("a.txt", "Drive's edit"); }, "a.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f(GetParam());
        f.write("a.txt", "synced");
        f.pass();
        c.before(f);
        const std::string saved = c.path == std::string("n.txt") ? "version 2" : "edit 2";
        bool done = false;
        pass_with(f, [&](const std::string& path) {
            if (!c.during_transfer || done || path != c.path) return;
            done = true;
            same_stamp_save(f, c.path, saved);
        });
        if (!c.during_transfer) same_stamp_save(f, c.path, saved);
        f.pass();
        EXPECT_EQ(f.pass().total_changes(), 0);
        EXPECT_EQ(f.local_tree().at(c.path), saved);
        EXPECT_EQ(f.drive_tree(), f.local_tree());
    }
}

// Someone edits a file on Drive after the pass has read Drive and before the
// pass sends the local edit of that file: Drive's edit is not overwritten, and
// the next pass keeps both versions.
TEST_P(FileSafety, ADriveEditAfterTheListingIsNeverOverwritten) {
    SyncFixture f(GetParam());
    f.write("z.txt", "synced");
    f.pass();
    f.write("z.txt", "edited here");
    f.write("a.txt", "new");  // settled before z.txt: the moment of the other person's edit
    AppConfig config = f.config;
    config.max_workers = 1;
    SyncEngine engine(config, *f.db, f.side->gateway(), [&](const std::string& status) {
        if (status == "Enviando a.txt") f.drive_put("z.txt", "edited on Drive meanwhile");
    });
    const SyncResult r = engine.sync_once();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.updated, 0);
    EXPECT_EQ(f.drive_tree()["z.txt"], "edited on Drive meanwhile");

    EXPECT_EQ(f.pass().conflicts, 1);
    EXPECT_EQ(f.pass().total_changes(), 0);
    EXPECT_EQ(f.local_tree(), (Tree{{"a.txt", "new"},
                                    {"z.txt", "edited on Drive meanwhile"},
                                    {"z (conflito local STAMP).txt", "edited here"}}));
    EXPECT_EQ(f.drive_tree(), f.local_tree());
}

TEST(FileSafetyFake, ASaveDuringAnExportIsNeverLost) {
    SyncFixture f;
    const std::string id = f.drive_document("Plano");
    f.pass();
    ASSERT_EQ(f.local_tree().count("Plano.pdf"), 1u);
    f.drive.set_content(id, "%PDF second version");
    bool saved = false;
    SyncResult r = pass_with(f, [&](const std::string&) {
        if (saved) return;
        saved = true;
        f.write("Plano.pdf", "user's notes written into the export");
    });
    ASSERT_TRUE(saved);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(f.local_tree(), (Tree{{"Plano.pdf", "user's notes written into the export"},
                                    {"Plano (conflito do Drive STAMP).pdf", "%PDF second version"}}));
}

// Conflict copies carry a one-second stamp: a second conflict within that
// second, or a folder of that name, must not cost the earlier version.
TEST_P(FileSafety, ConflictCopiesNeverReplaceAnEarlierCopyOrAFolder) {
    SyncFixture f(GetParam());
    f.write("a.txt", "synced");
    f.pass();
    f.drive_put("a.txt", "Drive edit");
    f.write("a.txt", "local edit");
    // The names the copy may take in the next seconds are taken already.
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 4; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        char stamp[32];
        const std::tm tm = pelk::local_time(t);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
        const std::string taken = std::string("a (conflito local ") + stamp + ").txt";
        if (s % 2 == 0) f.write(taken, "earlier copy " + std::to_string(s));
        else f.mkdir(taken);
    }
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.conflicts, 1);
    const Tree local = read_tree(f.root);  // with their stamps: the copies' names differ only there
    EXPECT_EQ(local.at("a.txt"), "Drive edit");
    int earlier = 0, copies = 0;
    for (const auto& [p, c] : local) {
        if (c.rfind("earlier copy", 0) == 0) ++earlier;
        if (c == "local edit") ++copies;
    }
    EXPECT_EQ(earlier, 2) << ::testing::PrintToString(local);
    EXPECT_EQ(copies, 1);
}

// Moves into the local trash within one second share a stamp folder; a file
// that went there first must not block the folder of the next one.
TEST(FileSafetyFake, LocalTrashMovesWithinOneSecondNeverCollide) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("d/x.txt", "X");
    f.pass();
    f.drive_trash("d/x.txt");
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 4; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        char stamp[32];
        const std::tm tm = pelk::local_time(t);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        write_file(f.root / ".pelkdrive" / "lixeira" / stamp / "d", "a file d trashed a moment ago");
    }
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_FALSE(fs::exists(f.root / "d/x.txt"));
    int found = 0;
    for (const auto& [p, c] : f.local_trash()) found += c == "X";
    EXPECT_EQ(found, 1);
}

// The local item is moved aside and the download fails: the path's old record
// must not survive to make the next pass trash the new Drive item.
TEST(FileSafetyFake, TypeConflictWithAFailedDownloadKeepsTheDriveItem) {
    SyncFixture f;
    f.config.propagate_deletes = true;
    f.write("Notas/x.txt", "X");
    f.pass();
    f.drive_trash("Notas");
    f.drive_put("Notas", "a file named Notas");
    f.drive.fail_next("download_file", 1);
    SyncResult first = f.pass();
    EXPECT_EQ(first.errors, 1);
    SyncResult second = f.pass();
    EXPECT_EQ(second.errors, 0);
    EXPECT_EQ(second.deleted, 0);
    EXPECT_EQ(f.read("Notas"), "a file named Notas");
    EXPECT_EQ(f.drive_tree().at("Notas"), "a file named Notas");
    EXPECT_EQ(f.local_tree().at("Notas (conflito de tipo local)/x.txt"), "X");
}

// Opening a FIFO blocks until a writer comes; a socket cannot be read at all.
TEST(FileSafetyFake, FifosAndSocketsNeitherHangNorFailThePass) {
    SyncFixture f;
    f.write("a.txt", "A");
    ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (f.root / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Both are named in the log once, not at every pass.
    std::ostringstream said;
    auto log = get_logger("sync.engine");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(said);
    log->sinks().push_back(sink);
    auto passes = std::async(std::launch::async, [&] {
        std::vector<SyncResult> out{f.pass(), f.pass()};
        return out;
    });
    if (passes.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the pass hangs on the FIFO";
        // Let the blocked reader go so the test can end.
        const int w = ::open((f.root / "pipe").c_str(), O_WRONLY);
        if (w >= 0) ::close(w);
    }
    auto results = passes.get();
    log->sinks().pop_back();
    const std::string text = said.str();
    const auto first = text.find("ficaram fora");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("ficaram fora", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("pipe, sock"), std::string::npos) << text;
    ::close(sock);
    EXPECT_EQ(results[0].errors, 0);
    EXPECT_EQ(results[1].errors, 0);
    EXPECT_EQ(results[1].total_changes(), 0);
    EXPECT_EQ(f.drive_tree(), (Tree{{"a.txt", "A"}}));
}

// A Drive item that comes to the name of a FIFO (new there, or renamed onto
// it) takes another name; the FIFO stays, and the pass after changes nothing.
TEST(FileSafetyFake, ItemsLeftAloneKeepTheirNames) {
    SyncFixture f;
    f.write("a.txt", "A");
    f.pass();
    ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((f.root / "fila.txt").c_str(), 0600), 0);
    f.drive.set_name(f.drive_id("a.txt"), "pipe");
    f.drive_put("fila.txt", "F");
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_TRUE(fs::is_fifo(f.root / "pipe"));
    EXPECT_TRUE(fs::is_fifo(f.root / "fila.txt"));
    std::multiset<std::string> contents;
    for (const auto& [p, c] : f.local_tree())
        if (c != "<special>") contents.insert(c);
    EXPECT_EQ(contents, (std::multiset<std::string>{"A", "F"})) << r.to_json().dump();
    SyncResult again = f.pass();
    EXPECT_EQ(again.errors, 0);
    EXPECT_EQ(again.total_changes(), 0) << again.to_json().dump();

    // A synced folder that became a link stays the Drive folder's: both are
    // left alone, nothing is fetched again beside the link.
    f.config.propagate_deletes = true;
    f.write("docs/d.txt", "D");
    f.pass();
    fs::remove_all(f.root / "docs");
    fs::create_directory_symlink(f.home.path("outside"), f.root / "docs");
    SyncResult linked = f.pass();
    EXPECT_EQ(linked.errors, 0);
    EXPECT_EQ(linked.total_changes(), 0) << linked.to_json().dump();
    EXPECT_EQ(f.drive_tree().at("docs/d.txt"), "D");
}

// A folder moved on Drive into a folder whose place here a FIFO holds cannot
// follow: the rename waits for the user, reported, and the files new inside it
// are neither sent up under its old name nor left unsaid.
TEST(FileSafetyFake, AMoveIntoAFolderAFifoStandsForWaitsForTheUser) {
    SyncFixture f;
    f.write("C/old.txt", "old");
    f.write("Y/B/b.txt", "b");
    f.pass();
    fs::remove_all(f.root / "Y/B");
    ASSERT_EQ(::mkfifo((f.root / "Y/B").c_str(), 0600), 0);
    f.write("C/new.txt", "new");
    f.drive.set_parent(f.drive_id("C"), f.drive_id("Y/B"));
    for (int i = 0; i < 2; ++i) {
        const auto mark = f.activity_mark();
        SyncResult r = f.pass();
        EXPECT_EQ(r.uploaded + r.downloaded + r.deleted + r.errors, 0) << r.to_json().dump();
        EXPECT_EQ(f.activities_since(mark),
                  (std::vector<std::string>{
                      "conflict|C|Não foi possível aplicar o renome remoto para Y/B/C: o destino já existe"}));
    }
    EXPECT_EQ(f.drive_tree(), (Tree{{"Y", FOLDER}, {"Y/B", FOLDER}, {"Y/B/b.txt", "b"}, {"Y/B/C", FOLDER},
                                    {"Y/B/C/old.txt", "old"}}));
}

// A synced file replaced here by a FIFO, then renamed on Drive: the FIFO is
// no longer the file, and Drive's file comes down under its new name.
TEST(FileSafetyFake, ADriveRenameOfAFileAFifoReplacedHereComesDown) {
    SyncFixture f;
    f.write("e.txt", "E");
    f.pass();
    fs::remove(f.root / "e.txt");
    ASSERT_EQ(::mkfifo((f.root / "e.txt").c_str(), 0600), 0);
    f.drive.set_name(f.drive_id("e.txt"), "E.txt");
    SyncResult r = f.pass();
    EXPECT_EQ(r.downloaded, 1) << r.to_json().dump();
    EXPECT_EQ(f.local_tree(), (Tree{{"E.txt", "E"}, {"e.txt", "<special>"}}));
    EXPECT_EQ(f.drive_tree(), (Tree{{"E.txt", "E"}}));
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// The export of a Google document renamed here without its extension while
// the document changes on Drive, another document's export holding the name
// with the extension: the new export replaces the renamed file itself, and
// never reads the other export as the one it replaces (which left the
// renamed file stale for good, its record saying it was current).
TEST(FileSafetyFake, AnExportRenamedWithoutItsExtensionIsStillReplaced) {
    SyncFixture f;
    const std::string doc = f.drive.add_document("Notas", f.drive_root);
    const std::string other = f.drive.add_document("d.dat", f.drive_root);
    f.pass();
    ASSERT_EQ(f.read("d.dat.pdf"), "%PDF export of d.dat");
    f.rename("Notas.pdf", "d.dat");
    f.drive.set_content(doc, "%PDF nova versão");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.pass().errors, 0);
    EXPECT_EQ(f.pass().total_changes(), 0);
    std::map<std::string, std::string> exported;
    for (const auto& [path, record] : f.db->list_records())
        if (record.drive_file_id) exported[*record.drive_file_id] = f.read(path);
    EXPECT_EQ(exported[doc], "%PDF nova versão");
    EXPECT_EQ(exported[other], "%PDF export of d.dat");
}

// A folder the scan cannot read whole is left alone, never read as emptied.
TEST(FileSafetyFake, AFolderThatCannotBeReadWholeIsLeftAlone) {
    for (const auto perms : {fs::perms::none, fs::perms::owner_read}) {
        SCOPED_TRACE(perms == fs::perms::none ? "not listable" : "listable but not enterable");
        SyncFixture f;
        f.config.propagate_deletes = true;
        f.write("locked/a.txt", "A");
        f.write("locked/sub/b.txt", "B");
        f.pass();
        fs::permissions(f.root / "locked", perms);
        SyncResult r;
        {
            WithoutDacOverride drop;
            r = f.pass();
        }
        fs::permissions(f.root / "locked", fs::perms::owner_all);
        EXPECT_EQ(r.deleted, 0);
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(f.drive_tree(), (Tree{{"locked", FOLDER}, {"locked/a.txt", "A"}, {"locked/sub", FOLDER},
                                        {"locked/sub/b.txt", "B"}}));
        EXPECT_EQ(f.pass().total_changes(), 0);
    }
}

// Drive names of 251-255 bytes are valid local names; the ".part" suffix must
// not push them past the limit. Longer ones take a shortened stand-in name.
TEST(FileSafetyEmulator, LongDriveNamesDownloadUnderAShortenedName) {
    SyncFixture f(Backend::EMULATOR);
    const std::string longest = std::string(251, 'n') + ".txt";  // 255 bytes: kept
    const std::vector<std::string> too_long = {
        std::string(300, 'm') + ".txt",
        [] {
            std::string accented;  // 130 two-byte letters: cut between characters
            for (int i = 0; i < 130; ++i) accented += "\xc3\xa3";
            return accented + ".txt";
        }(),
        "x." + std::string(300, 'e'),  // the extension is the long part
    };
    const std::string document = std::string(253, 'd');  // its export's extension makes it too long
    f.drive_put(longest, "long name");
    for (const auto& name : too_long) f.drive_put(name, "too long: " + name.substr(0, 4));
    f.drive_document(document);
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.downloaded, 5);
    EXPECT_EQ(f.read(longest), "long name");
    for (const auto& e : fs::directory_iterator(f.root)) {
        const std::string name = path_utf8(e.path().filename());
        if (name == ".pelkdrive" || name == longest) continue;
        EXPECT_LE(name.size(), 255u);
        EXPECT_NE(name.find(" (pelk-"), std::string::npos) << name;
        EXPECT_TRUE(is_valid_utf8(name)) << name;
        if (name.starts_with("ddd")) EXPECT_EQ(name_extension(name), ".pdf");
        else f.write(name, "edited here");
    }
    // The edits go up under the Drive names; nothing is renamed on either side.
    EXPECT_EQ(f.pass().updated, 3);
    EXPECT_EQ(f.pass().total_changes(), 0);
    std::set<std::string> on_drive;
    for (const auto& [p, rec] : f.db->list_records())
        on_drive.insert(f.side->gateway().get_file_details(*rec.drive_file_id).value("name", ""));
    std::set<std::string> expected(too_long.begin(), too_long.end());
    expected.insert(longest);
    expected.insert(document);
    EXPECT_EQ(on_drive, expected);
    Tree drive = f.drive_tree(), local = f.local_tree();
    EXPECT_EQ(drive.size(), local.size());
    std::erase_if(drive, [](const auto& e) { return e.first.starts_with("ddd"); });  // a document, not its export
    std::erase_if(local, [](const auto& e) { return e.first.starts_with("ddd"); });
    EXPECT_EQ(drive, local);
}

// Drive's version replaces the file's content, not what the file is for.
TEST_P(FileSafety, ReplacingAFileFromDriveKeepsItsExecutableBit) {
    SyncFixture f(GetParam());
    f.write("run.sh", "#!/bin/sh\necho one\n");
    fs::permissions(f.root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    f.pass();
    f.drive_put("run.sh", "#!/bin/sh\necho two\n");
    EXPECT_EQ(f.pass().downloaded, 1);
    EXPECT_EQ(f.read("run.sh"), "#!/bin/sh\necho two\n");
    EXPECT_NE(fs::status(f.root / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A Drive folder moved below a folder that takes its old name (A becomes
// A/A) cannot be renamed there in one step on disk.
TEST(FileSafetyFake, DriveFolderMovedBelowItsOwnOldPathSettles) {
    SyncFixture f;
    f.write("A/f.txt", "F");
    f.pass();
    const std::string a = f.drive_id("A");
    const std::string outer = f.drive.add_folder("A", f.drive_root);
    f.drive.set_parent(a, outer);
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.renamed, 1);
    EXPECT_EQ(f.local_tree(), (Tree{{"A", FOLDER}, {"A/A", FOLDER}, {"A/A/f.txt", "F"}}));
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// The same with the in-memory Drive listing names as the real client does.
TEST(FileSafetyFake, LocalNamesWindowsRefusesMapBackToThemselves) {
    SyncFixture f;
    f.drive.windows_safe_names = true;
    for (const char* name : {"a:b.txt", "fim.", "d/nota ", "q?/inside.txt", "q?/x:y", "c (edição local 2026-12-15_10-45-01).pdf/nota "})
        f.write(name, name);
    EXPECT_EQ(f.pass().errors, 0);
    SyncResult second = f.pass();
    EXPECT_EQ(second.errors, 0);
    EXPECT_EQ(second.total_changes(), 0) << second.to_json().dump();
}

// A process killed between the two renames of a hop (a change of letter case,
// a folder moved below itself) leaves the folder in the program's own
// folder: the next pass puts it where it was going, or, the place taken,
// keeps it in the local trash; it is never emptied away.
TEST(FileSafetyFake, AFolderLeftBetweenTheTwoRenamesOfAHopIsNeverLost) {
    SyncFixture f;
    const fs::path hops = f.root / ".pelkdrive" / "renomeando";
    f.write("B/g.txt", "G");
    f.pass();
    fs::create_directories(hops);
    fs::rename(f.root / "B", hops / "r1");
    pelk::testing::write_file(hops / "r1.destino", "b");
    pelk::testing::write_file(hops / "r2", "kept");
    pelk::testing::write_file(hops / "r2.destino", "b");  // taken once r1 is back
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(f.read("b/g.txt"), "G");
    EXPECT_EQ(read_file_bytes(f.root / ".pelkdrive" / "lixeira" / "renome-interrompido-r2"), "kept");
    EXPECT_TRUE(fs::is_empty(hops));
    EXPECT_EQ(f.drive_tree(), (Tree{{"b", FOLDER}, {"b/g.txt", "G"}}));
}

// Such a name keeps mapping back to itself when Drive moves it or the folder
// above it: the move reaches the disk and nothing goes to the trash.
TEST(FileSafetyFake, LocalNamesWindowsRefusesFollowDriveMoves) {
    struct Case {
        const char* what;
        std::function<void(SyncFixture&)> move;
        Tree expected;
    };
    const std::vector<Case> cases = {
        {"folder above renamed", [](SyncFixture& f) { f.drive.set_name(f.drive_id("X/Notas"), "Outras"); },
         {{"X", FOLDER}, {"X/Outras", FOLDER}, {"X/Outras/A:b", FOLDER}, {"X/Outras/A:b/e.txt", "E"},
          {"X/Outras/c?.txt", "C"}, {"Y", FOLDER}}},
        {"folder above moved up", [](SyncFixture& f) { f.drive.set_parent(f.drive_id("X/Notas"), f.drive_root); },
         {{"X", FOLDER}, {"Notas", FOLDER}, {"Notas/A:b", FOLDER}, {"Notas/A:b/e.txt", "E"}, {"Notas/c?.txt", "C"},
          {"Y", FOLDER}}},
        {"items moved to another folder",
         [](SyncFixture& f) {
             for (const char* moved : {"X/Notas/A:b", "X/Notas/c?.txt"})
                 f.drive.set_parent(*f.db->get_record(moved)->drive_file_id, f.drive_id("Y"));
         },
         {{"X", FOLDER}, {"X/Notas", FOLDER}, {"Y", FOLDER}, {"Y/A:b", FOLDER}, {"Y/A:b/e.txt", "E"},
          {"Y/c?.txt", "C"}}},
        // Into a new Drive folder that shares its name with a known one: the
        // folder takes its marker here, the item keeps its own name below it.
        {"moved into a folder under its marker",
         [](SyncFixture& f) {
             const std::string twin = f.drive.add_folder("Y", f.drive_root);
             f.drive.set_parent(*f.db->get_record("X/Notas/c?.txt")->drive_file_id, twin);
         },
         {{"X", FOLDER}, {"X/Notas", FOLDER}, {"X/Notas/A:b", FOLDER}, {"X/Notas/A:b/e.txt", "E"}, {"Y", FOLDER},
          {"Y (pelk-F00008)", FOLDER}, {"Y (pelk-F00008)/c?.txt", "C"}}},
        // The same where the local side folds case and the new folder's name
        // differs from the known one's only in case: the marker is this
        // computer's, given after the name was restored.
        {"moved into a folder that folding case gives its marker",
         [](SyncFixture& f) {
             f.case_folding = true;
             const std::string twin = f.drive.add_folder("y", f.drive_root);
             f.drive.set_parent(*f.db->get_record("X/Notas/c?.txt")->drive_file_id, twin);
         },
         {{"X", FOLDER}, {"X/Notas", FOLDER}, {"X/Notas/A:b", FOLDER}, {"X/Notas/A:b/e.txt", "E"}, {"Y", FOLDER},
          {"y (pelk-F00008)", FOLDER}, {"y (pelk-F00008)/c?.txt", "C"}}},
        // Renamed on Drive to another name Windows refuses: the rename reaches
        // the disk under the safe stand-in.
        {"items renamed",
         [](SyncFixture& f) {
             f.drive.set_name(*f.db->get_record("X/Notas/A:b")->drive_file_id, "Q|r");
             f.drive.set_name(*f.db->get_record("X/Notas/c?.txt")->drive_file_id, "d*.txt");
         },
         {{"X", FOLDER}, {"X/Notas", FOLDER}, {"X/Notas/Q_r (pelk-F00005)", FOLDER},
          {"X/Notas/Q_r (pelk-F00005)/e.txt", "E"}, {"X/Notas/d_ (pelk-F00006).txt", "C"}, {"Y", FOLDER}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFixture f;
        f.drive.windows_safe_names = true;
        f.config.propagate_deletes = true;
        f.write("X/Notas/A:b/e.txt", "E");
        f.write("X/Notas/c?.txt", "C");
        fs::create_directories(f.root / "Y");
        ASSERT_EQ(f.pass().errors, 0);
        c.move(f);
        SyncResult r = f.pass();
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.deleted, 0) << r.to_json().dump();
        EXPECT_EQ(f.local_tree(), c.expected);
        SyncResult again = f.pass();
        EXPECT_EQ(again.errors, 0);
        EXPECT_EQ(again.total_changes(), 0) << again.to_json().dump();
        EXPECT_EQ(f.db->list_records().size(), c.expected.size());
    }
}

// Drive renames that take each other's place in one pass: the one whose
// way is taken waits for the item in the way to move on, instead of stopping
// both (and, with a marker name, fetching the item again beside itself).
TEST(FileSafetyFake, DriveRenamesIntoAPlaceAnotherRenameFrees) {
    struct Case {
        const char* what;
        std::function<void(SyncFixture&)> change;
        Tree expected;
    };
    const std::vector<Case> cases = {
        {"a chain of renames",
         [](SyncFixture& f) {
             f.drive.set_name(f.drive_id("x/b.txt"), "c.txt");
             f.drive.set_name(f.drive_id("x/a.txt"), "b.txt");
         },
         {{"D", FOLDER}, {"D/a.txt", FOLDER}, {"D/a.txt/n.txt", "N"}, {"x", FOLDER}, {"x/b.txt", "A"},
          {"x/c.txt", "B"}}},
        {"a folder moved where a file takes its marker name",
         [](SyncFixture& f) { f.drive.set_parent(f.drive_id("D/a.txt"), f.drive_id("x")); },
         {{"D", FOLDER}, {"x", FOLDER}, {"x/a.txt", FOLDER}, {"x/a.txt/n.txt", "N"},
          {"x/a (pelk-F00005).txt", "A"}, {"x/b.txt", "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyncFixture f;
        f.config.propagate_deletes = true;
        f.write("D/a.txt/n.txt", "N");
        f.write("x/a.txt", "A");
        f.write("x/b.txt", "B");
        ASSERT_EQ(f.pass().errors, 0);
        c.change(f);
        SyncResult r = f.pass();
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.conflicts, 0) << r.to_json().dump();
        EXPECT_EQ(r.downloaded, 0) << r.to_json().dump();
        EXPECT_EQ(f.local_tree(), c.expected);
        SyncResult again = f.pass();
        EXPECT_EQ(again.total_changes(), 0) << again.to_json().dump();
        EXPECT_EQ(f.db->list_records().size(), c.expected.size());
    }
}

#ifdef PELK_HAVE_EMULATOR
// A name born on this computer that Windows refuses comes back from Drive's
// listing under a safe stand-in; it must map back to itself and never stop
// the pass (new files still reach Drive).
TEST(FileSafetyEmulator, LocalNamesWindowsRefusesNeverStopThePass) {
    SyncFixture f(Backend::EMULATOR);
    f.write("a:b.txt", "colon");
    f.write("fim.", "trailing dot");
    f.write("q?/inside.txt", "in a folder with a question mark");
    SyncResult first = f.pass();
    EXPECT_EQ(first.errors, 0);
    SyncResult second = f.pass();
    EXPECT_EQ(second.errors, 0);
    EXPECT_EQ(second.total_changes(), 0);
    f.write("new.txt", "new");
    f.write("q?/more.txt", "more");
    SyncResult third = f.pass();
    EXPECT_EQ(third.errors, 0);
    EXPECT_EQ(third.uploaded, 2);
    // A change on Drive reaches the local-born name.
    f.side->set_content(*f.db->get_record("a:b.txt")->drive_file_id, "edited on Drive");
    EXPECT_EQ(f.pass().downloaded, 1);
    EXPECT_EQ(f.read("a:b.txt"), "edited on Drive");
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// A Drive file kept here under a stand-in name (Windows refuses its own) is
// edited here: the new content goes up under the file's Drive name; the edit
// renames nothing on Drive.
TEST(FileSafetyEmulator, AnEditUnderAStandInNameKeepsTheDriveName) {
    SyncFixture f(Backend::EMULATOR);
    const std::vector<std::string> drive_names = {"CON.txt", "a:b.txt", "fim."};
    for (const auto& name : drive_names) f.drive_put(name, "from Drive");
    ASSERT_EQ(f.pass().downloaded, 3);
    std::vector<std::string> local_names;
    for (const auto& e : fs::directory_iterator(f.root))
        if (e.is_regular_file()) local_names.push_back(path_utf8(e.path().filename()));
    ASSERT_EQ(local_names.size(), 3u);
    for (const auto& name : local_names) {
        EXPECT_EQ(std::count(drive_names.begin(), drive_names.end(), name), 0) << name << " is no stand-in";
        f.write(name, "edited here: " + name);
    }
    EXPECT_EQ(f.pass().updated, 3);
    EXPECT_EQ(f.pass().total_changes(), 0);
    std::set<std::string> names_on_drive;
    for (const auto& name : local_names) {
        const auto record = f.db->get_record(name);
        ASSERT_TRUE(record && record->drive_file_id) << name;
        const DriveItem item = f.side->gateway().get_file_details(*record->drive_file_id);
        names_on_drive.insert(item.value("name", ""));
    }
    EXPECT_EQ(names_on_drive, std::set<std::string>(drive_names.begin(), drive_names.end()));
    EXPECT_EQ(f.drive_tree(), f.local_tree());
}

// A download refused for good leaves no partial file anywhere (an empty one
// included): on a full disk a kept ".part" holds the space the next try needs.
TEST(FileSafetyEmulator, AFailedDownloadLeavesNoPartialFile) {
    SyncFixture f(Backend::EMULATOR);
    f.drive_put("big.bin", std::string(200000, 'b'));
    ::drive_emulator::FaultRule cut;
    cut.method = "GET";
    cut.path = "^/drive/v3/files/[^/]+$";
    cut.status = 404;  // gone: no retry
    cut.times = -1;
    f.side->emulator()->add_fault(cut);
    SyncResult r = f.pass();
    EXPECT_EQ(r.errors, 1);
    std::vector<std::string> parts;
    for (const auto& [p, c] : read_tree(f.root, false))
        if (p.find(".part") != std::string::npos || p.find("transferencias/") != std::string::npos) parts.push_back(p);
    EXPECT_TRUE(parts.empty()) << parts.front();
}
#endif

}  // namespace
}  // namespace pelk::testing
