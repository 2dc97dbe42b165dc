// One pass per root and database across processes: a pass finds another
// program's pass through the lock files and waits for it (or, when asked
// not to wait, says who holds it). The other program is a real second
// process here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sync/pass_lock.h"
#include "sync_fixture.h"

using namespace std::chrono_literals;
using pelk::SyncBusyElsewhere;
using pelk::SyncEngine;
using pelk::testing::SyncFixture;

namespace {

// A child process that holds a lock file, as another program's pass does,
// until release() (or its end).
class OtherProgram {
public:
    OtherProgram(const std::filesystem::path& lock_path, const std::string& origin) {
        std::filesystem::create_directories(lock_path.parent_path());
        // The child sends one byte on "ready" once it holds the lock; the parent holds the write
        // end of "done" open for as long as the lock must stay taken.
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
        // Prepared before the fork: the child only makes system calls.
        const std::string path = lock_path.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            // Opened after the fork on purpose: flock belongs to the open file description, so a
            // descriptor inherited from the parent would keep the lock alive after the child ends.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            char text[128];
            const int n = std::snprintf(text, sizeof text, R"({"program":"pelk-drive","pid":%d,"origin":"%s"})",
                                        static_cast<int>(::getpid()), origin.c_str());
            // The text goes in only under the lock, and the file is emptied first so that no tail
            // of a longer earlier text stays behind it.
            if (::ftruncate(fd, 0) != 0 || ::write(fd, text, static_cast<std::size_t>(n)) != n) ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            // End of file comes only when every write end is closed, which is why the child closed
            // its own copy of done[1] above. It also comes if the test process dies, so no child
            // outlives it holding the lock.
            char c;
            (void)::read(done[0], &c, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char c = 0;
        // A child that failed exits without writing, and read then returns 0 instead of blocking,
        // because the parent has closed its own copy of ready[1].
        if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("the other program did not take the lock");
        ::close(ready[0]);
    }
    ~OtherProgram() { release(); }
    void release() {
        // A second call does nothing, so the destructor may follow an explicit release().
        if (done_ < 0) return;
        ::close(done_);
        done_ = -1;
        // The kernel drops the lock when the child exits; waiting for that exit means the lock is
        // free once release() returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
};

class PassLockTest : public ::testing::TestWithParam<bool> {};  // the database's lock or the root's

std::filesystem::path held_file(SyncFixture& f, bool database) {
    return database ? pelk::database_lock_file(f.db->path()) : pelk::root_lock_file(f.root);
}

TEST_P(PassLockTest, APassWaitsForAnotherProgramsPass) {
    SyncFixture f;
    f.write("a.txt", "a");
    OtherProgram other(held_file(f, GetParam()), "automatic");
    // The release needs its own thread because f.pass() blocks this one until the lock is free.
    std::thread releaser([&] {
        std::this_thread::sleep_for(1500ms);
        other.release();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = f.pass();
    const auto waited = std::chrono::steady_clock::now() - started;
    releaser.join();
    // The thread's 1500 ms may begin before "started" is read, so the bound leaves 100 ms of
    // slack.
    EXPECT_GE(waited, 1400ms);
    EXPECT_EQ(result.uploaded, 1);
    ASSERT_FALSE(f.statuses.empty());
    // "automática" answers the origin "automatic" that the child wrote into the lock file.
    EXPECT_EQ(f.statuses.front(), "Aguardando a sincronização automática terminar…");
}

TEST_P(PassLockTest, WithoutWaitingItSaysWhoHoldsTheLockAndTouchesNothing) {
    SyncFixture f;
    f.write("a.txt", "a");
    OtherProgram other(held_file(f, GetParam()), "manual");
    SyncEngine engine(f.config, *f.db, f.side->gateway());
    engine.set_wait_for_other_programs(false);
    try {
        engine.sync_once();
        FAIL() << "the pass ran";
    } catch (const SyncBusyElsewhere& e) {
        EXPECT_EQ(std::string(e.what()), "Outra sincronização desta pasta já está em andamento (pelk-drive, processo " +
                                             std::to_string(other.pid()) + "). Tente de novo quando ela terminar.");
    }
    EXPECT_TRUE(f.db->list_records().empty());
    EXPECT_TRUE(f.drive_tree().empty());
}

TEST_P(PassLockTest, ACancelEndsTheWait) {
    SyncFixture f;
    f.write("a.txt", "a");
    OtherProgram other(held_file(f, GetParam()), "manual");
    SyncEngine engine(f.config, *f.db, f.side->gateway(),
                      [&](const std::string& s) { f.record_status(s); });
    // The other program keeps its lock until the end of the test, so only the cancel can end this
    // wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        engine.cancel();
    });
    const auto result = engine.sync_once();
    canceller.join();
    EXPECT_EQ(result.total_changes(), 0);
    EXPECT_TRUE(f.drive_tree().empty());
    EXPECT_EQ(f.statuses.front(), "Aguardando a sincronização manual terminar…");
}

INSTANTIATE_TEST_SUITE_P(Locks, PassLockTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Database" : "Root"; });

}  // namespace
