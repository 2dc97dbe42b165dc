// The service driving real engines over an in-memory Drive: a local edit
// reaches Drive with nobody asking for a pass, and a stop cancels a real pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/errors.h"
#include "sync/service_options.h"
#include "sync/sync_service.h"
#include "sync_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelk::PassOrigin;
using pelk::SyncEngine;
using pelk::SyncResult;
using pelk::SyncService;

namespace {

struct Results {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SyncResult> results;
    std::vector<std::string> errors;

    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
};

struct ServiceOnEngine : pelk::testing::SyncFixture {
    std::shared_ptr<Results> seen = std::make_shared<Results>();
    std::function<void(const std::string&)> on_status;

    std::unique_ptr<SyncService> service(bool stored_state = false) {
        auto factory = SyncService::engine_factory_for([this] {
            return std::make_unique<SyncEngine>(config, *db, drive, on_status, nullptr, PassOrigin::AUTOMATIC);
        });
        auto made = std::make_unique<SyncService>(
            factory, root, 5,
            [s = seen](const SyncResult& r) {
                std::lock_guard lock(s->m);
                s->results.push_back(r);
                s->cv.notify_all();
            },
            [s = seen](const std::exception& e) {
                std::lock_guard lock(s->m);
                s->errors.push_back(e.what());
                s->cv.notify_all();
            });
        // As the window and the command line do.
        if (stored_state)
            made->use_stored_state(
                pelk::stored_state_for(std::shared_ptr<pelk::Database>(db.get(), [](pelk::Database*) {}), config));
        return made;
    }
    std::size_t result_count() {
        std::lock_guard lock(seen->m);
        return seen->results.size();
    }
};

TEST(SyncServiceEngineTest, LocalEditReachesDriveWithoutAPassBeingAskedFor) {
    ServiceOnEngine f;
    f.write("docs/relatorio.txt", "primeira versão");
    auto service = f.service();
    service->start();
    service->trigger();  // as the window does right after start
    ASSERT_TRUE(f.seen->wait([&] { return f.seen->results.size() >= 1; }));
    ASSERT_EQ(f.drive_tree()["docs/relatorio.txt"], "primeira versão");

    f.write("docs/relatorio.txt", "segunda versão");
    EXPECT_TRUE(f.seen->wait([&] { return f.drive_tree()["docs/relatorio.txt"] == "segunda versão"; }));
    service->stop();
    std::lock_guard lock(f.seen->m);
    EXPECT_TRUE(f.seen->errors.empty()) << f.seen->errors.front();
}

TEST(SyncServiceEngineTest, StopCancelsARunningPassBeforeItsNextPath) {
    ServiceOnEngine f;
    for (int i = 0; i < 40; ++i) f.write("lote/arquivo" + std::to_string(i) + ".txt", std::to_string(i));
    // Each upload is held until the stop has been asked for.
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    int uploads = 0;
    f.drive.on_call = [&](const std::string& operation) {
        if (operation != "upload_file") return;
        std::unique_lock lock(m);
        ++uploads;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return stopping; });
    };
    auto service = f.service();
    service->start();
    service->trigger();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return uploads >= 1; }));
    }
    std::thread release([&] {
        // stop() takes the watcher away right after cancelling the pass.
        while (service->is_watching()) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(m);
        stopping = true;
        cv.notify_all();
    });
    service->stop();
    release.join();
    ASSERT_TRUE(f.seen->wait([&] { return !f.seen->results.empty(); }));
    std::lock_guard lock(f.seen->m);
    EXPECT_LT(f.seen->results[0].uploaded, 40);  // stopped early, with the counts reached
    EXPECT_FALSE(service->is_running());
}

// A root that vanished while records describe it (an unmounted disk) is
// never created again by the service: the passes report it instead of
// filling a new empty folder from Drive.
TEST(SyncServiceEngineTest, NeverCreatesARootForWhichRecordsExist) {
    ServiceOnEngine f;
    f.write("a.txt", "a");
    f.pass();
    fs::remove_all(f.root);
    auto service = f.service(true);
    service->start();
    service->trigger();
    ASSERT_TRUE(f.seen->wait([&] { return !f.seen->errors.empty(); }));
    service->stop();
    EXPECT_FALSE(fs::exists(f.root));
    std::lock_guard lock(f.seen->m);
    EXPECT_NE(f.seen->errors.front().find("A pasta sincronizada não foi encontrada"), std::string::npos)
        << f.seen->errors.front();
}

TEST(SyncServiceEngineTest, ARootThatCannotBeCreatedFailsTheStartInPortuguese) {
    ServiceOnEngine f;
    pelk::testing::write_file(f.home.path("bloqueio"), "um arquivo, não uma pasta");
    f.root = f.home.path("bloqueio/Sync");
    auto service = f.service(true);
    try {
        service->start();
        FAIL() << "started";
    } catch (const pelk::PelkError& e) {
        EXPECT_EQ(std::string(e.what()), "Não foi possível criar a pasta sincronizada " + f.root.string() +
                                             ": um arquivo ocupa o lugar de uma pasta no caminho.");
    }
}

// Downloads, their partial files and a path that fails on every pass are the
// pass's own doing: they start no further pass. A user's file saved during
// a pass still does.
TEST(SyncServiceEngineTest, ThePassesOwnWritesDoNotWakeIt) {
    ServiceOnEngine f;
    for (int i = 0; i < 5; ++i) f.drive_put("baixado" + std::to_string(i) + ".txt", "conteúdo " + std::to_string(i));
    f.drive_mkdir("pasta");
    f.drive_put("pasta/dentro.txt", "dentro");
    f.drive_document("Formulário", "application/vnd.google-apps.form");  // fails on every pass
    bool edited = false;
    f.on_status = [&](const std::string& text) {
        if (text == "Lendo arquivos remotos…" && !edited && f.result_count() == 1) {
            edited = true;  // in the second pass, after its local scan
            f.write("do usuario.txt", "salvo durante a passada");
        }
    };
    auto service = f.service(true);
    service->start();
    service->trigger();
    ASSERT_TRUE(f.seen->wait([&] { return f.seen->results.size() >= 1; }));
    EXPECT_EQ(f.local_tree().count("baixado4.txt"), 1u);
    // Well inside the 5-second interval: nothing wakes it.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(f.result_count(), 1u);

    f.write("novo.txt", "novo");  // a user's change wakes it
    ASSERT_TRUE(f.seen->wait([&] { return f.seen->results.size() >= 2; }));
    // The file saved during that pass was not in its scan; it wakes one more.
    EXPECT_TRUE(f.seen->wait([&] { return f.drive_tree().count("do usuario.txt") == 1; }, 4s));
    service->stop();
    std::lock_guard lock(f.seen->m);
    EXPECT_EQ(f.seen->results.front().errors, 1);
}

}  // namespace
