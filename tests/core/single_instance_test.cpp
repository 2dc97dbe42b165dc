/*
 * Checks that one process at a time can hold the lock file and that the file names its holder's
 * PID. Real child processes compete for the lock: one takes it and stays alive until killed,
 * others try once and answer through their exit status. The parent must wait for the holder's
 * report before it competes, and must reap the killed holder before it takes the lock itself.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "core/single_instance.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;
using pelk::testing::read_file;

namespace {

// A child process that takes the lock, reports through a pipe and waits to be killed.
pid_t start_holder(const fs::path& lock, int& report_fd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        SingleInstance instance(lock);
        const char result = instance.acquire() ? '1' : '0';
        if (::write(fds[1], &result, 1) != 1) ::_exit(3);
        // Never returning keeps the instance alive and the lock held, and means that only the
        // kill, not a destructor, can free it.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    // The caller closes this end. With the parent's write end already closed, a child that dies
    // early makes the read return 0 instead of blocking.
    report_fd = fds[0];
    return pid;
}

// A child process that tries once; exit status 0 when it took the lock, 1 when refused.
int try_in_child(const fs::path& lock) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, so no destructor runs in it, not even for the copy of a
        // parent's instance it got from fork.
        SingleInstance instance(lock);
        ::_exit(instance.acquire() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which can't pass for taken or refused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstIsKilled) {
    pelk::testing::TestHome home;
    const fs::path lock = home.path("data/pelk_drive.lock");
    int report = -1;
    const pid_t holder = start_holder(lock, report);
    ASSERT_GT(holder, 0);
    char result = 0;
    ASSERT_EQ(::read(report, &result, 1), 1);  // blocks until the child has tried
    ::close(report);
    ASSERT_EQ(result, '1');
    EXPECT_EQ(read_file(lock), std::to_string(holder));

    EXPECT_EQ(try_in_child(lock), 1);
    EXPECT_EQ(read_file(lock), std::to_string(holder));  // the holder's PID stays

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    SingleInstance next(lock);
    EXPECT_TRUE(next.acquire());
    EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
    EXPECT_EQ(try_in_child(lock), 1);
    next.release();
    EXPECT_FALSE(next.held());
    EXPECT_EQ(try_in_child(lock), 0);
    next.release();  // not held: nothing happens
}

TEST(SingleInstance, EmptyOrStaleFileIsTakenOver) {
    pelk::testing::TestHome home;
    const fs::path lock = home.path("lock");
    // The second text is longer than a PID, so equality below also proves that the old content was
    // cut off.
    for (const std::string before : {"", "123456789 and more"}) {
        pelk::testing::write_file(lock, before);
        SingleInstance instance(lock);
        ASSERT_TRUE(instance.acquire());
        EXPECT_EQ(read_file(lock), std::to_string(::getpid())) << before;
    }
}

TEST(SingleInstance, UncreatableFolderFailsTheStart) {
    pelk::testing::TestHome home;
    pelk::testing::write_file(home.path("not_a_dir"), "x");
    SingleInstance instance(home.path("not_a_dir/sub/pelk_drive.lock"));
    EXPECT_THROW(instance.acquire(), fs::filesystem_error);
}

}  // namespace
