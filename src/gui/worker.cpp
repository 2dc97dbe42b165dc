/*
 * Runs a task's body and turns its outcome into a signal: a returned value goes out with finished,
 * an exception is logged and goes out as error, so no failure of the task escapes into Qt's event
 * loop.
 */
#include "gui/worker.h"

#include "core/logging.h"

#include <exception>

namespace pelk::gui {

// The signals object is a child of the worker, so moveToThread takes it along and it is deleted
// with the worker.
Worker::Worker(QString log_message)
    : signals(new WorkerSignals(this)), _log_message(std::move(log_message)) {}

void Worker::run() {
    QVariant result;
    try {
        result = _execute();
    } catch (const std::exception& e) {
        log_exception(*get_logger(WINDOW_LOGGER), _log_message.toStdString());
        Q_EMIT signals->error(QString::fromStdString(e.what()));
        return;
    } catch (...) {
        log_exception(*get_logger(WINDOW_LOGGER), _log_message.toStdString());
        Q_EMIT signals->error(QStringLiteral("Erro inesperado."));
        return;
    }
    // Emitted outside the try, so an exception from a directly connected slot cannot produce an
    // error after finished.
    Q_EMIT signals->finished(result);
}

std::function<void(const std::string&)> Worker::_status_callback() {
    // The callback holds a plain pointer to the signals, so it must not be called once the worker
    // is deleted.
    WorkerSignals* out = signals;
    return [out](const std::string& text) { Q_EMIT out->status(QString::fromStdString(text)); };
}

std::function<void(const std::string&, std::int64_t, std::int64_t)> Worker::_progress_callback() {
    WorkerSignals* out = signals;
    return [out](const std::string& label, std::int64_t done, std::int64_t total) {
        Q_EMIT out->progress(QString::fromStdString(label), done, total);
    };
}

ServerTaskWorker::ServerTaskWorker(std::function<QVariant(const CancelTokenPtr&)> task)
    : Worker(QStringLiteral("Falha na operação do servidor")), _task(std::move(task)) {}

ServerTaskWorker::ServerTaskWorker(std::function<QVariant()> task)
    : ServerTaskWorker([task = std::move(task)](const CancelTokenPtr&) { return task(); }) {}

QVariant ServerTaskWorker::_execute() { return _task(cancel_token()); }

}  // namespace pelk::gui
