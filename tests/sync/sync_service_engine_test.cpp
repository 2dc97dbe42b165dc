// The service driving real engines over an in-memory Drive: a local edit
// reaches Drive with nobody asking for a pass, and a stop cancels a real pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/sync_service.h"
#include "sync_fixture.h"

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

    std::unique_ptr<SyncService> service() {
        auto factory = SyncService::engine_factory_for([this] {
            return std::make_unique<SyncEngine>(config, *db, drive, on_status, nullptr, PassOrigin::AUTOMATIC);
        });
        return std::make_unique<SyncService>(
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

}  // namespace
