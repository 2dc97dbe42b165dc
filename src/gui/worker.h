#pragma once
// Background work for the window: every slow task runs on a worker object
// moved to a thread of its own and reaches the window only through the
// queued signals of its WorkerSignals. See Workers::start for the
// one-thread-per-kind rule.
//
// The GUI code is built with QT_NO_SIGNALS_SLOTS_KEYWORDS so that a worker's
// signal bundle can be called `signals`; write Q_SIGNALS, Q_SLOTS and Q_EMIT.
// For the same reason no class in this header (or in a header that names a
// worker's `signals`) is a moc class: moc reads `signals` as its keyword.
// Workers need none: `run` is connected by member pointer.
#include "core/cancel_token.h"
#include "gui/worker_signals.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace pelk::gui {

// Base of the five workers. `run` does the whole task on the worker's thread:
// it calls `_execute`, emits `finished` with its result, or catches any
// failure, logs it under the worker's log message and emits `error` with the
// failure's own text.
class Worker : public QObject {
public:
    explicit Worker(QString log_message);

    WorkerSignals* const signals;

    // The task's cancel token (see core/cancel_token.h): the window cancels
    // it at quit or when a newer task replaces this one; the task hands it
    // to whatever it waits in (the sign-in, the Drive client, the engine).
    const CancelTokenPtr& cancel_token() const { return _cancel; }

    void run();

protected:
    // The task itself; throws on failure.
    virtual QVariant _execute() = 0;

    // Callbacks for the core's status and progress reports, emitting the
    // matching signal from whatever thread calls them.
    std::function<void(const std::string&)> _status_callback();
    std::function<void(const std::string&, std::int64_t, std::int64_t)> _progress_callback();

private:
    QString _log_message;
    CancelTokenPtr _cancel = make_cancel_token();
};

// Runs a task that needs nothing from the window (the update check and the
// update download). A task that can stop early takes the worker's cancel token.
class ServerTaskWorker : public Worker {
public:
    explicit ServerTaskWorker(std::function<QVariant(const CancelTokenPtr&)> task);
    explicit ServerTaskWorker(std::function<QVariant()> task);

protected:
    QVariant _execute() override;

private:
    std::function<QVariant(const CancelTokenPtr&)> _task;
};

// The thread of one task. It keeps the task's cancel token, so the window can
// ask the task to stop without touching the worker, which is deleted on its
// own thread as soon as the thread ends.
class WorkerThread : public QThread {
public:
    WorkerThread(CancelTokenPtr token, QObject* parent) : QThread(parent), _token(std::move(token)) {}
    void cancel() { _token->cancel(); }

private:
    CancelTokenPtr _token;
};

}  // namespace pelk::gui
