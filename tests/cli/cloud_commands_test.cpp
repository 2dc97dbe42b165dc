// The Drive and queue commands of pelkdrive-cli against the emulator, as a
// user runs them, including a queue run killed mid-upload.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/md5.h"
#include "core/paths.h"
#include "database.h"
#include "runtime.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "transfers/transfer_queue.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

// Goes up two levels from the running test binary: from /b/tests/t to /b/pelkdrive-cli. The CLI
// must therefore sit one folder above the tests.
fs::path cli_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli"; }

struct CliRun {
    // Stays -1 when popen fails, so a command that never started cannot pass for a success.
    int code = -1;
    std::string out;
    std::string err;
};

// The text goes through a shell, so callers must quote paths and names themselves. Output is read
// to its end before pclose, which keeps the child from blocking on a full pipe. Errors go to a
// file named after this process, so calls must run one after another.
CliRun run(const std::string& args) {
    CliRun r;
    const fs::path err_file = fs::temp_directory_path() / ("pelk-cli-err-" + std::to_string(::getpid()));
    const std::string command = "'" + cli_path().string() + "' " + args + " 2>'" + err_file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) r.out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = testing::read_file(err_file);
    fs::remove(err_file);
    return r;
}

// Parses without exceptions: output that is not JSON gives a discarded value, which the caller's
// own checks then reject.
nlohmann::json json_of(const CliRun& r) { return nlohmann::json::parse(r.out, nullptr, false); }

class CloudCommandsTest : public ::testing::Test {
protected:
    // Puts on disk what the separate CLI process needs: the client file, the configuration and an
    // authorisation with an hour left, so no command has to open a browser.
    void SetUp() override {
        if (!fs::exists(cli_path())) GTEST_SKIP() << "pelkdrive-cli not built";
        AppConfig config;
        config.credentials_path = home.path("credentials.json").string();
        drive.write_client_file(config.credentials_path);
        // Small pieces make a file of a few megabytes take several requests, which the killed
        // upload below relies on.
        config.chunk_size_mb = 1;
        ConfigStore().save(config);
        build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
    }
    // The emulator logs a request after answering it: wait until the log stops growing.
    void settle() {
        // Counts before and after each pause: 4 then 5 goes round again, 5 and 5 ends. The
        // variable is declared outside the loop because the condition reads it.
        std::size_t seen = 0;
        do {
            seen = drive->requests().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (seen != drive->requests().size());
    }

    testing::TestHome home;
    testing::EmulatorFixture drive;
};

TEST_F(CloudCommandsTest, EachDriveCommandWorksAndListingsSpeakJson) {
    const std::string docs = drive->add_folder("Documentos");
    drive->add_file("contrato.pdf", "pdf", docs);

    // The quotes carry the outer spaces through the shell; the folder must still be found as
    // Fotos, so the command trims the name.
    CliRun made = run("mkdir '  Fotos ' --in " + docs);
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string photos = made.out.substr(0, made.out.find('\n'));
    EXPECT_EQ(drive->find_path("Documentos/Fotos"), photos);

    CliRun listing = run("ls " + docs + " --json");
    ASSERT_EQ(listing.code, 0) << listing.err;
    const auto items = json_of(listing);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["name"], "Fotos");  // folders first
    EXPECT_FALSE(items[0].contains("size"));
    EXPECT_EQ(items[1]["name"], "contrato.pdf");
    // Drive's API sends 64-bit numbers as JSON strings, and the listing keeps that form; the
    // content "pdf" is three bytes.
    EXPECT_EQ(items[1]["size"], "3");
    EXPECT_EQ(items[1]["parents"], nlohmann::json::array({docs}));
    for (const char* key : {"id", "mimeType", "modifiedTime"}) EXPECT_TRUE(items[1].contains(key)) << key;
    EXPECT_NE(run("ls " + docs).out.find("contrato.pdf"), std::string::npos);

    // The id is taken before the rename and stays valid after it, so the remaining commands
    // address the file by id.
    const std::string file = *drive->find_path("Documentos/contrato.pdf");
    EXPECT_EQ(run("rename " + file + " 'acordo.pdf'").code, 0);
    EXPECT_EQ(json_of(run("search acordo --json")).at(0)["id"], file);
    CliRun link = run("link " + file);
    EXPECT_EQ(link.code, 0);
    EXPECT_NE(link.out.find(file), std::string::npos) << link.out;
    EXPECT_EQ(run("share " + file + " Bia@Example.com --writer").code, 0);
    // The file now has a link and a person it is shared with; the count of one shows that the
    // person is not counted as a link.
    EXPECT_NE(run("unlink " + file).out.find("1 link(s)"), std::string::npos);
    EXPECT_EQ(run("rm " + file).code, 0);
    EXPECT_EQ(json_of(run("trash --json")).at(0)["id"], file);
    EXPECT_EQ(run("restore " + file).code, 0);
    EXPECT_TRUE(json_of(run("trash --json")).empty());
    EXPECT_TRUE(json_of(run("shared --json")).is_array());

    CliRun bad = run("mkdir ..");
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("Informe um nome de pasta válido."), std::string::npos);
}

TEST_F(CloudCommandsTest, UploadAndDownloadGoThroughTheQueue) {
    testing::write_file(home.path("envio/a.txt"), "aaa");
    testing::write_file(home.path("envio/sub/b.txt"), "bb");
    testing::write_file(home.path("solto.txt"), "s");
    CliRun up = run("upload '" + home.path("envio").string() + "' '" + home.path("solto.txt").string() + "'");
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_NE(up.out.find("Processando envio…"), std::string::npos) << up.out;
    EXPECT_EQ(drive->content(*drive->find_path("envio/sub/b.txt")), "bb");
    EXPECT_EQ(drive->content(*drive->find_path("solto.txt")), "s");

    CliRun down = run("download " + *drive->find_path("envio") + " --to '" + home.path("baixados").string() + "'");
    ASSERT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(testing::read_file(home.path("baixados/envio/sub/b.txt")), "bb");

    const auto jobs = json_of(run("queue list --json"));
    // A folder is one job however many files it holds: envio, solto.txt and the download make
    // three, listed in the order they were queued.
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]["direction"], "upload");
    EXPECT_EQ(jobs[0]["status"], "completed");
    EXPECT_EQ(jobs[0]["display_name"], "envio");
    // The job adds up its files: three bytes of a.txt and two of b.txt.
    EXPECT_EQ(jobs[0]["transferred_bytes"], 5);
    EXPECT_EQ(jobs[0]["total_bytes"], 5);
    EXPECT_EQ(jobs[0]["attempts"], 1);
    EXPECT_EQ(jobs[0]["error"], "");
    EXPECT_EQ(jobs[2]["direction"], "download");
    EXPECT_EQ(run("queue clear").out, "3 transferência(s) removida(s).\n");

    CliRun missing = run("upload '" + home.path("não-existe").string() + "'");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("Arquivo ou pasta não encontrado: " + home.path("não-existe").string()),
              std::string::npos);
    // The queue was emptied just above, so an empty list shows that the missing path was refused
    // before any job was created.
    EXPECT_TRUE(json_of(run("queue list --json")).empty());
}

TEST_F(CloudCommandsTest, AQueueRunKilledMidUploadIsCompletedByTheNextRunWithoutDuplicates) {
    const fs::path big = home.path("video.bin");
    {
        std::string content(static_cast<std::size_t>(6 * 1048576), '\0');
        // The pattern repeats every 251 bytes, which does not divide a 1 MiB piece, so a piece
        // written at the wrong offset changes the checksum.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
        testing::write_file(big, content);
    }
    Database database(database_file());
    auto client = testing::emulator_client(drive);
    // The temporary queue only records the job; the CLI processes do the transfer, and this test
    // follows it through the shared database.
    const auto id = TransferQueue(database, *client).enqueue_upload(big, "root");
    // Slow pieces, so the first run is surely in the middle when it is killed.
    drive_emulator::FaultRule slow;
    slow.method = "PUT";
    slow.path = "^/upload/";
    slow.delay_ms = 250;
    slow.times = -1;
    const int fault = drive->add_fault(slow);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its output to /dev/null and becomes the CLI. If exec fails, _exit leaves at
    // once without running the cleanup copied from the parent.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(cli_path().c_str(), "pelkdrive-cli", "queue", "run", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 2 of the 6 MiB to be recorded, so there is progress to resume. The deadline keeps
    // a stalled upload from hanging the test.
    while (database.get_transfer(id)->transferred_bytes < 2 * 1048576 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False if the child ended by itself, whether exec failed or the upload finished first; the
    // rest would then prove nothing about an interrupted run.
    ASSERT_TRUE(WIFSIGNALED(status));
    // SIGKILL cannot be handled, so the row is left as it was, and the next run must pick up a job
    // still marked running.
    EXPECT_EQ(database.get_transfer(id)->status, "running");
    EXPECT_EQ(drive->children(drive->root_id()).size(), 0u);

    drive->remove_fault(fault);
    // Late log entries of the first run must arrive before the count and the clearing, or they
    // would be charged to the second run.
    settle();
    std::int64_t sent_before = 0;
    for (const auto& r : drive->requests())
        if (r.method == "PUT") sent_before += r.bytes_in;
    drive->clear_requests();
    CliRun again = run("queue run");
    EXPECT_EQ(again.code, 0) << again.err;
    settle();
    const auto job = database.get_transfer(id);
    EXPECT_EQ(job->status, "completed");
    // The killed run counts as the first attempt.
    EXPECT_EQ(job->attempts, 2);
    const auto files = drive->children(drive->root_id());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(drive->file(files[0])->value("md5Checksum", ""), md5_file(big));
    // The second run went on from what Drive held, with no new session.
    std::int64_t sent_after = 0;
    for (const auto& r : drive->requests())
        if (r.method == "PUT") sent_after += r.bytes_in;
    EXPECT_EQ(drive->count_requests("POST", "^/upload/"), 0u);
    // At least 2 MiB had been recorded as sent, so a resumed run has to send less than the whole
    // file; starting over would send all 6 MiB.
    EXPECT_LT(sent_after, static_cast<std::int64_t>(fs::file_size(big)));
    EXPECT_GT(sent_before, 0);
}

}  // namespace
}  // namespace pelk
