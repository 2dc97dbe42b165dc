// `pelkdrive-cli watch`: runs the automatic service in the foreground,
// prints what each pass gave, and ends cleanly when interrupted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "auth/oauth_credentials.h"
#include "core/config.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace fs = std::filesystem;

namespace {

fs::path cli_path() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli";
}

// std::system gives a wait status, not an exit code, so it is decoded here; -1 stands for a
// command that did not exit normally.
int run_quietly(const std::string& args) {
    std::string command = "'" + cli_path().string() + "' " + args + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WatchCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(cli_path())) GTEST_SKIP() << "pelkdrive-cli not built";
    }
    pelk::testing::TestHome home;
};

TEST_F(WatchCommandTest, WithoutAFolderFailsWithItsMessage) {
    std::string command = "'" + cli_path().string() + "' watch 2>&1";
    // Reading to the end of the output before pclose is possible because the command is expected
    // to fail at once instead of staying in the foreground.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 1024> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("Escolha e salve uma pasta local primeiro."), std::string::npos) << out;
}

TEST_F(WatchCommandTest, PrintsEachFailedPassAndEndsWhenInterrupted) {
    const fs::path root = home.path("Sync");
    ASSERT_EQ(run_quietly("config set local_root '" + root.string() + "'"), 0);
    // Made before the fork so that both processes share it. The parent then closes its writing
    // end, as otherwise reading would never reach end of file once the child is gone.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its output into the pipe and becomes the command line. If exec fails, _exit
    // leaves with 127 at once, so a second copy of the test program never goes on running.
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(out_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::execl(cli_path().c_str(), "pelkdrive-cli", "watch", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);

    // Without a signed-in account every automatic pass fails with that message.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The search covers all output so far, not only the newest piece, because one read may end in
    // the middle of the message.
    while (out.find("Nenhuma sessão válida do Google foi encontrada.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        // The one-second limit brings the loop back to its deadline even when the child prints
        // nothing.
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        // End of file or an error: the child has closed its output, so no more text can come and
        // the check below decides.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(out.find("Nenhuma sessão válida do Google foi encontrada."), std::string::npos) << out;
    // The test does not create this directory, so its presence shows that the program did.
    EXPECT_TRUE(fs::is_directory(root));

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out_pipe[0]);
    // True only if the process ended by itself. Had SIGINT kept its default action, the child
    // would count as killed by a signal and fail here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Reads the child's output until `count` result lines have come (or time is up).
int read_results(int fd, std::string& out, int count, std::chrono::seconds limit) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // May return more than count when one read brings several results, and fewer on timeout or end
    // of output; callers compare for equality, so both make them fail.
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        const std::string piece(buf, static_cast<std::size_t>(n));
        out += piece;
        // Each closing brace counts as one result. This holds only while a result is a flat JSON
        // object with no brace in its texts.
        for (char c : piece) seen += c == '}';
    }
    return seen;
}

// Syncing a folder, or the whole of My Drive (whose root is checked by the
// account's own ID): an unchanged automatic pass asks Drive at most twice.
class WatchUnchangedPass : public WatchCommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchUnchangedPass, MakesAtMostTwoRequestsOnALargeTree) {
    const bool whole_drive = GetParam();
    pelk::testing::EmulatorFixture drive;
    pelk::AppConfig config;
    config.credentials_path = home.path("credentials.json").string();
    drive.write_client_file(config.credentials_path);
    config.local_root = home.path("Sync").string();
    // The shortest interval the configuration accepts, so that three passes fit into the time
    // limits.
    config.sync_interval_seconds = 5;
    config.sync_to_drive_root = whole_drive;
    pelk::ConfigStore().save(config);
    pelk::build_authenticator(config)._save(
        drive.credentials(pelk::Credentials::Clock::now() + std::chrono::hours(1)));
    // The alias "root" stands for the top of My Drive; otherwise the tree goes into the folder the
    // program syncs by default.
    const auto folder = whole_drive ? std::string("root") : drive->add_folder("PelkDrive");
    // 40 folders with 3 files each give 120 files. The target plus its 40 folders make the 41
    // listings of the first pass, a cost that would stand out if an unchanged pass repeated it.
    for (int i = 0; i < 40; ++i) {
        const auto sub = drive->add_folder("pasta " + std::to_string(i), folder);
        for (int j = 0; j < 3; ++j) drive->add_file("f" + std::to_string(j) + ".txt", "x", sub);
    }

    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Only stdout goes into the pipe here, so braces in messages on stderr cannot be counted as
    // results.
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(out_pipe[0]);
        ::execl(cli_path().c_str(), "pelkdrive-cli", "watch", "--json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    std::string out;
    // The first pass walks the tree (41 listings) and downloads it.
    ASSERT_EQ(read_results(out_pipe[0], out, 1, std::chrono::seconds(60)), 1) << out;
    // Right after a result the next pass is an interval away.
    drive->clear_requests();
    // The request log was emptied after the first result, so it now holds only what these two
    // unchanged passes, and perhaps the start of another, ask for.
    const int passes = read_results(out_pipe[0], out, 2, std::chrono::seconds(60));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_pipe[0]);
    // Read after waitpid, when the child can send nothing more and the log is final.
    const auto log = drive->requests();
    // Checked only now so that a shortfall does not leave the child running.
    ASSERT_EQ(passes, 2) << out;
    std::string listing;
    // Each pass ends its reading of Drive with the changes feed; what follows
    // the last feed request is a pass the interrupt cut short.
    std::size_t lists = 0, feeds = 0, counted = 0;
    // Finds where the last complete pass ends. If the log reads other, changes, other, changes,
    // other, then feeds is 2 and counted is 4; 4 is within 2 * 2, and the fifth request is left
    // out.
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& r = log[i];
        listing += r.method + " " + r.path + "?" + r.query + "\n";
        // The whole path is compared, so a request for a single item, which has its ID after this
        // path, is not taken for a listing.
        lists += r.path == "/drive/v3/files" ? 1 : 0;
        if (r.path == "/drive/v3/changes") {
            ++feeds;
            counted = i + 1;
        }
    }
    // Without this floor an empty log would pass the next check as 0 <= 0.
    ASSERT_GE(feeds, 2u) << listing;
    EXPECT_LE(counted, 2 * feeds) << listing;
    // Unlike the limit above, this covers the whole log, including the pass that was cut short.
    EXPECT_EQ(lists, 0u) << listing;
    std::fprintf(stderr, "requests of %zu unchanged watch passes:\n%s", feeds, listing.c_str());
}

// Runs the test once per target, and the names show which of the two failed.
INSTANTIATE_TEST_SUITE_P(Targets, WatchUnchangedPass, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WholeDrive" : "Folder"; });

}  // namespace
