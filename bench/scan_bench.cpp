// The local scan beside `find -printf '%s %T@\n'` on the same tree, in the
// same run (target <= 1.2x), at 10 000 and 100 000 files (100 per folder,
// folders in two levels), with the default ignore patterns.
//
//   scan_bench [FILES...]   (default: 10000 100000)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/constants.h"
#include "support/bench_support.h"
#include "support/test_home.h"
#include "sync/local_scanner.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

namespace {

// User and system time of this process or of its waited-for children.
double process_cpu_seconds(int who, bool user_only = false) {
    rusage u{};
    getrusage(who, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + (user_only ? 0.0 : s(u.ru_stime));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    const std::vector<std::string> ignores(pelk::DEFAULT_IGNORES.begin(), pelk::DEFAULT_IGNORES.end());
    std::printf("load %s\n", load_average().c_str());
    for (const int files : sizes) {
        pelk::testing::TestHome home;
        const fs::path root = home.path("Sync");
        const int folders = std::max(1, files / 100);
        for (int f = 0; f < files; ++f) {
            const int k = f % folders;
            const fs::path dir = root / ("grupo " + std::to_string(k / 30)) / ("pasta " + std::to_string(k));
            if (f < folders) fs::create_directories(dir);
            std::ofstream(dir / ("arquivo " + std::to_string(f) + ".txt")) << f;
        }
        pelk::LocalScanner(root, ignores).snapshot();  // both read from a warm cache
        // The result is freed outside the clock, as a pass frees it when it ends.
        std::map<std::string, pelk::LocalEntry> result;
        double ours = 1e18, freeing = 1e18, ours_cpu = 1e18, find = 1e18, find_cpu = 1e18, ours_user = 1e18,
               find_user = 1e18;
        const std::string command = "find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null";
        for (int round = 0; round < 5; ++round) {
            if (!result.empty()) freeing = std::min(freeing, seconds([&] { result = {}; }));
            double cpu = process_cpu_seconds(RUSAGE_SELF);
            double user = process_cpu_seconds(RUSAGE_SELF, true);
            ours = std::min(ours, seconds([&] { result = pelk::LocalScanner(root, ignores).snapshot(); }));
            ours_cpu = std::min(ours_cpu, process_cpu_seconds(RUSAGE_SELF) - cpu);
            ours_user = std::min(ours_user, process_cpu_seconds(RUSAGE_SELF, true) - user);
            cpu = process_cpu_seconds(RUSAGE_CHILDREN);
            user = process_cpu_seconds(RUSAGE_CHILDREN, true);
            find = std::min(find, run_command(command));
            find_cpu = std::min(find_cpu, process_cpu_seconds(RUSAGE_CHILDREN) - cpu);
            find_user = std::min(find_user, process_cpu_seconds(RUSAGE_CHILDREN, true) - user);
        }
        std::printf("scan of %d files in %d folders (%zu entries): ours %.3f s, find %.3f s, RATIO %.2f (target <= 1.2)\n"
                    "  CPU time: ours %.3f s (user %.3f), find %.3f s (user %.3f), ratio %.2f; freeing the result %.3f s\n",
                    files, folders, result.size(), ours, find, ours / find, ours_cpu, ours_user, find_cpu, find_user,
                    ours_cpu / find_cpu, freeing);
    }
    return 0;
}
