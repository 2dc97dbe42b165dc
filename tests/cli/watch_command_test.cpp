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

#include "support/test_home.h"

namespace fs = std::filesystem;

namespace {

fs::path cli_path() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli";
}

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
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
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
    while (out.find("Nenhuma sessão válida do Google foi encontrada.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(out.find("Nenhuma sessão válida do Google foi encontrada."), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(root));

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
