// The local version kept as a conflict copy is on disk, with its folder's
// entry, before Drive's version takes the original's place: after a power cut
// the user's version is in one of the two. A power cut cannot be staged, so
// the test watches the order of the flushes instead: this program's fsync
// notes, for each file or folder flushed, what the original held then.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/sync_fixture.h"

namespace {

struct FlushLog {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::filesystem::path original;
    std::vector<std::pair<std::string, std::string>> flushed;  // path, the original's content then
};

FlushLog& flush_log() {
    static FlushLog log;
    return log;
}

}  // namespace

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    FlushLog& log = flush_log();
    if (log.on) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::lock_guard lock(log.mutex);
            std::error_code ec;
            const std::string now =
                std::filesystem::is_regular_file(log.original, ec) ? pelk::testing::read_file(log.original) : "";
            log.flushed.emplace_back(std::string(target, static_cast<std::size_t>(n)), now);
        }
    }
    return real(fd);
}

namespace {

using namespace pelk::testing;

TEST(FlushOrder, TheConflictCopyAndItsFolderReachTheDiskBeforeTheOriginalIsReplaced) {
    SyncFixture f;
    f.write("docs/a.txt", "synced");
    f.pass();
    f.drive_put("docs/a.txt", "Drive edit");
    f.write("docs/a.txt", "local edit");
    FlushLog& log = flush_log();
    {
        std::lock_guard lock(log.mutex);
        log.original = f.root / "docs/a.txt";
        log.flushed.clear();
    }
    log.on = true;
    const pelk::SyncResult r = f.pass();
    log.on = false;
    ASSERT_EQ(r.conflicts, 1);
    ASSERT_EQ(f.read("docs/a.txt"), "Drive edit");

    std::string copy;
    for (const auto& entry : std::filesystem::directory_iterator(f.root / "docs"))
        if (entry.path().filename() != "a.txt" && pelk::testing::read_file(entry.path()) == "local edit")
            copy = std::filesystem::canonical(entry.path()).string();
    ASSERT_FALSE(copy.empty());
    const std::string folder = std::filesystem::canonical(f.root / "docs").string();
    bool copy_first = false, folder_first = false;
    std::lock_guard lock(log.mutex);
    for (const auto& [path, original_then] : log.flushed) {
        if (path == copy && original_then == "local edit") copy_first = true;
        if (path == folder && original_then == "local edit") folder_first = true;
    }
    std::string seen;
    for (const auto& [path, original_then] : log.flushed) seen += "\n  " + path + " (original: " + original_then + ")";
    EXPECT_TRUE(copy_first) << "the copy was not flushed before the original was replaced:" << seen;
    EXPECT_TRUE(folder_first) << "the copy's folder was not flushed before the original was replaced:" << seen;
}

}  // namespace
