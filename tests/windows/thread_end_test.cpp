// What a thread keeps for itself (a database connection, a reused buffer)
// is released when the thread ends, as a sync pass's transfer workers do at
// the end of every pass. The Windows build emulates thread storage, which
// frees a thread_local object's memory before its destructor runs; these
// tests end many threads and then check the C runtime's heap: intact, and
// holding no more than before.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "sync/ignore_matcher.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace pelk;

namespace {

// Runs `work` on `threads` threads at once, `rounds` times over: every
// round's threads end before the next round starts.
template <class Work>
void on_threads_that_end(int rounds, int threads, const Work& work) {
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) running.emplace_back([&work, round, t] { work(round, t); });
        for (auto& thread : running) thread.join();
    }
}

// Bytes of the C runtime's heap in blocks in use.
std::size_t heap_bytes_in_use() {
    _HEAPINFO entry{};
    std::size_t used = 0;
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
}

}  // namespace

TEST_F(WindowsFolder, AThreadsDatabaseConnectionClosesCleanlyWhenTheThreadEnds) {
    Database database(dir / "pelk_drive.db");
    std::atomic<int> failures{0};
    on_threads_that_end(20, 4, [&](int round, int t) {
        try {
            database.add_activity(ActivityKind::UPLOAD, "pasta/arquivo " + std::to_string(round * 4 + t) + ".txt",
                                  "Enviado");
        } catch (const std::exception&) {
            ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(_heapchk(), _HEAPOK);
    // The last connection to close removes the write-ahead log: none of the
    // ended threads' connections is left open.
    EXPECT_FALSE(fs::exists(dir / "pelk_drive.db-wal"));
    EXPECT_EQ(database.list_activities(100).size(), 80u);
}

TEST(ThreadEnd, IgnorePatternsMatchedOnThreadsThatEndLeaveTheHeapAsItWas) {
    const IgnoreMatcher matcher({"*.tmp", "Fotografias de família/rascunhos"});
    // Deep paths: the matcher's working copy of each (about 64 KiB) lives on
    // the heap. A thread's copy is not always overwritten once its storage
    // is freed, so 800 threads end: the copies left behind (a few in a
    // hundred) stand out against the few bytes the threads themselves keep.
    std::string deep;
    while (deep.size() < 16000) deep += "pasta/";
    std::atomic<int> wrong{0};
    const std::size_t before = heap_bytes_in_use();
    on_threads_that_end(200, 4, [&](int round, int t) {
        const std::string folder = deep + std::to_string(round) + "/" + std::to_string(t);
        if (!matcher.matches(folder + "/nota.tmp")) ++wrong;
        if (matcher.matches(folder + "/praia.jpg")) ++wrong;
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(_heapchk(), _HEAPOK);
    EXPECT_LT(heap_bytes_in_use(), before + 256 * 1024);
}
