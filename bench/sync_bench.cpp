// Sync benchmark, two ratios measured side by side in one run:
//  1. an unchanged pass over a synchronised tree beside a scan alone plus a
//     Drive snapshot alone (target <= 1.3x), with the requests the pass made
//     and the peak memory of the process;
//  2. md5_file beside `md5sum` on one large file (target >= 0.9x).
// The scan beside `find` is scan_bench.
// Sizes: PELK_BENCH_FILES (10000), PELK_BENCH_FOLDERS (500), PELK_BENCH_MD5_MIB
// (1024); PELK_BENCH_PASSES (3) unchanged passes, the best of them counts.
// The Drive side is the in-memory gateway of the tests, so the pass is
// measured without network noise; request counts are what a real client would
// send one call each.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "core/config.h"
#include "core/md5.h"
#include "database.h"
#include "support/bench_support.h"
#include "support/fake_drive.h"
#include "support/test_home.h"
#include "sync/local_scanner.h"
#include "sync/sync_engine.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

namespace {

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int total_calls(const pelk::testing::FakeDrive& d) {
    int n = 0;
    for (const auto& [op, count] : d.calls()) n += count;
    return n;
}

}  // namespace

int main() {
    const int files = static_cast<int>(env_int("PELK_BENCH_FILES", 10000));
    const int folders = std::max(1, static_cast<int>(env_int("PELK_BENCH_FOLDERS", 500)));
    const int md5_mib = static_cast<int>(env_int("PELK_BENCH_MD5_MIB", 1024));
    const int passes = std::max(1, static_cast<int>(env_int("PELK_BENCH_PASSES", 3)));  // best of
    pelk::testing::TestHome home;
    const fs::path root = home.path("home/Sync");

    std::mt19937 rng(7);
    for (int i = 0; i < files; ++i) {
        const int k = i % folders;
        const fs::path dir = root / ("grupo" + std::to_string(k / 25)) / ("pasta" + std::to_string(k));
        pelk::testing::write_file(dir / ("arquivo" + std::to_string(i) + ".txt"),
                                  std::string(64 + rng() % 4000, static_cast<char>('a' + i % 26)));
    }

    pelk::AppConfig config;
    config.local_root = root.string();
    pelk::Database db(home.path("state/pelk_drive.db"));
    pelk::testing::FakeDrive drive;

    std::printf("load %s\n", load_average().c_str());
    std::printf("sync: %d files in %d folders (below %d group folders)\n", files, folders, (folders + 24) / 25);
    double first = seconds([&] {
        pelk::SyncEngine engine(config, db, drive);
        auto r = engine.sync_once();
        std::printf("  first pass: %d uploaded\n", r.uploaded);
    });
    const int calls_before = total_calls(drive);
    pelk::SyncResult unchanged;
    double pass = best_of(passes, [&] {
        pelk::SyncEngine engine(config, db, drive);
        unchanged = engine.sync_once();
    });
    const int pass_calls = (total_calls(drive) - calls_before) / passes;
    const std::string folder_id = drive.ensure_root_folder("", "PelkDrive", false);
    double scan = best_of(3, [&] { pelk::LocalScanner(root, config.ignore_patterns).snapshot(); });
    double snap = best_of(3, [&] { drive.snapshot(folder_id); });
    std::printf("  first pass %.3f s; unchanged pass %.3f s (%d skipped, %d changes, %d requests)\n", first, pass,
                unchanged.skipped, unchanged.total_changes(), pass_calls);
    std::printf("  scan alone %.3f s + snapshot alone %.3f s = %.3f s\n", scan, snap, scan + snap);
    std::printf("  RATIO unchanged pass / (scan + snapshot) = %.2f (target <= 1.3)\n", pass / (scan + snap));
    std::printf("  peak memory %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);

    const fs::path big = home.path("big.bin");
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (auto& c : block) c = static_cast<char>(rng());
        for (int i = 0; i < md5_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    pelk::md5_file(big);  // both read from the page cache
    double ours = best_of(3, [&] { pelk::md5_file(big); });
    std::string md5sum_command = "md5sum '";
    md5sum_command += big.string();
    md5sum_command += "' > /dev/null";
    double md5sum = best_of(3, [&] { run_command(md5sum_command); });
    std::printf("md5 of %d MiB: ours %.3f s (%.0f MiB/s), md5sum %.3f s, RATIO speed ours/md5sum %.2f (target >= 0.9)\n",
                md5_mib, ours, md5_mib / ours, md5sum, md5sum / ours);
    return 0;
}
