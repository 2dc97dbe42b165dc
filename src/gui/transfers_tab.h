#pragma once
// The "Transferências" page: the persistent queue of manual uploads and
// downloads as a table, the run that drains it on the transfer worker, and
// pause, resume, cancel and clearing of single jobs. Pages that store a job
// reach it through AppContext::transfer_was_queued; the page then shows
// their text, reads the table again and runs the queue.
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QPushButton;
class QTableWidget;

namespace pelk::gui {

class AppContext;

// The job's percentage in the "Progresso" cell, for the bar drawn behind its text.
inline constexpr int TRANSFER_PERCENT_ROLE = Qt::UserRole + 1;

class TransfersTab : public QWidget {
    Q_OBJECT
public:
    explicit TransfersTab(AppContext& context, QWidget* parent = nullptr);

    QPushButton* process_button;
    QPushButton* pause_button;
    QPushButton* resume_button;
    QPushButton* cancel_button;
    QPushButton* clear_button;
    QPushButton* refresh_button;
    QLabel* transfer_status_label;
    QTableWidget* transfer_table;

    // Start-up: with a saved sign-in and a pending job, runs the queue
    // 1800 ms later.
    void start_up();

    void _process_transfer_queue();
    void _on_transfer_progress(const QString& label, qint64 done, qint64 total);
    void _on_transfer_finished(const QVariant& result);
    void _on_transfer_error(const QString& message);
    void _refresh_transfers();
    std::optional<std::int64_t> _selected_transfer_id() const;
    void _pause_selected_transfer();
    void _resume_selected_transfer();
    void _cancel_selected_transfer();
    void _clear_finished_transfers();

Q_SIGNALS:
    // The running job and its percentage (for the tray).
    void queue_progress(const QString& label, int percent);
    // A run ended: `completed` unless the whole run failed; how many of its
    // jobs failed.
    void queue_run_ended(bool completed, int failed);

private:
    // The selected job's ID, or the "Selecione uma transferência." box.
    std::optional<std::int64_t> _selected_or_notice();

    AppContext& _context;
};

}  // namespace pelk::gui
