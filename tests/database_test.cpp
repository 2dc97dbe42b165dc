/*
 * Exercises the SQLite store behind synchronisation: file records, local exclusions, settings,
 * activity history and the transfer queue. Most tests share a fixture that opens a new database in
 * its own folder, write through the public methods and read the result back. Transfer tests follow
 * a job from enqueueing through claiming to its final state, and the thread tests do the same work
 * concurrently. The last tests open files prepared outside the class: one with an older table, one
 * that isn't a database and one locked by another connection.
 */
#include <gtest/gtest.h>

#include <thread>

#include <sqlite3.h>

#include "core/errors.h"
#include "database.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;

namespace {

class DatabaseTest : public ::testing::Test {
protected:
    // Must stay declared before db: db's path comes from it, and members are destroyed in reverse
    // order, so the database closes before its home goes away.
    pelk::testing::TestHome home;
    Database db{home.path("data/pelk_drive.db")};

    void add(const std::string& path) {
        FileRecord r;
        r.relative_path = path;
        r.last_synced_at = "t";
        db.upsert_record(r);
    }
    std::set<std::string> paths() {
        std::set<std::string> out;
        for (const auto& [k, v] : db.list_records()) out.insert(k);
        return out;
    }
    // Enqueues a job directly in the given status, so a test can start from any state without
    // walking through the transitions, and returns the id the database gave it.
    std::int64_t job(const std::string& status, const std::string& name = "x") {
        TransferJob j;
        j.direction = std::string("download");
        j.source = std::string("drive-id");
        j.destination = std::string("/tmp/downloads");
        j.display_name = name;
        j.status = status;
        return db.enqueue_transfer(j);
    }
    std::string status_of(std::int64_t id) { return db.get_transfer(id)->status; }
};

TEST_F(DatabaseTest, RecordRoundTripKeepsNoneApartFromEmpty) {
    FileRecord r;
    r.relative_path = "Docs/relatório 100%.txt";
    // An empty id and a size of 0 are real values and must not come back as missing; fields left
    // unset must come back as nullopt.
    r.drive_file_id = "";
    r.is_folder = true;
    r.local_size = 0;
    // Needs more than the 53 bits a double can hold exactly, so a detour through floating point
    // would change the last digits.
    r.local_modified_ns = 1700000000123456789LL;
    r.remote_md5 = "abc";
    r.status = "conflict";
    r.last_synced_at = FileRecord::now_iso();
    db.upsert_record(r);
    auto got = db.get_record(r.relative_path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->drive_file_id, std::optional<std::string>(""));
    EXPECT_EQ(got->local_size, std::optional<std::int64_t>(0));
    EXPECT_EQ(got->remote_size, std::nullopt);
    EXPECT_EQ(got->local_md5, std::nullopt);
    EXPECT_EQ(got->local_modified_ns, r.local_modified_ns);
    EXPECT_TRUE(got->is_folder);
    EXPECT_EQ(got->status, "conflict");
    EXPECT_EQ(got->last_synced_at, r.last_synced_at);
    // Upsert overwrites every column, NULLs included.
    r.drive_file_id.reset();
    r.is_folder = false;
    r.status = "synced";
    db.upsert_record(r);
    got = db.get_record(r.relative_path);
    EXPECT_EQ(got->drive_file_id, std::nullopt);
    EXPECT_FALSE(got->is_folder);
    EXPECT_EQ(got->status, "synced");
    // Paths differing only in case are different records.
    EXPECT_FALSE(db.get_record("docs/relatório 100%.txt"));
}

// The names are picked to catch a plain LIKE, where "_" and "%" are wildcards and ASCII case is
// ignored. With prefix "a_b", such a match would also take "axb/c" and "A_B/x". What must go is
// the path itself and whatever follows it after a slash, so "Docs2" survives the deletion of
// "Docs", and "Do" removes nothing.
TEST_F(DatabaseTest, DeletePrefixIsExactAndCaseSensitive) {
    struct Case {
        std::string prefix;
        std::set<std::string> kept;
    };
    const std::set<std::string> all = {"Docs", "Docs/a.txt", "Docs/sub/b", "Docs2", "docs/a.txt", "Docs_old/b.txt",
                                       "a_b", "a_b/x", "axb/c", "A_B/x", "a_bc", "%", "%/y", "x%y", "Docs/%"};
    const Case cases[] = {
        {"Docs", {"Docs2", "docs/a.txt", "Docs_old/b.txt", "a_b", "a_b/x", "axb/c", "A_B/x", "a_bc", "%", "%/y", "x%y"}},
        {"a_b", {"Docs", "Docs/a.txt", "Docs/sub/b", "Docs2", "docs/a.txt", "Docs_old/b.txt", "axb/c", "A_B/x", "a_bc",
                 "%", "%/y", "x%y", "Docs/%"}},
        {"%", {"Docs", "Docs/a.txt", "Docs/sub/b", "Docs2", "docs/a.txt", "Docs_old/b.txt", "a_b", "a_b/x", "axb/c",
               "A_B/x", "a_bc", "x%y", "Docs/%"}},
        {"Docs/sub", {"Docs", "Docs/a.txt", "Docs2", "docs/a.txt", "Docs_old/b.txt", "a_b", "a_b/x", "axb/c", "A_B/x",
                      "a_bc", "%", "%/y", "x%y", "Docs/%"}},
        {"Do", all},
    };
    for (const auto& c : cases) {
        // Each case starts again from the full set. paths() returns a copy, so deleting during the
        // loop doesn't disturb it.
        for (const auto& p : paths()) db.delete_record(p);
        for (const auto& p : all) add(p);
        db.delete_record_prefix(c.prefix);
        EXPECT_EQ(paths(), c.kept) << c.prefix;
    }
}

TEST_F(DatabaseTest, RenamePrefixMovesTheSubtree) {
    for (const auto& p : {"A", "A/x", "A/x/y", "AB", "a/x", "A%/z"}) add(p);
    // Replaces the plain "A/x/y" added above with one that has a Drive id, to show that a rename
    // carries the other columns along.
    db.upsert_record([] {
        FileRecord r;
        r.relative_path = "A/x/y";
        r.drive_file_id = "keep-me";
        r.last_synced_at = "t";
        return r;
    }());
    db.rename_record_prefix("A", "B");
    // Only "A" and the paths below "A/" move. "AB", "a/x" and "A%/z" merely look similar and stay.
    EXPECT_EQ(paths(), (std::set<std::string>{"B", "B/x", "B/x/y", "AB", "a/x", "A%/z"}));
    EXPECT_EQ(db.get_record("B/x/y")->drive_file_id, std::optional<std::string>("keep-me"));
}

TEST_F(DatabaseTest, RenamePrefixIntoItsOwnSubtree) {
    // A Drive folder moved below a folder of the same name inside itself.
    for (const auto& p : {"y", "y/c", "y/y", "y/y/b.txt", "y/y/y"}) add(p);
    db.add_local_exclusion("y");
    db.add_local_exclusion("y/y");
    // Old and new paths overlap: "y" becomes "y/y" while the old "y/y" is itself on its way to
    // "y/y/y". Moving rows one at a time in a careless order would hit a path not yet vacated, or
    // move a row twice. Five records must go in and five come out, each one level deeper.
    db.rename_record_prefix("y", "y/y");
    db.rename_local_exclusion_prefix("y", "y/y");
    EXPECT_EQ(paths(), (std::set<std::string>{"y/y", "y/y/c", "y/y/y", "y/y/y/b.txt", "y/y/y/y"}));
    EXPECT_EQ(db.list_local_exclusions(), (std::set<std::string>{"y/y", "y/y/y"}));
}

TEST_F(DatabaseTest, RenameOntoATakenPathChangesNothing) {
    for (const auto& p : {"A", "A/x", "A/x/y", "B/x"}) add(p);
    const auto before = paths();
    // "A" could become "B" without trouble, but "A/x" would land on the existing "B/x". The whole
    // rename must then be undone, not stop halfway with some rows moved.
    EXPECT_ANY_THROW(db.rename_record_prefix("A", "B"));
    EXPECT_EQ(paths(), before);
    EXPECT_ANY_THROW(db.rename_record("A", "B/x"));
    EXPECT_EQ(paths(), before);
    // Unlike the prefix version, this moves one row; "C" is free, so it succeeds.
    db.rename_record("A/x/y", "C");
    EXPECT_TRUE(db.get_record("C"));
    EXPECT_FALSE(db.get_record("A/x/y"));
}

TEST_F(DatabaseTest, LocalExclusions) {
    db.add_local_exclusion("/a/b/");
    db.add_local_exclusion("/");
    db.add_local_exclusion("a/b");
    db.add_local_exclusion("a");
    db.add_local_exclusion("ab");
    db.add_local_exclusion("a_c/d");
    // Outer slashes are dropped, so "/a/b/" and "a/b" are one entry, and "/" leaves nothing to
    // store.
    EXPECT_EQ(db.list_local_exclusions(), (std::set<std::string>{"a/b", "a", "ab", "a_c/d"}));
    // Removing a folder also removes the exclusions below it, here "a/b". "ab" and "a_c/d" aren't
    // below "a" and stay.
    db.remove_local_exclusion("/a/");
    EXPECT_EQ(db.list_local_exclusions(), (std::set<std::string>{"ab", "a_c/d"}));
    db.add_local_exclusion("n/x");
    db.rename_local_exclusion_prefix("a_c", "n");  // n/d is new; nothing else below a_c
    db.rename_local_exclusion_prefix("ab", "n/x");  // merges with the existing n/x
    EXPECT_EQ(db.list_local_exclusions(), (std::set<std::string>{"n/d", "n/x"}));
}

TEST_F(DatabaseTest, Settings) {
    EXPECT_EQ(db.get_setting("missing"), "");
    EXPECT_EQ(db.get_setting("missing", "fallback"), "fallback");
    db.set_setting("transfer_dir:root:a/b", "id1");
    // A second write to the same key replaces the first value.
    db.set_setting("transfer_dir:root:a/b", "id2");
    EXPECT_EQ(db.get_setting("transfer_dir:root:a/b"), "id2");
}

TEST_F(DatabaseTest, ActivityHistoryKeepsTheNewest2000) {
    // With the error entry below this makes 2002 rows, two over the limit, so the two oldest are
    // dropped and "p3" becomes the last.
    for (int i = 1; i <= 2001; ++i) db.add_activity(ActivityKind::UPLOAD, "p" + std::to_string(i), "Enviado");
    db.add_activity("error", "x'); DROP TABLE activities; --", "Falha");
    // The requested count exceeds the limit on purpose, so the 2000 rows returned show what is
    // stored and not what was asked for.
    const auto rows = db.list_activities(5000);
    ASSERT_EQ(rows.size(), 2000u);
    EXPECT_EQ(rows.front().path, "x'); DROP TABLE activities; --");
    EXPECT_EQ(rows.front().kind, "error");
    EXPECT_EQ(rows.back().path, "p3");  // p1 and p2 went
    const auto newest = db.list_activities(300);
    ASSERT_EQ(newest.size(), 300u);
    EXPECT_GT(newest[0].id, newest[1].id);
    EXPECT_EQ(newest[1].path, "p2001");
    EXPECT_EQ(newest[1].kind, "upload");
    EXPECT_EQ(newest[1].created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    // Without an argument the list stops at 200 rows.
    EXPECT_EQ(db.list_activities().size(), 200u);
}

TEST_F(DatabaseTest, EnqueueNormalisesTheJob) {
    TransferJob j;
    j.direction = "upload";
    j.source = "/src";
    j.destination = "folder-id";
    j.display_name = "relatório";
    // Negative counters are stored as 0 and an empty parent becomes "root", so readers of the
    // queue needn't handle either.
    j.total_bytes = -5;
    j.transferred_bytes = -1;
    j.attempts = -2;
    j.parent_id = "";
    // 5000 characters, or 5001 bytes as é takes two. The stored text is cut to the first 4000,
    // which drops the é.
    j.error = std::string(4999, 'e') + "é";
    // The caller's id is ignored; the database assigns its own.
    j.id = 999;
    const auto id = db.enqueue_transfer(j);
    const auto got = db.get_transfer(id);
    ASSERT_TRUE(got);
    EXPECT_NE(got->id, std::optional<std::int64_t>(999));
    EXPECT_EQ(got->total_bytes, 0);
    EXPECT_EQ(got->transferred_bytes, 0);
    EXPECT_EQ(got->attempts, 0);
    EXPECT_EQ(got->parent_id, "root");
    EXPECT_EQ(got->error, std::string(4000, 'e'));
    EXPECT_EQ(got->status, "pending");
    EXPECT_EQ(got->created_at.size(), 19u);
    j.direction = "sideways";
    // An unknown direction is refused with an exception, unlike the values above, which are
    // corrected.
    EXPECT_ANY_THROW(db.enqueue_transfer(j));
}

TEST_F(DatabaseTest, ClaimingTakesTheOldestPendingJob) {
    const auto j1 = job("completed");
    const auto j2 = job("paused");
    const auto j3 = job("pending");
    const auto j4 = job("failed");
    const auto j5 = job("pending");
    (void)j1, (void)j2, (void)j4;
    auto first = db.next_pending_transfer();
    ASSERT_TRUE(first);
    // j1 and j2 are older but not pending, so they are passed over.
    EXPECT_EQ(first->id, j3);
    EXPECT_EQ(first->status, "running");
    // Claiming is what sets the status to running and counts the attempt, so the returned job
    // already shows both.
    EXPECT_EQ(first->attempts, 1);
    EXPECT_EQ(db.next_pending_transfer()->id, j5);
    EXPECT_FALSE(db.next_pending_transfer());
    // A recovered job is claimed again, with its attempts counted.
    EXPECT_EQ(db.recover_interrupted_transfers(), 2);
    // Recovery puts the two running jobs, j3 and j5, back to pending with a message saying why. It
    // leaves the count of attempts alone, so the next claim makes it 2.
    EXPECT_EQ(db.get_transfer(j3)->error, TRANSFER_INTERRUPTED_MESSAGE);
    EXPECT_EQ(db.get_transfer(j3)->status, "pending");
    EXPECT_EQ(db.next_pending_transfer()->attempts, 2);
}

// Each row names a starting status, an operation and the status expected afterwards. In these rows
// pause acts on pending and running jobs, resume on paused and failed ones, and cancel on all but
// completed. An operation that doesn't fit the status is ignored without an error.
TEST_F(DatabaseTest, StateTransitionsTable) {
    struct Case {
        std::string from;
        // A member pointer lets one loop run all three operations, as they share a signature.
        void (Database::*op)(std::int64_t);
        const char* op_name;
        std::string to;
    };
    const Case cases[] = {
        {"pending", &Database::pause_transfer, "pause", "paused"},
        {"running", &Database::pause_transfer, "pause", "paused"},
        {"failed", &Database::pause_transfer, "pause", "failed"},
        {"completed", &Database::pause_transfer, "pause", "completed"},
        {"paused", &Database::resume_transfer, "resume", "pending"},
        {"failed", &Database::resume_transfer, "resume", "pending"},
        {"completed", &Database::resume_transfer, "resume", "completed"},
        {"cancelled", &Database::resume_transfer, "resume", "cancelled"},
        {"running", &Database::resume_transfer, "resume", "running"},
        {"failed", &Database::cancel_transfer, "cancel", "cancelled"},
        {"paused", &Database::cancel_transfer, "cancel", "cancelled"},
        {"running", &Database::cancel_transfer, "cancel", "cancelled"},
        {"completed", &Database::cancel_transfer, "cancel", "completed"},
    };
    for (const auto& c : cases) {
        const auto id = job(c.from);
        // Gives each job an error text first, so the checks below can tell whether the operation
        // touched it.
        db.update_transfer(id, {.error = "falhou"});
        (db.*c.op)(id);
        const auto got = db.get_transfer(id);
        EXPECT_EQ(got->status, c.to) << c.op_name << " from " << c.from;
        // Going back to pending clears the old error, so a job waiting to be retried doesn't still
        // show its last failure.
        if (c.from != c.to && c.to == "pending") {
            EXPECT_EQ(got->error, "") << c.op_name << " from " << c.from;
        }
        // A refused operation must leave the row as it was, error text included.
        if (c.from == c.to) {
            EXPECT_EQ(got->error, "falhou") << c.op_name << " from " << c.from;
        }
    }
    db.pause_transfer(987654);  // no row: nothing happens
}

TEST_F(DatabaseTest, UpdateSetsOnlyWhatIsGiven) {
    const auto id = job("running");
    // Fields not named stay unset and their columns untouched: these byte counts must survive the
    // two updates that follow.
    db.update_transfer(id, {.transferred_bytes = 10, .total_bytes = 30});
    db.update_transfer(id, {.status = "completed", .remote_file_id = "file-9"});
    db.update_transfer(id, {.error = std::string(4100, 'x')});
    const auto got = db.get_transfer(id);
    EXPECT_EQ(got->status, "completed");
    EXPECT_EQ(got->transferred_bytes, 10);
    EXPECT_EQ(got->total_bytes, 30);
    EXPECT_EQ(got->remote_file_id, "file-9");
    // Updates cut the error text at 4000 as enqueueing does.
    EXPECT_EQ(got->error.size(), 4000u);
    // Updating an id that has no row neither fails nor creates one.
    db.update_transfer(424242, {.status = "failed"});
    EXPECT_FALSE(db.get_transfer(424242));
}

TEST_F(DatabaseTest, ClearFinishedKeepsTheRest) {
    job("completed");
    job("cancelled");
    const auto failed = job("failed");
    // The return value is the number of rows removed. Failed jobs don't count as finished, since
    // they can still be resumed.
    EXPECT_EQ(db.clear_finished_transfers(), 2);
    const auto left = db.list_transfers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, failed);
}

TEST_F(DatabaseTest, ListTransfersNewestFirst) {
    const auto a = job("pending", "a");
    const auto b = job("pending", "b");
    const auto c = job("pending", "c");
    const auto all = db.list_transfers();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, c);
    EXPECT_EQ(all[2].id, a);
    // The limit keeps the newest, so two rows are c and b, with b last.
    EXPECT_EQ(db.list_transfers(2).back().id, b);
}

TEST_F(DatabaseTest, TwoThreadsWritingAtOnceLoseNothing) {
    Database other(db.path());  // a second object: another connection set, same file
    // Three writers make 900 activities, below the 2000 the history keeps, so a missing row here
    // means a lost write and not trimming.
    constexpr int N = 300;
    // Two threads share one object and the third uses its own, which covers contention both inside
    // an object and between connections. The tag keeps the paths apart, so no upsert replaces
    // another thread's record.
    auto writer = [&](Database& target, const std::string& tag) {
        for (int i = 0; i < N; ++i) {
            FileRecord r;
            r.relative_path = tag + "/" + std::to_string(i);
            r.last_synced_at = "t";
            target.upsert_record(r);
            target.add_activity(ActivityKind::INFO, r.relative_path, "ok");
        }
    };
    std::thread t1(writer, std::ref(db), "one");
    std::thread t2(writer, std::ref(db), "two");
    std::thread t3(writer, std::ref(other), "three");
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(db.list_records().size(), 3u * N);
    EXPECT_EQ(other.list_activities(10000).size(), 3u * N);
}

TEST_F(DatabaseTest, ClaimsFromManyThreadsAreUnique) {
    constexpr int JOBS = 60;
    for (int i = 0; i < JOBS; ++i) job("pending");
    // One list per thread, so the claims are collected without a lock and read only after the
    // joins.
    std::vector<std::int64_t> claimed[3];
    std::vector<std::thread> threads;
    for (auto& out : claimed)
        threads.emplace_back([&db = db, &out] {
            while (auto j = db.next_pending_transfer()) out.push_back(*j->id);
        });
    for (auto& t : threads) t.join();
    std::set<std::int64_t> all;
    for (const auto& v : claimed) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(JOBS));
}

TEST_F(DatabaseTest, ReopeningKeepsTheData) {
    add("kept");
    // The fixture's db stays open throughout, so under either policy each object must see what the
    // other has written.
    for (const auto policy : {Database::ConnectionPolicy::PER_OPERATION, Database::ConnectionPolicy::PER_THREAD}) {
        Database again(db.path(), policy);
        EXPECT_TRUE(again.get_record("kept"));
        again.add_local_exclusion("x");
        EXPECT_TRUE(db.list_local_exclusions().count("x"));
        // Cleared so that the second policy's check can't pass on what the first round left.
        again.remove_local_exclusion("x");
    }
}

// A file written before records kept the local identity: it opens, its rows
// read with none, and new rows keep theirs.
TEST(DatabaseOpen, RecordsOfAnEarlierVersionGainTheIdentityColumn) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("data/old.db");
    // SQLite creates a missing file but not a missing folder.
    fs::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // The table has no local_identity column, and its one row leaves out the optional values.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE file_records (relative_path TEXT PRIMARY KEY, drive_file_id TEXT, "
                           "is_folder INTEGER NOT NULL DEFAULT 0, local_size INTEGER, local_modified_ns INTEGER, "
                           "local_md5 TEXT, remote_size INTEGER, remote_modified_time TEXT, remote_md5 TEXT, "
                           "status TEXT NOT NULL, last_synced_at TEXT NOT NULL);"
                           "INSERT INTO file_records (relative_path, drive_file_id, status, last_synced_at) "
                           "VALUES ('old', 'id1', 'synced', 't');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    // Opening adds the missing column and keeps the existing row, whose identity then reads as
    // nullopt.
    Database db(file);
    auto old = db.get_record("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->drive_file_id, std::optional<std::string>("id1"));
    EXPECT_EQ(old->local_identity, std::nullopt);
    FileRecord r = *old;
    r.relative_path = "new";
    r.local_identity = "2049:1234";
    db.upsert_record(r);
    Database again(file);  // a second open finds the column in place
    EXPECT_EQ(again.get_record("new")->local_identity, std::optional<std::string>("2049:1234"));
    // A rename must carry the added column too, not just those the table began with.
    again.rename_record_prefix("new", "renamed");
    EXPECT_EQ(again.get_record("renamed")->local_identity, std::optional<std::string>("2049:1234"));
}

TEST(DatabaseOpen, NotAnSqliteFileFailsNamingIt) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("junk.db");
    // Long enough to hold a database header, but without the text every SQLite file starts with.
    pelk::testing::write_file(file, std::string(4096, 'j'));
    // A try block rather than EXPECT_THROW, because the message must be checked for the file's
    // path.
    try {
        Database db(file);
        FAIL() << "opened a file that is not a database";
    } catch (const PelkError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {
// Held by another program: named as such, and the file is left as it is.
TEST(DatabaseOpen, ADatabaseAnotherProgramHoldsIsSaidToBeInUse) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("state/held.db");
    { Database made(file); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
    // The exclusive transaction takes the lock at once, without waiting for a write.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    try {
        Database db(file, Database::ConnectionPolicy::PER_THREAD, 200);
        // The lock may be noticed on opening or only at the first read, so both stand inside the
        // try.
        db.list_records();
        ADD_FAILURE() << "opened a database another program holds";
    } catch (const DatabaseOpenError& e) {
        EXPECT_EQ(e.problem(), DatabaseProblem::LOCKED);
        // Looks for the wording shown to the user, so changing that message means changing this
        // check.
        EXPECT_NE(std::string(e.what()).find("em uso por outro programa"), std::string::npos) << e.what();
    }
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    // In exclusive locking mode the end of the transaction doesn't give up the file lock; closing
    // the connection does. Only then can the last open succeed.
    sqlite3_close(other);
    EXPECT_NO_THROW(Database again(file));
}
}  // namespace
