// The automatic service with engines that only record what they were asked
// to do; the watcher is the real one unless a test needs to hold it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "support/test_home.h"
#include "sync/sync_service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelk::FileEvent;
using pelk::SyncResult;
using pelk::SyncService;
using pelk::testing::write_file;

namespace {

// An upper bound, not a delay: each wait that uses it returns as soon as its condition holds, so
// the full twenty seconds pass only when something expected never happens.
constexpr auto LIMIT = 20s;  // generous: the machine is shared

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// For conditions that no callback announces.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = LIMIT) {
    // The condition is tried before the clock is read, so it is checked at least once even with a
    // zero limit, and a condition that comes true during the last sleep still counts.
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Names of this process's threads called "pelk-sync".
int sync_threads() {
    int n = 0;
    // Linux lists each thread of the process as a folder here, with its name in "comm". The count
    // covers the whole process, so a thread left over from an earlier test would show up too. A
    // thread that ends during the walk leaves the name empty and is not counted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "pelk-sync") ++n;
    }
    return n;
}

// An entry is added when a pass begins and overwritten when it ends. Until then "ended" keeps its
// default value, which is how a test tells a running or failed pass from a finished one.
struct Pass {
    Clock::time_point started;
    Clock::time_point ended;
    int files_seen = 0;
    int paths_done = 0;
    bool cancelled = false;
};

// What the service did, as seen through its engines and callbacks.
struct Record {
    // Guards all the fields below, which the service's thread writes while the test reads them.
    std::mutex m;
    std::condition_variable cv;
    int factory_calls = 0;
    std::vector<Pass> passes;
    std::vector<std::string> errors;
    int results = 0;

    // The condition runs with the lock held and gets the record itself. It must read the fields
    // directly: calling note() or pass_count() from inside it would lock the same mutex twice.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = LIMIT) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // Changes go through here so that each one is made under the lock and wakes every waiting
    // test, which then checks its own condition again.
    void note(const std::function<void(Record&)>& f) {
        std::lock_guard lock(m);
        f(*this);
        cv.notify_all();
    }
    int pass_count() {
        std::lock_guard lock(m);
        return static_cast<int>(passes.size());
    }
};

// Behaves as a real engine does towards its caller: the cancel flag is
// cleared when a pass begins and read before each path.
class FakeEngine : public pelk::SyncRunner {
public:
    struct Script {
        fs::path root;                                // counted at the start of the pass
        int paths = 0;                                // paths settled, each taking path_time
        std::chrono::milliseconds path_time{0};
        std::function<void()> before_start;           // runs before the cancel flag is cleared
        std::function<void(int pass_index)> fail;     // may throw to make the pass fail
    };

    // The engine keeps its own copy of the script. A test must therefore set the script before the
    // service builds the engine; later changes reach only engines built afterwards.
    FakeEngine(std::shared_ptr<Record> record, Script script) : record_(std::move(record)), script_(std::move(script)) {}

    SyncResult sync_once() override {
        if (script_.before_start) script_.before_start();
        // A cancel that arrives before this line is lost. before_start runs just ahead of it so
        // that a test can hold the pass there and produce exactly that case.
        cancelled_ = false;
        Pass pass;
        pass.started = Clock::now();
        // Folders are counted as well as files, so a test that compares the number must know what
        // else lies in the root. An empty path skips the count.
        if (!script_.root.empty()) {
            for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(script_.root)) ++pass.files_seen;
        }
        int index = 0;
        // The pass is recorded before it can fail, so a failing pass still counts. If the first
        // one throws, passes[0] stays without an end time and the next pass gets index 1.
        record_->note([&](Record& r) {
            index = static_cast<int>(r.passes.size());
            r.passes.push_back(pass);
        });
        if (script_.fail) script_.fail(index);
        // The flag is read only between paths. A cancel during one path takes effect before the
        // next, and a cancel during the last path is not noticed: the pass then ends as complete,
        // with "cancelled" still false.
        for (; pass.paths_done < script_.paths; ++pass.paths_done) {
            if (cancelled_) {
                pass.cancelled = true;
                break;
            }
            std::this_thread::sleep_for(script_.path_time);  // stands for the work on one path
        }
        pass.ended = Clock::now();
        // The entry is found again by index, which stays valid if the vector has grown and moved
        // its elements in the meantime.
        record_->note([&](Record& r) { r.passes[index] = pass; });
        SyncResult result;
        // The settled paths are reported as skipped. A cancelled pass returns normally with the
        // count it reached instead of throwing, so it takes the result route and not the error
        // route.
        result.skipped = pass.paths_done;
        return result;
    }

    void cancel() override { cancelled_ = true; }

private:
    std::shared_ptr<Record> record_;
    Script script_;
    // Atomic because cancel() is called from the thread that stops the service while the pass runs
    // on another.
    std::atomic<bool> cancelled_{false};
};

// A watcher that the test drives: it tells when the service stops it and
// can send events on demand.
class HeldWatcher : public pelk::FileWatcher {
public:
    // Shared by the test, the watcher factory and the watcher, so the test can still read it after
    // the service has destroyed its watcher.
    struct Control {
        std::mutex m;
        std::condition_variable cv;
        bool stopped = false;
        int created = 0;
        pelk::FileEventHandler handler;

        // The flag is never reset, so a wait that begins after the stop returns at once. False
        // means the limit ran out first.
        bool wait_stopped(std::chrono::milliseconds limit = LIMIT) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, limit, [&] { return stopped; });
        }
    };
    explicit HeldWatcher(std::shared_ptr<Control> c) : c_(std::move(c)) {}
    // Nothing is observed on disk, so file changes wake no pass while this watcher is in use; the
    // tests that use it ask for passes with trigger().
    void start() override {}
    void stop() override {
        std::lock_guard lock(c_->m);
        c_->stopped = true;
        c_->cv.notify_all();
    }
    bool wait(std::chrono::milliseconds) override { return true; }
    std::size_t watched_folder_count() const override { return 1; }

private:
    std::shared_ptr<Control> c_;
};

pelk::FileWatcherFactory held_watchers(const std::shared_ptr<HeldWatcher::Control>& control) {
    return [control](const fs::path&, pelk::FileEventHandler handler, const pelk::FileWatcherOptions&) {
        std::lock_guard lock(control->m);
        // Counted per call, so a service that made a second watcher would show 2 here even if it
        // had dropped the first.
        ++control->created;
        control->handler = std::move(handler);
        return std::make_unique<HeldWatcher>(control);
    };
}

struct Fixture {
    pelk::testing::TestHome home;
    // Built from "home", so it must stay declared after it. This is only a path: the folder itself
    // is created when the service starts or when a test writes into it.
    fs::path root = home.path("Pelk Drive");
    std::shared_ptr<Record> record = std::make_shared<Record>();
    FakeEngine::Script script;

    SyncService::EngineFactory factory() {
        // Captures the fixture itself, so the fixture has to outlive the service. The tests
        // declare it first, which makes it the last to be destroyed.
        return [this]() -> std::unique_ptr<pelk::SyncRunner> {
            record->note([](Record& r) { ++r.factory_calls; });
            return std::make_unique<FakeEngine>(record, script);
        };
    }
    SyncService::ResultCallback on_result() {
        // Holds the record and not the fixture, so the callback stays valid for as long as the
        // service keeps it.
        return [r = record](const SyncResult&) { r->note([](Record& x) { ++x.results; }); };
    }
    SyncService::ErrorCallback on_error() {
        return [r = record](const std::exception& e) { r->note([&](Record& x) { x.errors.push_back(e.what()); }); };
    }
    std::unique_ptr<SyncService> service(SyncService::Options options = {}, int interval = 5) {
        return std::make_unique<SyncService>(factory(), root, interval, on_result(), on_error(), std::move(options));
    }
};

TEST(SyncServiceTest, IntervalNeverGoesBelowFiveSeconds) {
    // Values below five, zero and negatives included, are raised to 5; five itself is the
    // boundary, and larger values are kept as given. The service is never started, so its factory
    // may return null and its path need not exist.
    const std::pair<int, int> cases[] = {{1, 5}, {0, 5}, {-7, 5}, {5, 5}, {6, 6}, {30, 30}, {3600, 3600}};
    for (auto [given, expected] : cases) {
        SyncService s([] { return std::unique_ptr<pelk::SyncRunner>(); }, "/tmp/nao-usado", given);
        EXPECT_EQ(s.interval_seconds(), expected) << "given " << given;
    }
}

TEST(SyncServiceTest, ChangeHandlerWakesForEverythingButTheProgramsOwnFolder) {
    using K = pelk::FileEventKind;
    struct Case {
        FileEvent event;
        bool wakes;
    };
    // The folder's name has to match a whole path component, with either kind of separator, and
    // the kind of event makes no difference to that.
    const Case cases[] = {
        {{K::MODIFIED, "/r/docs/a.txt", "", false}, true},
        {{K::CREATED, "/r", "", true}, true},
        {{K::OVERFLOW, "/r", "", true}, true},
        {{K::CREATED, "/r/.pelkdrive/lixeira/a.txt", "", false}, false},
        {{K::CREATED, "/r/.pelkdrive", "", true}, false},
        {{K::DELETED, "C:\\r\\.pelkdrive\\lixeira\\a.txt", "", false}, false},
        {{K::MODIFIED, "C:\\r\\docs\\a.txt", "", false}, true},
        // Only the source counts: moving into the local trash wakes.
        {{K::MOVED, "/r/docs/a.txt", "/r/.pelkdrive/lixeira/a.txt", false}, true},
        {{K::MOVED, "/r/.pelkdrive/lixeira/a.txt", "/r/docs/a.txt", false}, false},
        // A user's own file whose name merely contains the folder's name.
        {{K::MODIFIED, "/r/notas.pelkdrive.txt", "", false}, true},
        {{K::MODIFIED, "/r/x.pelkdrive/a.txt", "", false}, true},
    };
    for (const auto& c : cases) {
        // A fresh counter for each case: a waking event must call back exactly once, so a handler
        // that called twice would fail too.
        int calls = 0;
        pelk::_ChangeHandler handler([&] { ++calls; });
        handler.on_any_event(c.event);
        EXPECT_EQ(calls, c.wakes ? 1 : 0) << c.event.src_path << " -> " << c.event.dest_path;
    }
}

TEST(SyncServiceTest, ChangeInOwnFolderStartsNoPassAndAChangeElsewhereStartsOneAfterTheDelay) {
    Fixture f;
    // The real watcher, wrapped to tell which events the service has handled.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> paths;
    };
    auto seen = std::make_shared<Seen>();
    SyncService::Options options;
    options.watcher_factory = [seen](const fs::path& root, pelk::FileEventHandler handler,
                                     const pelk::FileWatcherOptions& o) {
        return pelk::make_file_watcher(
            root,
            [seen, handler](const FileEvent& e) {
                // The service's handler runs before the path is noted. Once the test sees a path
                // here, the service has already dealt with that event, and the quiet period that
                // follows really tests its decision.
                handler(e);
                std::lock_guard lock(seen->m);
                seen->paths.push_back(e.src_path);
                seen->cv.notify_all();
            },
            o);
    };
    auto service = f.service(options);
    service->start();
    // A change made before the watcher is up might go unreported, so the test writes nothing until
    // then.
    ASSERT_TRUE(poll_until([&] { return service->is_watching(); }));

    fs::create_directories(f.root / ".pelkdrive/lixeira");
    write_file(f.root / ".pelkdrive/lixeira/velho.txt", "x");
    {
        std::unique_lock lock(seen->m);
        ASSERT_TRUE(seen->cv.wait_for(lock, LIMIT, [&] { return !seen->paths.empty(); }));
        EXPECT_EQ(seen->paths[0], (f.root / ".pelkdrive").string());
    }
    // A wake would bring a pass after the settle delay; give it twice that.
    EXPECT_FALSE(f.record->wait([](Record& r) { return r.factory_calls > 0; }, 1500ms));

    auto written = Clock::now();
    write_file(f.root / "docs/novo.txt", "x");
    ASSERT_TRUE(f.record->wait([](Record& r) { return !r.passes.empty(); }));
    double delay = seconds(f.record->passes[0].started - written);
    // The settle delay is 0.75 s. The clock was read before the file was written, so the measured
    // time can only be longer than the real delay; 0.01 s is left for rounding.
    EXPECT_GE(delay, 0.74);
    EXPECT_LT(delay, 4.0);  // well before the 5-second interval
    service->stop();
}

TEST(SyncServiceTest, BurstOfTenFilesIsSeenByOnePassAndAtMostOneMoreFollows) {
    Fixture f;
    f.script.root = f.root;
    auto service = f.service();
    service->start();
    ASSERT_TRUE(poll_until([&] { return service->is_watching(); }));
    auto burst_start = Clock::now();
    for (int i = 0; i < 10; ++i) write_file(f.root / ("arquivo" + std::to_string(i) + ".txt"), "conteúdo");
    // The burst has to fit well inside the 0.75 s settle delay, otherwise the first pass could
    // begin before the last file exists and see fewer than ten.
    ASSERT_LT(seconds(Clock::now() - burst_start), 0.5) << "burst too slow to test merging";

    // An entry appears as soon as a pass begins, so the end time is checked as well to wait for
    // the whole pass.
    ASSERT_TRUE(f.record->wait([](Record& r) { return !r.passes.empty() && r.passes[0].ended != Clock::time_point{}; }));
    EXPECT_EQ(f.record->passes[0].files_seen, 10);
    // Events that came during the delay bring one more pass, then quiet
    // until the interval (5 s after the last pass).
    f.record->wait([](Record& r) { return r.passes.size() >= 2; }, 3s);
    // If a second pass came, the next one is due about 5.75 s after it, far outside these two
    // seconds. If none came, the waits end about 5 s after the first, and a pass at the interval
    // would be only the second.
    EXPECT_FALSE(f.record->wait([](Record& r) { return r.passes.size() >= 3; }, 2s));
    EXPECT_LE(f.record->pass_count(), 2);
    service->stop();
}

TEST(SyncServiceTest, StartingTwiceGivesOneThreadAndOneWatcher) {
    Fixture f;
    auto control = std::make_shared<HeldWatcher::Control>();
    SyncService::Options options;
    options.watcher_factory = held_watchers(control);
    auto service = f.service(options);
    service->start();
    service->start();
    EXPECT_TRUE(service->is_running());
    ASSERT_TRUE(poll_until([&] { return service->is_watching(); }));
    // The first two starts may both come before the watcher is up; this one comes when it surely
    // is. Neither moment may produce a second thread or watcher.
    service->start();
    {
        std::lock_guard lock(control->m);
        EXPECT_EQ(control->created, 1);
    }
    EXPECT_EQ(sync_threads(), 1);
    service->stop();
    EXPECT_EQ(sync_threads(), 0);
    EXPECT_FALSE(service->is_running());
}

TEST(SyncServiceTest, StopWhileWaitingReturnsPromptlyAndNoPassFollows) {
    Fixture f;
    auto service = f.service();
    service->start();
    ASSERT_TRUE(fs::is_directory(f.root));  // created by start
    ASSERT_TRUE(poll_until([&] { return service->is_watching(); }));
    auto before = Clock::now();
    service->stop();
    // Two seconds is less than the five-second interval, so a stop that merely let the current
    // wait run out would usually fail here.
    EXPECT_LT(seconds(Clock::now() - before), 2.0);
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(sync_threads(), 0);  // no loop left that could run one
    service->trigger();
    write_file(f.root / "depois.txt", "x");
    // Read without the lock: the thread that could write it is gone, as the thread count above has
    // shown.
    EXPECT_EQ(f.record->factory_calls, 0);
}

TEST(SyncServiceTest, FailureOfTheFactoryThePassOrTheResultCallbackReachesErrorCallback) {
    struct Case {
        const char* name;
        bool factory_throws, pass_throws, result_throws;
    };
    const Case cases[] = {
        {"factory", true, false, false},
        {"pass", false, true, false},
        {"result callback", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Exactly one of the three places throws in each case, all with the same message, so one
        // expectation serves them all. The error callback must receive it whichever step it came
        // from.
        f.script.fail = [&](int) {
            if (c.pass_throws) throw pelk::PelkError("Sem conexão com o Google Drive.");
        };
        SyncService::EngineFactory factory = [&]() -> std::unique_ptr<pelk::SyncRunner> {
            if (c.factory_throws) throw pelk::AuthenticationRequired("Sem conexão com o Google Drive.");
            return std::make_unique<FakeEngine>(f.record, f.script);
        };
        SyncService::ResultCallback on_result = [&](const SyncResult&) {
            if (c.result_throws) throw pelk::PelkError("Sem conexão com o Google Drive.");
        };
        SyncService service(factory, f.root, 5, on_result, f.on_error(),
                            SyncService::Options{.settle_delay = 10ms, .watcher_factory = {}});
        service.start();
        service.trigger();
        ASSERT_TRUE(f.record->wait([](Record& r) { return !r.errors.empty(); }));
        EXPECT_EQ(f.record->errors[0], "Sem conexão com o Google Drive.");
        // An error ends only that pass; the loop has to stay alive for the next one.
        EXPECT_TRUE(service.is_running());
        service.stop();
    }
}

TEST(SyncServiceTest, FailedPassIsFollowedByTheNextAfterTheInterval) {
    Fixture f;
    f.script.fail = [](int index) {
        if (index == 0) throw pelk::PelkError("Sem conexão com o Google Drive.");
    };
    auto service = f.service();
    service->start();
    service->trigger();
    ASSERT_TRUE(f.record->wait([](Record& r) { return r.errors.size() == 1; }));
    // Read after the error callback has woken the test, so slightly later than the failure itself.
    // The gap can therefore come out a little short, which the 0.05 s taken off the lower bound
    // below allows for.
    auto failed_at = Clock::now();
    ASSERT_TRUE(f.record->wait([](Record& r) { return r.results == 1; }));
    // The failed pass counts because it was recorded before it threw; the second is the one that
    // gave the result.
    ASSERT_EQ(f.record->pass_count(), 2);
    double gap = seconds(f.record->passes[1].started - failed_at);
    EXPECT_GE(gap, 5.0 + 0.75 - 0.05);  // the interval, then the settle delay
    EXPECT_LT(gap, 12.0);
    service->stop();
}

TEST(SyncServiceTest, StopDuringTheSettleDelayRunsNoPass) {
    Fixture f;
    auto service = f.service(SyncService::Options{.settle_delay = 60s, .watcher_factory = {}});
    service->start();
    service->trigger();
    // The loop takes the wake, then settles for a minute.
    ASSERT_TRUE(poll_until([&] { return !service->wake_pending(); }));
    // The service is now somewhere in its sixty-second delay. Returning within two seconds shows
    // that the stop interrupts the delay and does not wait for it.
    auto before = Clock::now();
    service->stop();
    EXPECT_LT(seconds(Clock::now() - before), 2.0);
    EXPECT_EQ(sync_threads(), 0);
    EXPECT_EQ(f.record->factory_calls, 0);
}

TEST(SyncServiceTest, StopWhileTheEngineIsBeingBuiltRunsNoPass) {
    Fixture f;
    auto control = std::make_shared<HeldWatcher::Control>();
    SyncService::EngineFactory factory = [&]() -> std::unique_ptr<pelk::SyncRunner> {
        f.record->note([](Record& r) { ++r.factory_calls; });
        control->wait_stopped();  // the stop flag is set before the watcher is stopped
        return std::make_unique<FakeEngine>(f.record, f.script);
    };
    SyncService service(factory, f.root, 5, f.on_result(), f.on_error(),
                        SyncService::Options{.settle_delay = 10ms, .watcher_factory = held_watchers(control)});
    service.start();
    service.trigger();
    // Once the call is counted, the factory is waiting for the watcher to be stopped, so the stop
    // below is certain to arrive while the engine is being built.
    ASSERT_TRUE(f.record->wait([](Record& r) { return r.factory_calls == 1; }));
    service.stop();
    EXPECT_EQ(sync_threads(), 0);
    // The factory did return an engine, but the service must look at its stop flag again before
    // using it.
    EXPECT_EQ(f.record->pass_count(), 0);
    EXPECT_EQ(f.record->results, 0);
}

TEST(SyncServiceTest, StopCancelsAPassThatHasJustBegun) {
    Fixture f;
    auto control = std::make_shared<HeldWatcher::Control>();
    std::atomic<bool> entered{false};
    // The pass clears its cancel flag only after the stop has cancelled it:
    // the first cancel is lost, as with a pass that had just begun.
    f.script.before_start = [&] {
        entered = true;
        control->wait_stopped();
    };
    f.script.paths = 2000;
    f.script.path_time = 5ms;  // ten seconds in all when not cancelled
    auto service = f.service(SyncService::Options{.settle_delay = 10ms, .watcher_factory = held_watchers(control)});
    service->start();
    service->trigger();
    // Set on the service's thread just before the pass is held, so the stop cannot come before the
    // pass has been entered.
    ASSERT_TRUE(poll_until([&] { return entered.load(); }));
    auto before = Clock::now();
    service->stop();
    // The whole pass would take 2000 × 5 ms = 10 s. Ending within three means that a cancel was
    // sent again after the first one had been wiped out.
    EXPECT_LT(seconds(Clock::now() - before), 3.0);
    EXPECT_EQ(sync_threads(), 0);
    ASSERT_EQ(f.record->pass_count(), 1);
    EXPECT_TRUE(f.record->passes[0].cancelled);
    EXPECT_LT(f.record->passes[0].paths_done, 2000);
    EXPECT_EQ(f.record->results, 1);  // a cancelled pass still reports its counts
}

TEST(SyncServiceTest, StopWaitsForAPassThatCannotStopAtOnceAndLeavesNoThread) {
    Fixture f;
    auto control = std::make_shared<HeldWatcher::Control>();
    std::atomic<bool> entered{false};
    f.script.before_start = [&] { entered = true; };
    // With a single path the flag is read just once, before the work begins. A cancel that comes
    // during the 6.5 s sleep has no effect, and stop() has to wait for the path to finish.
    f.script.paths = 1;
    f.script.path_time = 6500ms;  // one path that does not look at the cancel for longer than any time limit
    auto service = f.service(SyncService::Options{.settle_delay = 10ms, .watcher_factory = held_watchers(control)});
    service->start();
    service->trigger();
    ASSERT_TRUE(poll_until([&] { return entered.load(); }));
    service->stop();
    // Nothing was left behind to finish on its own: the pass ended and reported before stop returned.
    EXPECT_EQ(sync_threads(), 0);
    EXPECT_FALSE(service->is_running());
    std::lock_guard lock(f.record->m);
    // One result either way: whether the cancel lands before the path or during it, the pass
    // returns its counts.
    EXPECT_EQ(f.record->results, 1);
}

}  // namespace

namespace {

// Any engine with sync_once and cancel, as SyncEngine has.
struct PlainEngine {
    // Shared with the test because the engine itself disappears into the runner and can no longer
    // be reached from outside.
    std::shared_ptr<std::atomic<int>> cancels;
    SyncResult sync_once() {
        SyncResult r;
        r.uploaded = 3;
        return r;
    }
    void cancel() { ++*cancels; }
};

TEST(SyncServiceTest, EngineFactoryForPassesPassesAndCancelsThrough) {
    auto cancels = std::make_shared<std::atomic<int>>(0);
    int built = 0;
    // The engine has no common base with SyncRunner; the returned factory wraps it in one. Each
    // call builds one engine, which the wrapper keeps, so the pass and the cancel below reach the
    // same object.
    auto factory = SyncService::engine_factory_for([&] {
        ++built;
        return std::make_unique<PlainEngine>(PlainEngine{cancels});
    });
    auto runner = factory();
    ASSERT_TRUE(runner);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(runner->sync_once().uploaded, 3);
    runner->cancel();
    EXPECT_EQ(cancels->load(), 1);
}

}  // namespace
