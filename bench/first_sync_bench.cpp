// A first sync of many small files against a Drive that answers after a
// delay, as Google does, with max_workers 1, 3 and 8 in the same run. The
// figure is each pass's speed against the pass with one worker (target:
// >= 2.5x at 3 workers). The same tree goes to a fresh Drive folder each time.
//
//   first_sync_bench   (PELK_BENCH_FILES 2000, PELK_BENCH_FOLDERS 100,
//                       PELK_BENCH_LATENCY_MS 100, PELK_BENCH_WORKERS "1 3 8")
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/google_authenticator.h"
#include "core/config.h"
#include "database.h"
#include "runtime.h"
#include "support/bench_support.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

int main() {
    const int files = static_cast<int>(env_int("PELK_BENCH_FILES", 2000));
    const int folders = std::max(1, static_cast<int>(env_int("PELK_BENCH_FOLDERS", 100)));
    const int latency = static_cast<int>(env_int("PELK_BENCH_LATENCY_MS", 100));
    std::vector<int> workers;
    {
        const char* text = std::getenv("PELK_BENCH_WORKERS");
        std::istringstream in(text && *text ? text : "1 3 8");
        for (int w; in >> w;) workers.push_back(w);
    }

    pelk::testing::TestHome home;
    drive_emulator::Options options;
    options.latency_ms = latency;
    options.quota_limit = std::nullopt;
    pelk::testing::EmulatorFixture drive(options);

    // One tree of 4 KiB files, copied to a fresh root for every pass.
    const fs::path tree = home.path("tree");
    const std::string block(4096, 'x');
    for (int f = 0; f < files; ++f) {
        const fs::path dir = tree / ("pasta " + std::to_string(f % folders));
        if (f < folders) fs::create_directories(dir);
        std::ofstream(dir / ("arquivo " + std::to_string(f) + ".txt")) << f << block.substr(0, 4096 - 8);
    }

    pelk::AppConfig config;
    config.credentials_path = home.path("credentials.json").string();
    drive.write_client_file(config.credentials_path);
    pelk::build_authenticator(config)._save(drive.credentials(pelk::Credentials::Clock::now() + std::chrono::hours(4)));

    std::printf("load %s\n", load_average().c_str());
    std::printf("first sync of %d files of 4 KiB in %d folders, every answer after %d ms\n", files, folders, latency);
    double serial = 0;
    for (const int w : workers) {
        const std::string name = "workers-" + std::to_string(w);
        const fs::path root = home.path(name);
        fs::copy(tree, root, fs::copy_options::recursive);
        config.local_root = root.string();
        config.remote_folder_id = drive->add_folder(name);
        config.max_workers = w;
        pelk::Database database(home.path(name + ".db"));
        drive->clear_requests();
        pelk::SyncResult result;
        const double took = seconds([&] {
            pelk::PassOptions options;
            options.parallel_transfers = true;
            auto pass = pelk::build_pass(config, database, std::move(options));
            result = pass->sync_once();
        });
        if (w == workers.front()) serial = took;
        std::printf("max_workers %d: %.1f s, %d uploaded, %d errors, %zu requests; speed %.2fx of max_workers %d\n", w,
                    took, result.uploaded, result.errors, drive->requests().size(), serial / took, workers.front());
        std::fflush(stdout);  // each pass takes minutes: show it when it ends
    }
    std::printf("(target: >= 2.5x at max_workers 3)\n");
    return 0;
}
