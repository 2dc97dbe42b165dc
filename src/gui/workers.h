#pragma once
// The window's background tasks, one thread per kind: at most one task of
// each kind runs at a time. A kind's fields hold its newest thread and
// worker; the clean-up of an older thread leaves a newer task's fields alone.
#include "gui/worker.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>

namespace pelk::gui {

// The kinds of background task.
enum class WorkerKind { SYNC, ACCOUNT, CLOUD, TRANSFER, UPDATE };

class Workers : public QObject {
public:
    explicit Workers(QObject* parent = nullptr);
    // Cancels what still runs and waits for it: no running thread is destroyed.
    ~Workers() override;

    // A worker pointer is only valid while its thread runs (the worker is
    // deleted on its thread when it ends), so ask a task to stop through its
    // thread's `cancel`, never through the worker.
    QPointer<WorkerThread> sync_thread;
    Worker* worker = nullptr;
    QPointer<WorkerThread> account_thread;
    Worker* account_worker = nullptr;
    QPointer<WorkerThread> cloud_thread;
    Worker* cloud_worker = nullptr;
    QPointer<WorkerThread> transfer_thread;
    Worker* transfer_worker = nullptr;
    QPointer<WorkerThread> update_thread;
    Worker* update_worker = nullptr;

    // True while a task of the kind runs; a new request of the kind is then
    // refused (the kind's caller decides whether with a message).
    bool running(WorkerKind kind) const;
    // Starts `worker` on a new thread of the kind and stores both in the
    // kind's fields. Connect the worker's signals before calling. When a task
    // of the kind still runs, deletes `worker` and returns false.
    bool start(WorkerKind kind, Worker* worker);
    // The running thread of the kind, or none.
    WorkerThread* thread(WorkerKind kind) const;
    // How many worker threads are still running.
    int running_count() const;
    // Asks every running task to stop.
    void cancel_all();
    // Waits for every running thread until `deadline`; true when none runs.
    bool wait_all(QDeadlineTimer deadline);

    // Clean-up slots, run when a kind's thread has ended: each empties the
    // kind's fields unless they already hold a newer thread.
    void _thread_cleared(QThread* ended);
    void _account_thread_cleared(QThread* ended);
    void _cloud_thread_cleared(QThread* ended);
    void _transfer_thread_cleared(QThread* ended);
    void _update_thread_cleared(QThread* ended);

private:
    struct Fields {
        QPointer<WorkerThread>& thread;
        Worker*& worker;
        void (Workers::*cleared)(QThread*);
    };
    Fields _fields(WorkerKind kind);
    void _clear(WorkerKind kind, QThread* ended);
};

inline constexpr WorkerKind ALL_WORKER_KINDS[] = {WorkerKind::SYNC, WorkerKind::ACCOUNT, WorkerKind::CLOUD,
                                                  WorkerKind::TRANSFER, WorkerKind::UPDATE};

}  // namespace pelk::gui
