// The recursive watcher on the real file system: what it reports, which
// folders it watches as the tree changes, and how it behaves at its limits.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "support/test_home.h"
#include "sync/file_watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelk::FileEvent;
using pelk::FileEventKind;
using pelk::testing::write_file;

namespace {

constexpr auto LIMIT = 15s;  // generous: the machine is shared

// Passed as the watcher's callback, it keeps the events it receives in arrival order, so a test
// can look for one that came before it began to wait. The callback runs on the watcher's thread
// and the waits on the test's thread, so the list is read and changed under mutex_ alone.
class Collector {
public:
    void operator()(const FileEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }

    // Waits until an event matches; returns it.
    template <class Pred>
    std::optional<FileEvent> wait_for(Pred pred, std::chrono::milliseconds limit = LIMIT) {
        std::unique_lock lock(mutex_);
        std::optional<FileEvent> found;
        // The scan starts from the first kept event on each wake, so an event that arrived before
        // the call matches at once and the earliest match is returned. On a timeout the result is
        // empty. The predicate runs with mutex_ held, so it must not call back into this object.
        cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_) {
                if (pred(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // For a MOVED event the path compared is the old one. dest_path and is_directory are not
    // compared, so a test that cares about them checks the returned event.
    std::optional<FileEvent> wait_kind(FileEventKind kind, const fs::path& path) {
        return wait_for([&](const FileEvent& e) { return e.kind == kind && e.src_path == path.string(); });
    }

    std::vector<FileEvent> events() {
        // A copy is returned so that a test can loop over it without the lock while the watcher
        // may still be adding events.
        std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<FileEvent> events_;
};

// The member order matters: root is computed from home, and home is destroyed after the watcher,
// so the folder outlives the thread that observes it.
struct WatchedTree {
    pelk::testing::TestHome home;
    fs::path root = home.path("root");
    std::shared_ptr<Collector> events = std::make_shared<Collector>();
    std::unique_ptr<pelk::FileWatcher> watcher;

    explicit WatchedTree(const std::vector<std::string>& folders = {}, pelk::FileWatcherOptions options = {}) {
        fs::create_directories(root);
        // These folders exist before start(), so their watches come from the first scan of the
        // tree, not from creation events.
        for (const auto& f : folders) fs::create_directories(root / f);
        // The callback holds its own shared_ptr to the collector, so it does not depend on this
        // object's events member.
        watcher = pelk::make_file_watcher(root, [c = events](const FileEvent& e) { (*c)(e); }, options);
        watcher->start();
    }

    // Events are delivered in order, so once the sentinel's creation is seen
    // every event caused before it has been delivered too.
    void settle(const std::string& name = "sentinel.txt") {
        // Use a name not seen before in the same tree: wait_kind also searches past events, so a
        // repeated name would match the old one and return without waiting. The assertion ends
        // this helper, not the test that called it.
        write_file(root / name, "");
        ASSERT_TRUE(events->wait_kind(FileEventKind::CREATED, root / name)) << "sentinel not seen";
    }

    ~WatchedTree() {
        // Runs also when a failed ASSERT leaves the test early. The thread gets five seconds to
        // end, and a failure here is an EXPECT because googletest's fatal assertions cannot be
        // used in a destructor.
        watcher->stop();
        EXPECT_TRUE(watcher->wait(5s));
    }
};

TEST(WatcherTest, ReportsChangesAnywhereBelowTheRoot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        FileEventKind kind;
        const char* path;
        bool is_directory;
    };
    const std::vector<std::string> tree = {"docs/2024/jan"};
    const Case cases[] = {
        {"file created at the top", [](const fs::path& r) { write_file(r / "a.txt", "x"); }, FileEventKind::CREATED,
         "a.txt", false},
        {"file created three folders down", [](const fs::path& r) { write_file(r / "docs/2024/jan/b.txt", "x"); },
         FileEventKind::CREATED, "docs/2024/jan/b.txt", false},
        {"file changed in place",
         [](const fs::path& r) {
             // The temporary stream is closed at the end of the statement, so the write has
             // reached the file before act returns.
             std::ofstream(r / "docs/old.txt", std::ios::app) << "more";
         },
         FileEventKind::MODIFIED, "docs/old.txt", false},
        {"file deleted", [](const fs::path& r) { fs::remove(r / "docs/old.txt"); }, FileEventKind::DELETED,
         "docs/old.txt", false},
        {"folder created", [](const fs::path& r) { fs::create_directory(r / "docs/2024/fev"); },
         FileEventKind::CREATED, "docs/2024/fev", true},
        {"empty folder deleted", [](const fs::path& r) { fs::remove(r / "docs/2024/jan"); }, FileEventKind::DELETED,
         "docs/2024/jan", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pelk::testing::TestHome scratch;
        fs::path root = scratch.path("root");
        // Each case gets its own tree, collector and watcher, so deleting docs/old.txt in one row
        // cannot affect another, and no event from an earlier row can satisfy the wait.
        fs::create_directories(root / tree[0]);
        // Written before the watcher starts: the append and delete rows need a file that was
        // already there, with no creation event of its own.
        write_file(root / "docs/old.txt", "old");
        auto events = std::make_shared<Collector>();
        auto watcher = pelk::make_file_watcher(root, [events](const FileEvent& e) { (*events)(e); });
        watcher->start();
        // The change follows start() directly, so the rows also rely on the watches of nested
        // folders being in place when start() returns.
        c.act(root);
        auto seen = events->wait_kind(c.kind, root / c.path);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->is_directory, c.is_directory);
        watcher->stop();
        EXPECT_TRUE(watcher->wait(5s));
    }
}

TEST(WatcherTest, FolderCreatedAfterStartIsWatched) {
    WatchedTree t;
    // The root itself counts as a watched folder.
    EXPECT_EQ(t.watcher->watched_folder_count(), 1u);
    fs::create_directory(t.root / "nova");
    ASSERT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "nova"));
    // This write may come before or after the new folder's watch is added. The file must be
    // reported in both cases, by the watch or by a look at what the folder already holds.
    write_file(t.root / "nova/x.txt", "x");
    EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "nova/x.txt"));
    EXPECT_EQ(t.watcher->watched_folder_count(), 2u);
}

TEST(WatcherTest, FoldersMadeInsideANewFolderBeforeItsWatchAreFoundAndWatched) {
    WatchedTree t;
    // Built outside and moved in whole: no event ever came from inside it.
    fs::path outside = t.home.path("fora/a");
    fs::create_directories(outside / "b/c");
    write_file(outside / "b/c/f.txt", "f");
    // A rename is one change in the parent folder, so the kernel reports the arrival of "a" and
    // nothing for b, c or f.txt. Their CREATED events have to come from walking the folder that
    // arrived.
    fs::rename(t.home.path("fora/a"), t.root / "a");
    for (const char* rel : {"a", "a/b", "a/b/c", "a/b/c/f.txt"}) {
        EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / rel)) << rel;
    }
    // Finding f.txt shows that the tree was walked; a later file in the deepest folder shows that
    // a watch was placed there too.
    write_file(t.root / "a/b/c/g.txt", "g");
    EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "a/b/c/g.txt"));

    // Made in place faster than the watcher can add watches.
    fs::create_directories(t.root / "p/q/r/s");
    write_file(t.root / "p/q/r/s/f.txt", "f");
    EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "p/q/r/s/f.txt"));
    t.settle();
    // Written after the sentinel was seen, when the events for p to s have been handled, so this
    // one tests the watch on s and not the first walk.
    write_file(t.root / "p/q/r/s/h.txt", "h");
    EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "p/q/r/s/h.txt"));
    // One for the root, three for a, a/b and a/b/c, four for p, p/q, p/q/r and p/q/r/s: 8. A
    // folder found both by a walk and by its own event must not count twice.
    EXPECT_EQ(t.watcher->watched_folder_count(), 1u + 3u + 4u);
}

TEST(WatcherTest, MovesCarryTheirSourcePathAndWatchesFollowAMovedFolder) {
    WatchedTree t({"docs/sub"});
    write_file(t.root / "docs/a.txt", "a");
    t.settle("ready.txt");

    fs::rename(t.root / "docs/a.txt", t.root / "docs/b.txt");
    // Both ends of the rename are in watched folders, so it arrives as one MOVED event under the
    // old path, not as a deletion and a creation.
    auto file_move = t.events->wait_kind(FileEventKind::MOVED, t.root / "docs/a.txt");
    ASSERT_TRUE(file_move);
    EXPECT_EQ(file_move->dest_path, (t.root / "docs/b.txt").string());
    EXPECT_FALSE(file_move->is_directory);

    fs::rename(t.root / "docs", t.root / "papeis");
    auto folder_move = t.events->wait_kind(FileEventKind::MOVED, t.root / "docs");
    ASSERT_TRUE(folder_move);
    EXPECT_EQ(folder_move->dest_path, (t.root / "papeis").string());
    EXPECT_TRUE(folder_move->is_directory);

    // An inotify watch stays with the folder when it is renamed, and its events carry just the
    // entry's name. The path under papeis/sub is therefore right only if the watcher also renamed
    // the paths it keeps for folders below the moved one.
    write_file(t.root / "papeis/sub/c.txt", "c");
    EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "papeis/sub/c.txt"));
    // The root, papeis and papeis/sub: the move neither adds nor loses a watch.
    EXPECT_EQ(t.watcher->watched_folder_count(), 3u);
}

TEST(WatcherTest, FoldersThatLeaveTheTreeAreNoLongerWatched) {
    WatchedTree t({"sai/dentro", "apaga/dentro"});
    // The root plus sai, sai/dentro, apaga and apaga/dentro.
    EXPECT_EQ(t.watcher->watched_folder_count(), 5u);

    fs::rename(t.root / "sai", t.home.path("sai"));
    // The destination lies outside the tree, so the move is reported as a deletion of the folder.
    auto out = t.events->wait_kind(FileEventKind::DELETED, t.root / "sai");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_directory);
    fs::remove_all(t.root / "apaga");
    ASSERT_TRUE(t.events->wait_kind(FileEventKind::DELETED, t.root / "apaga"));

    // The moved folder is still there, outside: changes to it are not ours.
    write_file(t.home.path("sai/dentro/x.txt"), "x");
    // The sentinel is written after x.txt, so an event for x.txt would have been delivered by now.
    // Without this wait the loop below could pass simply by looking too early.
    t.settle();
    for (const auto& e : t.events->events()) {
        EXPECT_EQ(e.src_path.find("x.txt"), std::string::npos) << e.src_path;
    }
    // The kernel drops the watches of deleted folders itself, but those of a folder moved away
    // live on until the watcher removes them, including the one on sai/dentro.
    EXPECT_EQ(t.watcher->watched_folder_count(), 1u);
}

TEST(WatcherTest, SkippedFoldersAreNotWatchedInside) {
    pelk::FileWatcherOptions options;
    // The argument is relative to the root. The second test includes the slash, so
    // ".pelkdrive/lixeira" is skipped while a sibling such as ".pelkdrive2" would not be.
    options.skip_folder = [](const std::string& rel) { return rel == ".pelkdrive" || rel.starts_with(".pelkdrive/"); };
    WatchedTree t({".pelkdrive/lixeira/velho", "docs"}, options);
    EXPECT_EQ(t.watcher->watched_folder_count(), 2u);  // the root and docs
    fs::create_directory(t.root / ".pelkdrive/lixeira/novo");
    write_file(t.root / ".pelkdrive/lixeira/x.txt", "x");
    t.settle();
    // Just paths inside the skipped folder are ruled out; an event naming .pelkdrive itself would
    // pass.
    for (const auto& e : t.events->events()) {
        EXPECT_EQ(e.src_path.find("lixeira"), std::string::npos) << e.src_path;
    }
    EXPECT_EQ(t.watcher->watched_folder_count(), 2u);
}

TEST(WatcherTest, QueueOverflowIsReportedAsAChangeAndFoldersStillGetWatched) {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    std::size_t max_queued = 0;
    in >> max_queued;
    // The value stays 0 when the file cannot be read, which skips the test as well.
    if (max_queued == 0 || max_queued > 100000) GTEST_SKIP() << "event queue too large to fill quickly";

    pelk::testing::TestHome home;
    fs::path root = home.path("root");
    fs::create_directories(root / "cheia");
    // Declared before the watcher and so destroyed after it, because the callback refers to them.
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, release = false;
    auto events = std::make_shared<Collector>();
    // The first event holds the watcher's thread while the kernel's queue fills.
    auto watcher = pelk::make_file_watcher(root, [&, events](const FileEvent& e) {
        {
            std::unique_lock lock(m);
            if (!blocked) {
                blocked = true;
                cv.notify_all();
                // Waiting gives up the mutex, so the test can take it to see blocked and later to
                // set release. blocked stays true, so later events pass straight through.
                cv.wait(lock, [&] { return release; });
            }
        }
        (*events)(e);
    });
    watcher->start();
    write_file(root / "primeiro.txt", "");
    {
        std::unique_lock lock(m);
        // From here on the watcher's thread is held in the callback and reads nothing, so the
        // kernel's queue can only grow.
        ASSERT_TRUE(cv.wait_for(lock, LIMIT, [&] { return blocked; }));
    }
    // Each new empty file queues two events (created, closed after writing).
    for (std::size_t i = 0; i < max_queued / 2 + 200; ++i) {
        std::ofstream(root / "cheia" / std::to_string(i));
    }
    fs::create_directory(root / "durante");  // its watch can only come from the rescan
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    auto overflow = events->wait_for([](const FileEvent& e) { return e.kind == FileEventKind::OVERFLOW; });
    ASSERT_TRUE(overflow);
    // Lost events belong to no single path, so the report names the root.
    EXPECT_EQ(overflow->src_path, root.string());
    write_file(root / "durante/x.txt", "x");
    EXPECT_TRUE(events->wait_kind(FileEventKind::CREATED, root / "durante/x.txt"));
    watcher->stop();
    EXPECT_TRUE(watcher->wait(5s));
}

TEST(WatcherTest, ReachingTheWatchLimitWarnsOnceAndKeepsWatchingWhatItHas) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("sync.service", sink);
    // Registering a name that is already taken throws, so a logger left by other code is dropped
    // first.
    spdlog::drop("sync.service");
    spdlog::register_logger(logger);

    pelk::FileWatcherOptions options;
    // The tree below has six folders with the root, so several watches are refused at start and d
    // asks for one more. Still one warning is expected.
    options.watch_limit = 3;
    {
        // The inner scope stops the watcher before the log lines are read.
        WatchedTree t({"a/a1", "b/b1", "c"}, options);
        EXPECT_EQ(t.watcher->watched_folder_count(), 3u);
        fs::create_directory(t.root / "d");
        ASSERT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "d"));
        write_file(t.root / "depois.txt", "x");
        EXPECT_TRUE(t.events->wait_kind(FileEventKind::CREATED, t.root / "depois.txt"));
        EXPECT_EQ(t.watcher->watched_folder_count(), 3u);
    }
    spdlog::drop("sync.service");

    std::vector<std::string> warnings;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("Limite de pastas observadas") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    // The message has to state the limit in force and the setting that raises it.
    EXPECT_NE(warnings[0].find("(3 por usuário"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("sysctl fs.inotify.max_user_watches="), std::string::npos) << warnings[0];
}

TEST(WatcherTest, RootReachedThroughASymbolicLinkIsWatchedWhereItIs) {
    pelk::testing::TestHome home;
    fs::create_directories(home.path("real/docs"));
    fs::create_directory_symlink(home.path("real"), home.path("link"));
    auto events = std::make_shared<Collector>();
    auto watcher = pelk::make_file_watcher(home.path("link"), [events](const FileEvent& e) { (*events)(e); });
    watcher->start();
    // The link's target and its docs folder are counted, so the link given as root was followed.
    EXPECT_EQ(watcher->watched_folder_count(), 2u);
    write_file(home.path("link/docs/a.txt"), "a");
    // Events carry the real path, not the one through the link. canonical() also resolves links
    // that may lie in the path of the test home itself.
    EXPECT_TRUE(events->wait_kind(FileEventKind::CREATED, fs::canonical(home.path("real")) / "docs/a.txt"));
    watcher->stop();
    EXPECT_TRUE(watcher->wait(5s));
}

TEST(WatcherTest, StartFailsWhenTheRootIsMissing) {
    pelk::testing::TestHome home;
    auto watcher = pelk::make_file_watcher(home.path("nao-existe"), [](const FileEvent&) {});
    EXPECT_THROW(watcher->start(), pelk::PelkError);
    // wait() must report an ended watcher even though start() threw, so a caller can clean up the
    // same way in both cases.
    EXPECT_TRUE(watcher->wait(1s));
}

}  // namespace
