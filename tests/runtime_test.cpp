// The builders: sign-in joined to the Drive client and to one sync pass,
// and the one cancel token that reaches every slow part of a pass.
#include <gtest/gtest.h>

#if __has_include("support/emulator_fixture.h")

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "auth/oauth_credentials.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "database.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t MIB = 1048576;

AppConfig config_in(const testing::TestHome& home, testing::EmulatorFixture& drive) {
    AppConfig config;
    config.credentials_path = home.path("credentials.json").string();
    drive.write_client_file(config.credentials_path);
    config.chunk_size_mb = 2;
    return config;
}

TEST(BuildDrive, SignsInSilentlyFromTheSavedAuthorisationAndReachesDrive) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    const auto config = config_in(home, drive);
    build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));

    const auto client = build_drive(config, false, false);
    EXPECT_EQ(client->chunk_size(), 2 * 1048576);
    EXPECT_EQ(client->account_info().at("email"), "ana@example.com");
    // An access token that Drive stops accepting is renewed with the refresh token.
    drive->expire_access_tokens();
    EXPECT_EQ(client->account_info().at("name"), "Ana Souza");
}

TEST(BuildDrive, WithoutASavedAuthorisationSilentSignInFails) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    EXPECT_THROW(build_drive(config_in(home, drive), false, false), AuthenticationRequired);
}

TEST(BuildDrive, ACancelAbandonsTheWaitForTheBrowser) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    DriveOptions options;
    options.allow_interactive = true;
    options.cancel = make_cancel_token();
    std::promise<void> opened;
    options.sign_in.open_browser = [&](const std::string&) { opened.set_value(); };  // nobody answers
    const auto cancel = options.cancel;
    auto running = std::async(std::launch::async, [&] { return build_drive(config_in(home, drive), std::move(options)); });
    ASSERT_EQ(opened.get_future().wait_for(20s), std::future_status::ready);
    cancel->cancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(running.get(), OperationCancelled);
}

// A pass against the emulator with a saved sign-in, a local root and the
// status lines it sent.
struct PassFixture {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    AppConfig config;
    std::unique_ptr<Database> db;
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> statuses;
    std::int64_t progress_calls = 0;

    PassFixture() {
        config = config_in(home, drive);
        config.chunk_size_mb = 1;
        config.local_root = home.path("Pelk Drive").string();
        fs::create_directories(config.local_root);
        build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
        db = std::make_unique<Database>(home.path("data/pelk_drive.db"));
    }
    PassOptions options(const CancelTokenPtr& cancel) {
        PassOptions o;
        o.drive.allow_interactive = false;
        o.drive.cancel = cancel;
        o.drive.status = [this](const std::string& text) {
            std::lock_guard lock(m);
            statuses.push_back(text);
            changed.notify_all();
        };
        o.progress = [this](const std::string&, std::int64_t, std::int64_t) {
            std::lock_guard lock(m);
            ++progress_calls;
            changed.notify_all();
        };
        return o;
    }
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 30s, pred);
    }
    bool saw_status(const std::regex& pattern) {
        for (const auto& s : statuses)
            if (std::regex_match(s, pattern)) return true;
        return false;
    }
};

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(11);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(PassCancel, StopDuringALongTransferReturnsWithinOnePiece) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        PassFixture f;
        const std::string content = random_bytes(static_cast<std::size_t>(8 * MIB));
        // Every piece takes 1.5 s: the whole file would need about 12 s.
        drive_emulator::FaultRule slow;
        slow.method = upload ? "PUT" : "GET";
        slow.path = upload ? "^/upload/drive/v3/files" : "^/drive/v3/files/[^/]+$";
        slow.delay_ms = 1500;
        slow.times = -1;
        if (upload) {
            testing::write_file(fs::path(f.config.local_root) / "grande.bin", content);
        } else {
            f.drive->add_file("grande.bin", content, f.drive->add_folder(std::string(DEFAULT_REMOTE_FOLDER)));
        }
        f.drive->add_fault(slow);
        auto cancel = make_cancel_token();
        auto pass = build_pass(f.config, *f.db, f.options(cancel));
        auto running = std::async(std::launch::async, [&] { return pass->sync_once(); });
        // The first piece has gone through: the transfer is under way.
        ASSERT_TRUE(f.wait([&] { return f.progress_calls >= 1; }));
        const auto asked = Clock::now();
        cancel->cancel();
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        EXPECT_LT(seconds_since(asked), 1.5);  // not even the piece in flight is awaited
        const SyncResult result = running.get();
        EXPECT_TRUE(result.cancelled);
        EXPECT_EQ(result.errors, 0);  // a cancel is no failure of the path
        EXPECT_EQ(result.total_changes(), 0);
        if (upload) {
            EXPECT_FALSE(f.drive->find_path(std::string(DEFAULT_REMOTE_FOLDER) + "/grande.bin"));
        } else {
            // Neither the file nor its partial download is left behind.
            // (the program's own folder holds the root's marker, and the
            // partial download would be in its staging folder).
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(f.config.local_root))
                if (e.is_regular_file() && e.path().filename() != "pasta.id" && e.path().filename() != "sync.lock")
                    names.push_back(path_utf8(e.path().lexically_relative(f.config.local_root)));
            EXPECT_TRUE(names.empty()) << names.front();
        }
        std::lock_guard lock(f.m);
        EXPECT_EQ(f.statuses.end()[-2], "Sincronização cancelada.");
    }
}

// Drive tells one of four transfer workers to slow down: the pass's other
// clients wait out the same pause (each says so) and the pass ends well.
TEST(PassWorkers, ARateLimitPausesEveryWorkerOfThePass) {
    PassFixture f;
    f.config.max_workers = 4;
    for (int i = 0; i < 8; ++i)
        testing::write_file(fs::path(f.config.local_root) / ("f" + std::to_string(i) + ".txt"), "conteúdo " + std::to_string(i));
    drive_emulator::FaultRule busy;
    busy.method = "POST";
    busy.path = "^/upload/drive/v3/files";
    busy.status = 429;
    busy.retry_after = 1;
    busy.skip = 1;
    f.drive->add_fault(busy);
    auto cancel = make_cancel_token();
    PassOptions options = f.options(cancel);
    options.parallel_transfers = true;
    const SyncResult result = build_pass(f.config, *f.db, std::move(options))->sync_once();
    EXPECT_EQ(result.uploaded, 8);
    EXPECT_EQ(result.errors, 0);
    const std::regex waiting("Aguardando o Google Drive até .*…");
    std::lock_guard lock(f.m);
    EXPECT_GE(std::count_if(f.statuses.begin(), f.statuses.end(),
                            [&](const std::string& s) { return std::regex_match(s, waiting); }),
              2)
        << "only the worker that got the answer waited";
}

// Four workers, each on a client of its own (libcurl, digests, a retry
// policy), sharing the pass's sign-in, back-off, cancel token and status
// lines: files go both ways, some in several pieces, while the access token
// expires under them and Drive answers one download "busy". Built with
// ThreadSanitizer, this is the check of the real client stack under threads.
TEST(PassWorkers, FourWorkersShareOneSignInWhileFilesGoBothWays) {
    PassFixture f;
    f.config.max_workers = 4;
    const fs::path root(f.config.local_root);
    const std::string folder = f.drive->add_folder(std::string(DEFAULT_REMOTE_FOLDER));
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 6; ++i) {
        // Every third file takes three pieces of 1 MiB.
        const std::string content =
            i % 3 == 0 ? random_bytes(static_cast<std::size_t>(2 * MIB + 1000 + i)) : "nota " + std::to_string(i);
        const std::string up = "envio " + std::to_string(i) + ".bin", down = "baixa " + std::to_string(i) + ".bin";
        testing::write_file(root / up, content);
        f.drive->add_file(down, content, folder);
        contents[up] = contents[down] = content;
    }
    drive_emulator::FaultRule busy;
    busy.method = "GET";
    busy.path = "^/drive/v3/files/[^/]+$";
    busy.status = 503;
    busy.skip = 2;
    f.drive->add_fault(busy);
    // Tokens last a second: the workers renew them through the one source.
    f.drive->set_access_token_lifetime(1);
    f.drive->expire_access_tokens();

    auto cancel = make_cancel_token();
    PassOptions options = f.options(cancel);
    options.parallel_transfers = true;
    const SyncResult result = build_pass(f.config, *f.db, std::move(options))->sync_once();
    EXPECT_EQ(result.uploaded, 6);
    EXPECT_EQ(result.downloaded, 6);
    EXPECT_EQ(result.errors, 0);
    for (const auto& [name, content] : contents) {
        const auto id = f.drive->find_path(std::string(DEFAULT_REMOTE_FOLDER) + "/" + name);
        ASSERT_TRUE(id) << name;
        EXPECT_TRUE(f.drive->content(*id) == content) << name;
        EXPECT_TRUE(testing::read_file(root / name) == content) << name;
    }
    // Renewed at the start and again during the transfers (the busy answer
    // alone holds the pass past a token's second).
    EXPECT_GE(f.drive->count_requests("POST", "^/token$"), 2u);
    std::lock_guard lock(f.m);
    EXPECT_TRUE(f.saw_status(std::regex("Aguardando o Google Drive até .*…")));
}

TEST(PassCancel, StopDuringARetryWaitReturnsAtOnceAndTheWaitIsAnnouncedWithItsEnd) {
    PassFixture f;
    drive_emulator::FaultRule busy;
    busy.method = "GET";
    busy.path = "^/drive/v3/files$";
    busy.status = 429;
    busy.retry_after = 300;
    busy.times = -1;
    f.drive->add_fault(busy);
    auto cancel = make_cancel_token();
    auto pass = build_pass(f.config, *f.db, f.options(cancel));
    auto running = std::async(std::launch::async, [&] { return pass->sync_once(); });
    const std::regex waiting("Aguardando o Google Drive até [0-2][0-9]:[0-5][0-9]:[0-5][0-9]…");
    ASSERT_TRUE(f.wait([&] { return f.saw_status(waiting); }));
    const auto asked = Clock::now();
    cancel->cancel();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_LT(seconds_since(asked), 1.0);
    const SyncResult result = running.get();
    EXPECT_TRUE(result.cancelled);
    // Nothing was compared, so the pass does not count as the last one.
    EXPECT_EQ(f.db->get_setting("last_sync_at"), "");
}

TEST(PassCancel, WhileDriveCannotBeReachedTheStatusSaysItIsRetrying) {
    PassFixture f;
    drive_emulator::FaultRule dropped;
    dropped.method = "GET";
    dropped.path = "^/drive/v3/files$";
    dropped.drop_after_bytes = 0;
    dropped.times = 2;
    f.drive->add_fault(dropped);
    auto cancel = make_cancel_token();
    PassOptions options = f.options(cancel);
    std::vector<std::chrono::milliseconds> waits;
    options.drive.client.hooks.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
    const SyncResult result = build_pass(f.config, *f.db, std::move(options))->sync_once();
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(waits.size(), 2u);
    std::lock_guard lock(f.m);
    EXPECT_EQ(std::count(f.statuses.begin(), f.statuses.end(), "Sem conexão com o Google Drive; tentando novamente…"),
              2);
}

TEST(PassCancel, ServiceStopEndsARetryWaitAndJoinsItsThread) {
    PassFixture f;
    drive_emulator::FaultRule busy;
    busy.method = "GET";
    busy.path = "^/drive/v3/files$";
    busy.status = 503;
    busy.retry_after = 300;
    busy.times = -1;
    f.drive->add_fault(busy);
    auto database = std::shared_ptr<Database>(std::move(f.db));
    std::mutex m;
    std::vector<SyncResult> results;
    std::vector<std::string> errors;
    auto status = [&f](const std::string& text) {
        std::lock_guard lock(f.m);
        f.statuses.push_back(text);
        f.changed.notify_all();
    };
    auto service = std::make_unique<SyncService>(
        automatic_pass_factory(f.config, database, status), fs::path(f.config.local_root), 5,
        [&](const SyncResult& r) {
            std::lock_guard lock(m);
            results.push_back(r);
        },
        [&](const std::exception& e) {
            std::lock_guard lock(m);
            errors.push_back(e.what());
        },
        SyncService::Options{.settle_delay = 10ms, .watcher_factory = {}});
    service->start();
    service->trigger();
    const std::regex waiting("Aguardando o Google Drive até .*…");
    ASSERT_TRUE(f.wait([&] { return f.saw_status(waiting); }));
    const auto asked = Clock::now();
    service->stop();
    EXPECT_LT(seconds_since(asked), 4.0);  // the watcher's own stop included
    EXPECT_FALSE(service->is_running());
    // The pass ended before stop returned: its result is in, and nothing is left running.
    std::lock_guard lock(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].cancelled);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
}  // namespace pelk

#endif
