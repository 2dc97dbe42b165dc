#include "gui/workers.h"

namespace pelk::gui {

Workers::Workers(QObject* parent) : QObject(parent) {}

Workers::~Workers() {
    cancel_all();
    // Every slow step of a task reads its cancel token, so this wait ends
    // within one piece of work.
    wait_all(QDeadlineTimer(QDeadlineTimer::Forever));
}

Workers::Fields Workers::_fields(WorkerKind kind) {
    switch (kind) {
        case WorkerKind::SYNC: return {sync_thread, worker, &Workers::_thread_cleared};
        case WorkerKind::ACCOUNT: return {account_thread, account_worker, &Workers::_account_thread_cleared};
        case WorkerKind::CLOUD: return {cloud_thread, cloud_worker, &Workers::_cloud_thread_cleared};
        case WorkerKind::TRANSFER: return {transfer_thread, transfer_worker, &Workers::_transfer_thread_cleared};
        case WorkerKind::UPDATE: break;
    }
    return {update_thread, update_worker, &Workers::_update_thread_cleared};
}

WorkerThread* Workers::thread(WorkerKind kind) const {
    WorkerThread* found = const_cast<Workers*>(this)->_fields(kind).thread;
    return found && found->isRunning() ? found : nullptr;
}

bool Workers::running(WorkerKind kind) const { return thread(kind) != nullptr; }

int Workers::running_count() const {
    int count = 0;
    for (WorkerKind kind : ALL_WORKER_KINDS) {
        if (running(kind)) ++count;
    }
    return count;
}

void Workers::cancel_all() {
    for (WorkerKind kind : ALL_WORKER_KINDS) {
        if (WorkerThread* t = _fields(kind).thread) t->cancel();
    }
}

bool Workers::wait_all(QDeadlineTimer deadline) {
    bool all_ended = true;
    for (WorkerKind kind : ALL_WORKER_KINDS) {
        WorkerThread* t = _fields(kind).thread;
        if (t && !t->wait(deadline)) all_ended = false;
    }
    return all_ended;
}

bool Workers::start(WorkerKind kind, Worker* new_worker) {
    if (running(kind)) {
        delete new_worker;
        return false;
    }
    Fields fields = _fields(kind);
    auto* t = new WorkerThread(new_worker->cancel_token(), this);
    new_worker->moveToThread(t);
    fields.thread = t;
    fields.worker = new_worker;

    connect(t, &QThread::started, new_worker, &Worker::run);
    // Direct: the thread must end even while the window's thread is busy
    // waiting for it (at quit). QThread::quit is safe from any thread.
    connect(new_worker->signals, &WorkerSignals::finished, t, &QThread::quit, Qt::DirectConnection);
    connect(new_worker->signals, &WorkerSignals::error, t, &QThread::quit, Qt::DirectConnection);
    connect(t, &QThread::finished, new_worker, &QObject::deleteLater);
    connect(t, &QThread::finished, t, &QObject::deleteLater);
    // The thread is passed along so that the clean-up can tell it from a
    // newer thread of the same kind started before this slot ran.
    auto cleared = fields.cleared;
    connect(t, &QThread::finished, this, [this, t, cleared] { (this->*cleared)(t); });
    t->start();
    return true;
}

void Workers::_clear(WorkerKind kind, QThread* ended) {
    Fields fields = _fields(kind);
    // An emptied QPointer (the thread already deleted) is an older one too.
    if (fields.thread && fields.thread != ended) return;
    fields.thread = nullptr;
    fields.worker = nullptr;
}

void Workers::_thread_cleared(QThread* ended) { _clear(WorkerKind::SYNC, ended); }
void Workers::_account_thread_cleared(QThread* ended) { _clear(WorkerKind::ACCOUNT, ended); }
void Workers::_cloud_thread_cleared(QThread* ended) { _clear(WorkerKind::CLOUD, ended); }
void Workers::_transfer_thread_cleared(QThread* ended) { _clear(WorkerKind::TRANSFER, ended); }
void Workers::_update_thread_cleared(QThread* ended) { _clear(WorkerKind::UPDATE, ended); }

}  // namespace pelk::gui
