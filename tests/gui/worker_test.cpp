/*
 * Checks how background tasks start, report and end when each kind may have one running task.
 * Workers::start() puts a worker on a thread, or returns false while a task of that kind runs.
 * Ended threads are cleaned up through the event loop, so the tests wait with qWaitFor and not
 * with a plain sleep. Gates hold a task at a known point, which lets a test act while the task is
 * certain to be running. The last tests quit the window in the middle of work and expect the tasks
 * and the sync service to be stopped when _quit() returns.
 */
#include "gui/app_context.h"
#include "gui/main_window.h"
#include "gui/worker.h"
#include "gui_support.h"
#include "core/paths.h"
#include "support/test_home.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace pelk::gui {
namespace {

using pelk::testing::Gate;
using pelk::testing::RecordingWindow;

// The loops below start one task of each kind from this list, and the expected running count of 5
// is its length. A new kind has to be added here and in the two functions that follow.
const WorkerKind ALL_KINDS[] = {WorkerKind::SYNC, WorkerKind::ACCOUNT, WorkerKind::CLOUD, WorkerKind::TRANSFER,
                                WorkerKind::UPDATE};

// Maps a kind to its thread field, so the tests can go through the kinds in a loop. It returns the
// field itself, not a copy, so each call sees its present value.
QPointer<WorkerThread>& thread_of(MainWindow& window, WorkerKind kind) {
    Workers& w = window.context().workers;
    switch (kind) {
        case WorkerKind::SYNC: return w.sync_thread;
        case WorkerKind::ACCOUNT: return w.account_thread;
        case WorkerKind::CLOUD: return w.cloud_thread;
        case WorkerKind::TRANSFER: return w.transfer_thread;
        case WorkerKind::UPDATE: break;
    }
    // UPDATE leaves the switch and is answered here, which gives the function a return after the
    // switch without a default case.
    return w.update_thread;
}

// The same mapping for the worker pointers. These are plain pointers, so they become null only
// when the clean-up clears them.
Worker*& worker_of(MainWindow& window, WorkerKind kind) {
    Workers& w = window.context().workers;
    switch (kind) {
        case WorkerKind::SYNC: return w.worker;
        case WorkerKind::ACCOUNT: return w.account_worker;
        case WorkerKind::CLOUD: return w.cloud_worker;
        case WorkerKind::TRANSFER: return w.transfer_worker;
        case WorkerKind::UPDATE: break;
    }
    return w.update_worker;
}

// Waits at its gate until opened or cancelled, then reports `result`.
class GateWorker : public Worker {
public:
    GateWorker(std::shared_ptr<Gate> gate, int result)
        : Worker(QStringLiteral("Falha de teste")), _gate(std::move(gate)), _result(result) {}

protected:
    QVariant _execute() override {
        // A cancel has to open the gate, or wait() would stay blocked in a test that never opens
        // it. The lambda holds its own share of the gate.
        auto hook = cancel_token()->on_cancel([gate = _gate] { gate->open(); });
        _gate->wait();
        // The wait ends in the same way for an opening and for a cancel, so the token tells them
        // apart. The exception turns a cancelled task into an error signal instead of a result.
        if (cancel_token()->cancelled()) throw std::runtime_error("cancelada");
        return _result;
    }

private:
    std::shared_ptr<Gate> _gate;
    int _result;
};

class WorkerTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;
    // Declared after home, so the window is built inside the temporary home and destroyed before
    // it.
    RecordingWindow window;

    bool wait_idle(WorkerKind kind) {
        // Waits for the thread field to become null, which happens in the event loop some time
        // after the thread itself has ended. The result is false after 20 seconds.
        return QTest::qWaitFor([&] { return thread_of(window, kind).isNull(); }, 20000);
    }
};

TEST_F(WorkerTest, ServerTaskReportsResultOrFailureMessage) {
    auto* ok = new ServerTaskWorker([] { return QVariant(QStringLiteral("4.1.0")); });
    // The spies are attached before start(), or a quick task could send its signal unseen.
    QSignalSpy ok_finished(ok->signals, &WorkerSignals::finished);
    QSignalSpy ok_error(ok->signals, &WorkerSignals::error);
    ASSERT_TRUE(window.context().workers.start(WorkerKind::UPDATE, ok));
    ASSERT_TRUE(wait_idle(WorkerKind::UPDATE));
    ASSERT_EQ(ok_finished.count(), 1);
    EXPECT_EQ(ok_finished.at(0).at(0).toString(), QStringLiteral("4.1.0"));
    EXPECT_EQ(ok_error.count(), 0);

    // The text of the exception must arrive unchanged as the error, and finished must stay silent:
    // a task ends with one of the two signals.
    auto* bad = new ServerTaskWorker([]() -> QVariant { throw std::runtime_error("Servidor indisponível."); });
    QSignalSpy bad_finished(bad->signals, &WorkerSignals::finished);
    QSignalSpy bad_error(bad->signals, &WorkerSignals::error);
    ASSERT_TRUE(window.context().workers.start(WorkerKind::UPDATE, bad));
    ASSERT_TRUE(wait_idle(WorkerKind::UPDATE));
    ASSERT_EQ(bad_error.count(), 1);
    EXPECT_EQ(bad_error.at(0).at(0).toString(), QStringLiteral("Servidor indisponível."));
    EXPECT_EQ(bad_finished.count(), 0);
}

TEST_F(WorkerTest, StatusAndProgressArriveBeforeTheEnd) {
    class Reporting : public Worker {
    public:
        Reporting() : Worker(QStringLiteral("Falha de teste")) {}

    protected:
        QVariant _execute() override {
            _status_callback()("Lendo…");
            _progress_callback()("a.txt", 5, 10);
            return 1;
        }
    };
    auto* reporting = new Reporting;
    QStringList order;
    // The window is the context object of the connections, so these lambdas run on its thread.
    // That keeps the list on one thread, though the callbacks are called from the worker's, and
    // the order in it is the order of arrival.
    QObject::connect(reporting->signals, &WorkerSignals::status, &window,
                     [&](const QString& text) { order << "status:" + text; });
    QObject::connect(reporting->signals, &WorkerSignals::progress, &window,
                     [&](const QString& label, qint64 done, qint64 total) {
                         order << QStringLiteral("progress:%1:%2/%3").arg(label).arg(done).arg(total);
                     });
    QObject::connect(reporting->signals, &WorkerSignals::finished, &window, [&] { order << "finished"; });
    ASSERT_TRUE(window.context().workers.start(WorkerKind::SYNC, reporting));
    ASSERT_TRUE(wait_idle(WorkerKind::SYNC));
    EXPECT_EQ(order, (QStringList{"status:Lendo…", "progress:a.txt:5/10", "finished"}));
}

TEST_F(WorkerTest, SecondRequestOfARunningKindIsIgnoredWhileOtherKindsRun) {
    // One gate holds the tasks of the five kinds, so they are still running when the second
    // requests come.
    auto gate = std::make_shared<Gate>();
    for (WorkerKind kind : ALL_KINDS) {
        ASSERT_TRUE(window.context().workers.start(kind, new GateWorker(gate, 1)));
    }
    // Atomic because a task that started by mistake would raise it from its own thread.
    std::atomic<int> second_runs{0};
    for (WorkerKind kind : ALL_KINDS) {
        EXPECT_TRUE(window.context().workers.running(kind));
        QPointer<WorkerThread> first = thread_of(window, kind);
        EXPECT_FALSE(window.context().workers.start(kind, new ServerTaskWorker([&] { return QVariant(++second_runs); })));
        // A refused request must also leave the field alone, so that the running task can still be
        // found and cancelled.
        EXPECT_EQ(thread_of(window, kind), first);
    }
    EXPECT_EQ(window.context().workers.running_count(), 5);
    gate->open();
    for (WorkerKind kind : ALL_KINDS) {
        ASSERT_TRUE(wait_idle(kind));
        EXPECT_EQ(worker_of(window, kind), nullptr);
    }
    // Read after each kind is idle, so it also covers a request that was put off instead of
    // refused.
    EXPECT_EQ(second_runs.load(), 0);
    // Idle again: the next request of a kind starts.
    EXPECT_TRUE(window.context().workers.start(WorkerKind::CLOUD, new ServerTaskWorker([] { return QVariant(); })));
    EXPECT_TRUE(wait_idle(WorkerKind::CLOUD));
}

// A task started after the older thread ended but before its clean-up ran
// keeps its fields when that clean-up finally runs.
TEST_F(WorkerTest, CleanUpOfAnOlderThreadLeavesTheNewerTaskAlone) {
    ASSERT_TRUE(window.context().workers.start(WorkerKind::TRANSFER, new ServerTaskWorker([] { return QVariant(1); })));
    QPointer<WorkerThread> older = window.context().workers.transfer_thread;
    // wait() blocks this thread without running its event loop, which is what keeps the clean-up
    // from running yet.
    ASSERT_TRUE(older->wait(20000));  // ended; its clean-up is still queued

    auto gate = std::make_shared<Gate>();
    auto* newer_worker = new GateWorker(gate, 2);
    // An ended thread does not count as running, so this start is accepted although the older
    // clean-up is still to come.
    ASSERT_TRUE(window.context().workers.start(WorkerKind::TRANSFER, newer_worker));
    QPointer<WorkerThread> newer = window.context().workers.transfer_thread;
    ASSERT_NE(newer, older);

    // The gate is still closed, so the newer task is certain to be running while the older
    // clean-up does its work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return older.isNull(); }, 20000));  // older clean-up and deletion ran
    EXPECT_EQ(window.context().workers.transfer_thread, newer);
    EXPECT_EQ(window.context().workers.transfer_worker, newer_worker);
    EXPECT_TRUE(window.context().workers.running(WorkerKind::TRANSFER));

    // After its own clean-up the newer task's fields are cleared as usual.
    gate->open();
    ASSERT_TRUE(wait_idle(WorkerKind::TRANSFER));
    EXPECT_EQ(window.context().workers.transfer_worker, nullptr);
}

TEST_F(WorkerTest, QuitCancelsRunningTasksAndLeavesNoRunningThread) {
    auto gate = std::make_shared<Gate>();  // never opened: only the cancel frees the tasks
    auto* sync_worker = new GateWorker(gate, 1);
    QSignalSpy errors(sync_worker->signals, &WorkerSignals::error);
    ASSERT_TRUE(window.context().workers.start(WorkerKind::SYNC, sync_worker));
    ASSERT_TRUE(window.context().workers.start(WorkerKind::ACCOUNT, new GateWorker(gate, 2)));
    QPointer<WorkerThread> sync = window.context().workers.sync_thread;
    QPointer<WorkerThread> account = window.context().workers.account_thread;

    window._quit();

    EXPECT_EQ(window.context().workers.running_count(), 0);
    // The thread object may or may not have been deleted by now, so both outcomes are accepted. A
    // thread that still runs is not.
    EXPECT_TRUE(sync.isNull() || sync->isFinished());
    EXPECT_TRUE(account.isNull() || account->isFinished());
    // The cancelled worker throws, so it reports an error once. The wait allows for a signal that
    // is recorded only after _quit() has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return errors.count() == 1; }, 20000));
}

}  // namespace
}  // namespace pelk::gui

namespace pelk::gui {
namespace {

// A pass that runs until it is cancelled.
class EndlessPass : public SyncRunner {
public:
    // Both objects are shared with the test, because the pass belongs to the service and may be
    // gone when the test reads the flag.
    EndlessPass(std::shared_ptr<pelk::testing::Gate> entered, std::shared_ptr<std::atomic<bool>> cancelled)
        : _entered(std::move(entered)), _cancelled(std::move(cancelled)) {}
    SyncResult sync_once() override {
        // Tells the test that the pass has really begun.
        _entered->open();
        // This gate is opened by cancel() and by nothing else, so the pass cannot end by itself.
        _gate.wait();
        return {};
    }
    void cancel() override {
        *_cancelled = true;
        // Called from another thread while sync_once() is blocked. The flag is set first, so it is
        // already true when the pass wakes.
        _gate.open();
    }

private:
    std::shared_ptr<pelk::testing::Gate> _entered;
    std::shared_ptr<std::atomic<bool>> _cancelled;
    pelk::testing::Gate _gate;
};

TEST(QuitTest, QuitStopsTheAutomaticServiceAndItsPass) {
    pelk::testing::TestHome home;
    pelk::testing::write_file(token_file(), "{}");  // a saved sign-in, as far as starting goes
    pelk::testing::RecordingWindow window;
    SyncController& sync = window.context().sync;
    window.context().config->local_root = home.path("Drive").string();
    auto entered = std::make_shared<pelk::testing::Gate>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    sync.service_options.settle_delay = std::chrono::milliseconds(0);
    // Puts the endless pass in the place of a real sync. The lambda captures the shared pointers
    // by value, so it does not depend on the test's local variables.
    sync.service_engine_factory = [entered, cancelled]() -> std::unique_ptr<SyncRunner> {
        return std::make_unique<EndlessPass>(entered, cancelled);
    };
    sync._start_service();
    ASSERT_NE(sync.sync_service(), nullptr);
    // Without this wait the quit could come before the pass has begun, and the test would not show
    // that a running pass is cancelled.
    entered->wait();

    window._quit();

    // The service must be gone as soon as _quit() returns, with no further turn of the event loop.
    // The flag shows that its pass was cancelled on the way.
    EXPECT_EQ(sync.sync_service(), nullptr);
    EXPECT_TRUE(cancelled->load());
}

}  // namespace
}  // namespace pelk::gui
