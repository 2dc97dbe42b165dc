// `pelkdrive-cli sync` against the emulator: its exit codes, the pass lock
// shared with other programs (real second processes), and the confirmation
// of a changed pair of folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/oauth_credentials.h"
#include "core/config.h"
#include "core/file_lock.h"
#include "core/paths.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/run_command.h"
#include "support/test_home.h"
#include "sync/pass_lock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelk {
namespace {

using CliRun = testing::CommandRun;  // stdout and stderr together

fs::path cli_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli"; }

CliRun run(const std::string& args) {
    return testing::run_command("'" + cli_path().string() + "' " + args + " 2>&1");
}

class SyncCommandTest : public ::testing::Test {
protected:
    // The order matters: the credentials path must be in the config before the client file is
    // written there and before the authenticator is built from it. Saving the config is what lets
    // the child process see these settings, as it shares only the home with the test.
    void SetUp() override {
        if (!fs::exists(cli_path())) GTEST_SKIP() << "pelkdrive-cli not built";
        config.credentials_path = home.path("credentials.json").string();
        drive.write_client_file(config.credentials_path);
        config.local_root = root.string();
        ConfigStore().save(config);
        // Stores a session that stays valid for an hour, so the command finds a signed-in account
        // without any browser step.
        build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
        folder = drive->add_folder("PelkDrive");
    }
    testing::TestHome home;
    testing::EmulatorFixture drive;
    AppConfig config;
    // Initialised from home, so it must stay declared after it; members are built in declaration
    // order.
    fs::path root = home.path("home/Sync");
    std::string folder;
};

TEST_F(SyncCommandTest, PathsThatFailGiveTheirOwnExitCodeAndJsonStillCounts) {
    drive->add_file("ok.txt", "conteúdo", folder);
    drive->add_native("Formulário", "application/vnd.google-apps.form", folder);  // has no export
    const CliRun r = run("sync --json");
    EXPECT_EQ(r.code, 3) << r.out;
    // Messages on stderr may surround the JSON in the merged output. The slice runs from the first
    // brace that ends its line to the last closing brace, and the + 1 keeps that last brace in.
    const auto json_start = r.out.find("{\n");
    ASSERT_NE(json_start, std::string::npos) << r.out;
    const auto counts = nlohmann::json::parse(r.out.substr(json_start, r.out.rfind('}') - json_start + 1));
    // One file fails and the other still arrives: a failing path does not stop the pass, it only
    // turns the exit code into 3.
    EXPECT_EQ(counts["errors"], 1);
    EXPECT_EQ(counts["downloaded"], 1);
}

TEST_F(SyncCommandTest, AnotherProgramsPassMakesItWaitOrSayWhoHoldsIt) {
    // The test process itself plays the other program by holding the lock file of the same
    // database the child will use.
    FileLock held(database_lock_file(database_file()));
    // The text stored with the lock is what the child reports: program and pid appear in the
    // refusal below, and the automatic origin in the waiting message.
    ASSERT_TRUE(held.try_lock(R"({"program":"pelk-drive","pid":4242,"origin":"automatic"})"));

    const CliRun refused = run("sync --no-wait");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Outra sincronização desta pasta já está em andamento (pelk-drive, processo 4242)."),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(root / ".pelkdrive")) << "the refused pass touched the folder";

    // run() blocks until the child ends, so it needs its own thread. A timeout after 1.5 seconds
    // means the child is still waiting for the lock.
    auto waiting = std::async(std::launch::async, [] { return run("sync"); });
    EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout) << "it did not wait";
    // Must come before get(), which blocks until the child has finished its pass.
    held.unlock();
    const CliRun waited = waiting.get();
    EXPECT_EQ(waited.code, 0) << waited.out;
    EXPECT_NE(waited.out.find("Aguardando a sincronização automática terminar…"), std::string::npos) << waited.out;
}

TEST_F(SyncCommandTest, TwoCommandLinesTakeTurns) {
    drive->add_file("a.txt", "a", folder);
    // Delays the matching requests by 1.5 seconds each, which stretches the first pass enough for
    // another process to meet its lock.
    drive_emulator::FaultRule slow;
    slow.method = "GET";
    slow.path = "/download/|alt=media|/files/[^/]+$";
    slow.delay_ms = 1500;
    slow.times = -1;
    drive->add_fault(slow);
    auto first = std::async(std::launch::async, [] { return run("sync"); });
    // Once the first holds the lock, a second one that may not wait names it.
    CliRun refused;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // An early try may win the lock before the first process takes it and then end with another
    // code, so the loop repeats until a refusal gives 1. The deadline keeps it from running
    // forever if none comes; the message check then fails.
    do {
        std::this_thread::sleep_for(100ms);
        refused = run("sync --no-wait");
    } while (refused.code != 1 && std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(refused.out.find("(pelkdrive-cli, processo "), std::string::npos) << refused.out;
    // Without --no-wait this run waits its turn if the first is still busy, so both have to end
    // with 0.
    const CliRun second = run("sync");
    EXPECT_EQ(first.get().code, 0);
    EXPECT_EQ(second.code, 0) << second.out;
    drive->clear_faults();
}

TEST_F(SyncCommandTest, AChangedLocalFolderNeedsTheConfirmation) {
    testing::write_file(root / "a.txt", "a");
    // This pass uploads a.txt and ties the Drive folder to the first local folder; without it the
    // later change would have nothing to differ from.
    ASSERT_EQ(run("sync").code, 0);
    const fs::path other = home.path("home/Outra");
    testing::write_file(other / "b.txt", "b");
    ASSERT_EQ(run("config set local_root '" + other.string() + "'").code, 0);

    const CliRun stopped = run("sync");
    EXPECT_EQ(stopped.code, 1);
    EXPECT_NE(stopped.out.find("não é a que vinha sendo sincronizada"), std::string::npos) << stopped.out;
    EXPECT_NE(stopped.out.find("pelkdrive-cli sync --accept-new-folder"), std::string::npos) << stopped.out;
    // The file is already in Drive, so its absence here shows that the stopped pass downloaded
    // nothing.
    EXPECT_FALSE(fs::exists(other / "a.txt"));

    const CliRun confirmed = run("sync --accept-new-folder");
    EXPECT_EQ(confirmed.code, 0) << confirmed.out;
    // After the confirmation the new folder receives what Drive held and keeps its own file, and
    // the old folder is left as it was.
    EXPECT_TRUE(fs::exists(other / "a.txt"));
    EXPECT_TRUE(fs::exists(other / "b.txt"));
    EXPECT_TRUE(fs::exists(root / "a.txt"));
}

TEST_F(SyncCommandTest, ConfigSetRefusesARootHoldingTheProgramsOwnFolders) {
    // The value is sent in single quotes, so the shell does not expand the tilde and the program
    // has to recognise it itself.
    for (const std::string& bad : {std::string("~"), std::string("/"), data_dir().string()}) {
        const CliRun r = run("config set local_root '" + bad + "'");
        EXPECT_EQ(r.code, 1) << bad;
        EXPECT_NE(r.out.find(MSG_LOCAL_ROOT_UNSAFE), std::string::npos) << bad << ": " << r.out;
    }
    // The folder saved in SetUp is still there after all three refusals.
    EXPECT_EQ(ConfigStore().load().local_root, root.string());
}

}  // namespace
}  // namespace pelk
