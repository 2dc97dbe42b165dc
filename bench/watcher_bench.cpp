// How long watching a large tree takes to set up, and how soon after a file
// is written the automatic pass starts.
//
//   watcher_bench [FOLDERS] [SAMPLES]     (or PELK_BENCH_FOLDERS, PELK_BENCH_SAMPLES)
//
// Defaults: 50000 folders, 8 latency samples. Setup is compared with `find
// -type d` over the same tree (the bare cost of visiting every folder); the
// pass delay with a bare 0.75 s timed wait measured in the same run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_home.h"
#include "sync/file_watcher.h"
#include "sync/sync_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t arg_or_env(int argc, char** argv, int index, const char* env, std::size_t fallback) {
    if (argc > index) return std::strtoull(argv[index], nullptr, 10);
    if (const char* v = std::getenv(env)) return std::strtoull(v, nullptr, 10);
    return fallback;
}

// Reads the first word of each line and drops the rest until the key matches; gives 0 when the
// field is absent.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// Breadth-first, 30 folders per folder: a few levels, like a real tree.
std::vector<std::string> make_tree(const fs::path& root, std::size_t folders) {
    std::vector<std::string> made;
    made.reserve(folders);
    std::deque<std::string> parents{root.string()};
    while (made.size() < folders) {
        // A copy, because pop_front destroys the string. For 50000 folders the levels hold 30,
        // 900, 27000 and the last 22070.
        std::string parent = parents.front();
        parents.pop_front();
        for (int i = 0; i < 30 && made.size() < folders; ++i) {
            std::string dir = parent + "/pasta" + std::to_string(i);
            // mkdir creates a single level, so the root must exist already; the queue guarantees
            // that each later parent was made before its children.
            if (::mkdir(dir.c_str(), 0755) != 0) {
                std::perror(dir.c_str());
                std::exit(1);
            }
            made.push_back(dir);
            parents.push_back(dir);
        }
    }
    return made;
}

double time_find(const fs::path& root) {
    std::string cmd = "find '" + root.string() + "' -type d | wc -l > /dev/null";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::cerr << "find failed\n";
    return ms(Clock::now() - t0);
}

// Shared by the main thread and the engines: m guards starts, and cv is signalled whenever a start
// is added.
struct PassLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> starts;
};

// Stands in for the real engine and synchronises nothing. It notes when the pass began and returns
// an empty result, so the delays measured are those of the service before the pass, not of any
// work in it.
class TimingEngine : public pelk::SyncRunner {
public:
    explicit TimingEngine(std::shared_ptr<PassLog> log) : log_(std::move(log)) {}
    pelk::SyncResult sync_once() override {
        std::lock_guard lock(log_->m);
        log_->starts.push_back(Clock::now());
        log_->cv.notify_all();
        return {};
    }
    void cancel() override {}

private:
    std::shared_ptr<PassLog> log_;
};

}  // namespace

// Measures in two stages over one tree: first a bare watcher's setup, memory and teardown, then a
// whole service's delay from write to pass. The first watcher is destroyed before the service
// starts, so the two never watch the tree together.
int main(int argc, char** argv) {
    const std::size_t folders = arg_or_env(argc, argv, 1, "PELK_BENCH_FOLDERS", 50000);
    const std::size_t samples = arg_or_env(argc, argv, 2, "PELK_BENCH_SAMPLES", 8);
    pelk::testing::TestHome home;
    const fs::path root = home.path("raiz");
    fs::create_directories(root);

    std::size_t limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
    std::cout << "folders: " << folders << "  (system watch limit " << limit << ")\n";
    // One watch per folder plus one for the root; a limit of 0 means the value could not be read.
    if (limit != 0 && limit < folders + 1) {
        std::cout << "note: the limit is below the tree's size; expect the limit warning and a partial watch\n";
    }

    auto t0 = Clock::now();
    auto dirs = make_tree(root, folders);
    std::cout << "tree made in " << ms(Clock::now() - t0) << " ms\n";

    // Warm the directory cache for both contenders alike.
    time_find(root);
    double find_ms = time_find(root);

    // Taken after the tree's path list is allocated, so that list does not count towards the
    // watcher's memory.
    long rss_before = rss_kib();
    auto watcher = pelk::make_file_watcher(root, [](const pelk::FileEvent&) {});
    t0 = Clock::now();
    watcher->start();
    double setup_ms = ms(Clock::now() - t0);
    long rss_after = rss_kib();
    // Read while the watcher still runs; it may be lower than the folders made, so the time per
    // folder is divided by this count.
    std::size_t watched = watcher->watched_folder_count();
    t0 = Clock::now();
    watcher->stop();
    watcher->wait(10s);
    watcher.reset();
    double teardown_ms = ms(Clock::now() - t0);

    std::printf("watch setup:    %8.1f ms for %zu folders (%.2f us/folder), teardown %.1f ms\n", setup_ms, watched,
                1000.0 * setup_ms / std::max<std::size_t>(watched, 1), teardown_ms);
    std::printf("find -type d:   %8.1f ms  -> setup / find = %.2fx\n", find_ms, setup_ms / find_ms);
    std::printf("process memory: +%ld KiB for the watcher's maps (kernel watch memory not included)\n",
                rss_after - rss_before);

    // Delay from a write to the start of the pass, with the whole tree watched.
    auto log = std::make_shared<PassLog>();
    // Every engine the factory makes gets the same log, so starts collects all passes whichever
    // engine ran them.
    pelk::SyncService service([log] { return std::make_unique<TimingEngine>(log); }, root, 3600);
    // No sample is written until the service reports that it is watching, since an earlier write
    // could go unnoticed.
    service.start();
    while (!service.is_watching()) std::this_thread::sleep_for(10ms);

    // The settle delay as a bare timed wait, for reference.
    std::vector<double> bare;
    for (std::size_t i = 0; i < 3; ++i) {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        auto b0 = Clock::now();
        // The predicate is always false, so a spurious wake-up cannot cut the wait short.
        cv.wait_for(lock, pelk::SyncService::SETTLE_DELAY, [] { return false; });
        bare.push_back(ms(Clock::now() - b0));
    }
    std::sort(bare.begin(), bare.end());

    std::vector<double> delays;
    for (std::size_t i = 0; i < samples; ++i) {
        // Quiet first: the events of the previous write may bring one more pass.
        for (;;) {
            // The count is read and the wait begun under one lock, so no start slips in between.
            // Each new pass restarts the wait; the loop ends only after 1.5 s without one.
            std::unique_lock lock(log->m);
            std::size_t before = log->starts.size();
            log->cv.wait_for(lock, 1500ms, [&] { return log->starts.size() != before; });
            if (log->starts.size() == before) break;
        }
        std::size_t before;
        {
            // Counted afresh just before the write, as a pass may have started after the loop
            // above released the lock.
            std::lock_guard lock(log->m);
            before = log->starts.size();
        }
        // The stride scatters the samples over the tree: with 50000 folders, samples 0, 1 and 2
        // use indexes 0, 7919 and 15838, and sample 7 wraps round to 5433.
        const std::string& dir = dirs[(i * 7919) % dirs.size()];
        // The clock starts before the file is created, so opening, writing and closing it are part
        // of the delay.
        auto w0 = Clock::now();
        std::ofstream(dir + "/arquivo" + std::to_string(i) + ".txt") << "x";
        std::unique_lock lock(log->m);
        // The count is tested before sleeping, so a pass that began before the lock was taken is
        // still seen. A sample that times out is reported and left out of the figures.
        if (!log->cv.wait_for(lock, 10s, [&] { return log->starts.size() > before; })) {
            std::cout << "sample " << i << ": no pass within 10 s\n";
            continue;
        }
        // Uses the start the engine recorded, at index before, so this thread's own delay in
        // waking is not counted.
        delays.push_back(ms(log->starts[before] - w0));
    }
    service.stop();

    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        // With an even count this is the upper of the two middle values: index 4, the fifth
        // smallest, for 8 samples.
        double median = delays[delays.size() / 2];
        double bare_median = bare[bare.size() / 2];
        std::printf("write -> pass:  median %.1f ms, max %.1f ms over %zu samples\n", median, delays.back(),
                    delays.size());
        // Overhead is what remains after the bare wait: a median of 790 ms against 751 ms gives 39
        // ms.
        std::printf("bare 0.75 s wait: %.1f ms -> overhead median %.1f ms, max %.1f ms (target < 100 ms); "
                    "ratio %.3fx\n",
                    bare_median, median - bare_median, delays.back() - bare_median, median / bare_median);
    }

    std::cout << "removing the tree…" << std::endl;
    return 0;
}
