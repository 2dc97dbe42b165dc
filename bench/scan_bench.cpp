// The local scan beside `find -printf '%s %T@\n'` on the same tree, in the
// same run (target <= 1.2x), at 10 000 and 100 000 files (100 per folder,
// folders in two levels), with the default ignore patterns.
//
//   scan_bench [FILES...]   (default: 10000 100000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/constants.h"
#include "support/bench_support.h"
#include "support/test_home.h"
#include "sync/local_scanner.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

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
        std::size_t entries = 0;
        pelk::LocalScanner(root, ignores).snapshot();  // both read from a warm cache
        const double ours = best_of(5, [&] { entries = pelk::LocalScanner(root, ignores).snapshot().size(); });
        const double find =
            best_of(5, [&] { run_command("find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null"); });
        std::printf("scan of %d files in %d folders (%zu entries): ours %.3f s, find %.3f s, RATIO %.2f (target <= 1.2)\n",
                    files, folders, entries, ours, find, ours / find);
    }
    return 0;
}
