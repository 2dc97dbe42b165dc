/*
 * Shows the persistent transfer queue as a table and starts the worker that drains it. The
 * database holds the state: the buttons change a job's record there, and the table is then rebuilt
 * from the records. Start-up, a newly queued job, a resumed job and the process button all lead to
 * `_process_transfer_queue`, which lets one run exist at a time. The worker's signals come back to
 * the tab, which updates its label and table and passes progress and the end of the run on through
 * its own signals.
 */
#include "gui/transfers_tab.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "database.h"
#include "gui/app_context.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/styles.h"
#include "gui/transfer_worker.h"

namespace pelk::gui {

namespace {

// The order must match the header labels set in the constructor and the `cells` array in
// `_refresh_transfers`, since both are filled by position. A new column also needs the table's
// column count raised from 7.
enum Column { ID_COLUMN, DIRECTION_COLUMN, NAME_COLUMN, STATUS_COLUMN, PROGRESS_COLUMN, ATTEMPTS_COLUMN, DETAILS_COLUMN };

// Compares with the stored text of each direction; a text that matches neither is shown as it is.
QString direction_label(const std::string& direction) {
    if (direction == to_text(TransferDirection::UPLOAD)) return QStringLiteral("Upload");
    if (direction == to_text(TransferDirection::DOWNLOAD)) return QStringLiteral("Download");
    return to_qstring(direction);
}

// Looks the stored text up in a fixed table. A status without an entry appears untranslated
// instead of as an empty cell.
QString status_label(const std::string& status) {
    static const std::pair<TransferStatus, const char*> LABELS[] = {
        {TransferStatus::PENDING, "Aguardando"}, {TransferStatus::RUNNING, "Em andamento"},
        {TransferStatus::PAUSED, "Pausada"},     {TransferStatus::COMPLETED, "Concluída"},
        {TransferStatus::FAILED, "Falhou"},      {TransferStatus::CANCELLED, "Cancelada"},
    };
    for (const auto& [value, label] : LABELS) {
        if (status == to_text(value)) return QString::fromUtf8(label);
    }
    return to_qstring(status);
}

// Paused, failed and finished jobs do not count, so they alone never cause a run to start.
bool any_pending(const std::vector<TransferJob>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const TransferJob& job) { return job.status == to_text(TransferStatus::PENDING); });
}

constexpr int TEXT_PADDING = 8;

// Draws the job's percentage as a bar behind the cell's text.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Room for the text's padding inside the bar.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Adds 16 pixels of width, 8 for each side. The progress column is sized to its contents,
        // so without this the padded text would not fit.
        return QStyledItemDelegate::sizeHint(option, index) + QSize(2 * TEXT_PADDING, 0);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // The text is taken out of the option before the style draws the cell. The style then
        // paints only the background and the selection, and the text goes on top of the bar at the
        // end; otherwise the bar would cover it.
        const QString text = opt.text;
        opt.text.clear();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        // An index without this role yields 0, and the clamp keeps the filled part inside its
        // track.
        const int percent = std::clamp(index.data(TRANSFER_PERCENT_ROLE).toInt(), 0, 100);
        QRect bar = opt.rect.adjusted(3, 4, -3, -4);
        // The view uses the same painter for its other cells, so pen, brush and render hint have
        // to be restored afterwards.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0x25, 0x2a, 0x34));
        painter->drawRoundedRect(bar, 4, 4);
        // Multiplying before dividing matters in whole numbers: a bar of 200 pixels at 45 percent
        // becomes 9000 / 100 = 90, whereas 45 / 100 alone would be 0.
        bar.setWidth(bar.width() * percent / 100);
        painter->setBrush(QColor(0x6c, 0x5c, 0xe7, 150));
        if (percent > 0) painter->drawRoundedRect(bar, 4, 4);
        painter->setPen(opt.palette.color((opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                               : QPalette::Text));
        // Laid out in the whole cell and not in `bar`, whose width has shrunk to the percentage by
        // now.
        painter->drawText(opt.rect.adjusted(TEXT_PADDING, 0, -TEXT_PADDING, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
        painter->restore();
    }
};

}  // namespace

// Builds the page from top to bottom, connects the buttons and the context's signal, and fills the
// table last, when every widget it writes to exists.
TransfersTab::TransfersTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(10);

    process_button = styled_button(QStringLiteral("Processar fila"), nullptr, this);
    pause_button = styled_button(QStringLiteral("Pausar"), "Secondary", this);
    resume_button = styled_button(QStringLiteral("Continuar"), "Secondary", this);
    cancel_button = styled_button(QStringLiteral("Cancelar"), "Danger", this);
    clear_button = styled_button(QStringLiteral("Limpar concluídas"), "Secondary", this);
    refresh_button = styled_button(QStringLiteral("Atualizar"), "Secondary", this);
    layout->addLayout(heading_row(QStringLiteral("Fila persistente de transferências"),
                                  {process_button, pause_button, resume_button, cancel_button, clear_button,
                                   refresh_button},
                                  this));

    transfer_status_label =
        new QLabel(QStringLiteral("Uploads e downloads manuais continuam na fila mesmo após fechar o aplicativo."), this);
    transfer_status_label->setObjectName(QStringLiteral("Subtitle"));
    layout->addWidget(transfer_status_label);

    transfer_table = new QTableWidget(0, 7, this);
    transfer_table->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("Direção"),
                                               QStringLiteral("Arquivo"), QStringLiteral("Estado"),
                                               QStringLiteral("Progresso"), QStringLiteral("Tentativas"),
                                               QStringLiteral("Detalhes")});
    transfer_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    transfer_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    transfer_table->setSelectionMode(QAbstractItemView::SingleSelection);
    transfer_table->setAlternatingRowColors(true);
    transfer_table->verticalHeader()->setVisible(false);
    // The table does not take ownership of a column delegate; the parent passed here is what
    // deletes it.
    transfer_table->setItemDelegateForColumn(PROGRESS_COLUMN, new ProgressDelegate(transfer_table));
    _apply_dark_item_view_palette(transfer_table);
    QHeaderView* header = transfer_table->horizontalHeader();
    for (int column = 0; column < transfer_table->columnCount(); ++column) {
        // The file name and the details share the spare width, and the other columns are as wide
        // as their contents.
        const bool spare = column == NAME_COLUMN || column == DETAILS_COLUMN;
        header->setSectionResizeMode(column, spare ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    layout->addWidget(transfer_table, 1);

    connect(process_button, &QPushButton::clicked, this, [this] { _process_transfer_queue(); });
    connect(pause_button, &QPushButton::clicked, this, [this] { _pause_selected_transfer(); });
    connect(resume_button, &QPushButton::clicked, this, [this] { _resume_selected_transfer(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { _cancel_selected_transfer(); });
    connect(clear_button, &QPushButton::clicked, this, [this] { _clear_finished_transfers(); });
    connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_transfers(); });
    // The new job is already stored when this arrives, so the refresh shows it. The text is set
    // before the run is requested, because the run's own messages go to the same label and should
    // replace it, not be replaced by it.
    connect(&context, &AppContext::transfer_queued, this, [this](const QString& text) {
        _refresh_transfers();
        if (!text.isEmpty()) transfer_status_label->setText(text);
        _process_transfer_queue();
    });

    _refresh_transfers();
}

void TransfersTab::start_up() {
    // A run without a usable sign-in can open the browser. This check keeps that from happening by
    // itself at start-up; the jobs stay in the queue.
    if (!_context.account.has_saved_sign_in()) return;
    // The delay leaves the window time to come up. The queue is looked at again when the timer
    // fires, so a job paused or cancelled meanwhile starts nothing, and the timer dies with the
    // tab.
    if (any_pending(_context.database->list_transfers())) QTimer::singleShot(1800, this, [this] { _process_transfer_queue(); });
}

// ---- the run ------------------------------------------------------------------------

void TransfersTab::_process_transfer_queue() {
    // A running queue takes the new jobs itself.
    if (_context.workers.running(WorkerKind::TRANSFER)) return;
    // Checked before a worker is built, so that an empty queue causes no sign-in.
    if (!any_pending(_context.database->list_transfers())) {
        transfer_status_label->setText(QStringLiteral("Nenhuma transferência pendente."));
        _refresh_transfers();
        return;
    }
    // The worker gets its own copy of the configuration, so settings changed during the run do not
    // reach it, while the database is shared with this tab.
    auto* transfer_worker = new TransferWorker(*_context.config, _context.database, _context.account.browser_opener);
    // All connections are made before the start, or an early signal could be lost. The receivers
    // are widgets, so their slots run in the window's thread.
    connect(transfer_worker->signals, &WorkerSignals::status, transfer_status_label, &QLabel::setText);
    connect(transfer_worker->signals, &WorkerSignals::progress, this, &TransfersTab::_on_transfer_progress);
    connect(transfer_worker->signals, &WorkerSignals::finished, this, &TransfersTab::_on_transfer_finished);
    connect(transfer_worker->signals, &WorkerSignals::error, this, &TransfersTab::_on_transfer_error);
    _context.workers.start(WorkerKind::TRANSFER, transfer_worker);
}

// Turns bytes into a whole percentage, rounded down and capped at 100: 999 of 1000 gives 99, and
// 1200 of 1000 gives 100. The calculation is in double because `done` times 100 could overflow an
// integer for extreme sizes.
void TransfersTab::_on_transfer_progress(const QString& label, qint64 done, qint64 total) {
    const double ratio = static_cast<double>(done) * 100.0 / static_cast<double>(std::max<qint64>(total, 1));
    const int percent = static_cast<int>(std::min(ratio, 100.0));
    transfer_status_label->setText(QStringLiteral("%1 — %2%").arg(label).arg(percent));
    _refresh_transfers();
    Q_EMIT queue_progress(label, percent);
}

void TransfersTab::_on_transfer_finished(const QVariant& result) {
    transfer_status_label->setText(QStringLiteral("Fila processada."));
    _refresh_transfers();
    // A result of another type would give an empty list here, and so a count of 0 failures.
    const auto jobs = result.value<std::vector<TransferJob>>();
    const auto failed = std::count_if(jobs.begin(), jobs.end(), [](const TransferJob& job) {
        return job.status == to_text(TransferStatus::FAILED);
    });
    // True means that the run reached its end, even when single jobs failed; those are told
    // through the count.
    Q_EMIT queue_run_ended(true, static_cast<int>(failed));
}

// Handles an error that ended the whole run, such as a failed sign-in, as opposed to a failed job,
// which arrives in the list of a finished run.
void TransfersTab::_on_transfer_error(const QString& message) {
    transfer_status_label->setText(QStringLiteral("Falha na fila: %1").arg(message));
    _refresh_transfers();
    Q_EMIT queue_run_ended(false, 0);
    // The box blocks this function until it is closed, so the label, the table and the signal are
    // dealt with first.
    QMessageBox::critical(this, QStringLiteral("Transferências"), message);
}

// ---- the table ------------------------------------------------------------------------

void TransfersTab::_refresh_transfers() {
    if (!transfer_table) return;
    const auto jobs = _context.database->list_transfers();
    // Rows are reused and not cleared first. A current row that still exists therefore stays
    // current, which keeps the buttons usable while a run refreshes the table at each progress
    // report.
    transfer_table->setRowCount(static_cast<int>(jobs.size()));
    for (int r = 0; r < static_cast<int>(jobs.size()); ++r) {
        const TransferJob& job = jobs[static_cast<std::size_t>(r)];
        const int percent = job.progress_percent();
        // One text per column, in the order of `Column`. The details show the error if there is
        // one, otherwise the destination: a folder ID for an upload, a local directory for a
        // download.
        const QString cells[] = {
            QString::number(job.id.value_or(0)),
            direction_label(job.direction),
            to_qstring(job.display_name),
            status_label(job.status),
            QStringLiteral("%1% (%2 / %3)")
                .arg(percent)
                .arg(_format_bytes(job.transferred_bytes), _format_bytes(job.total_bytes)),
            QString::number(job.attempts),
            to_qstring(job.error.empty() ? job.destination : job.error),
        };
        for (int column = 0; column < transfer_table->columnCount(); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // `ProgressDelegate` reads the number from this role, so the wording of the cell can
            // change without affecting the bar.
            if (column == PROGRESS_COLUMN) item->setData(TRANSFER_PERCENT_ROLE, percent);
            // The table owns the item and deletes the one it replaces.
            transfer_table->setItem(r, column, item);
        }
    }
}

// Reads the ID back from the text of the current row's first cell. No current row, a missing cell
// or a text that is not a number all give nullopt.
std::optional<std::int64_t> TransfersTab::_selected_transfer_id() const {
    const int row = transfer_table->currentRow();
    if (row < 0) return std::nullopt;
    const QTableWidgetItem* cell = transfer_table->item(row, ID_COLUMN);
    if (!cell) return std::nullopt;
    bool ok = false;
    const qlonglong id = cell->text().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return id;
}

// Shared by the three actions on a single job. The user has already been told when this returns
// nullopt, so callers simply return.
std::optional<std::int64_t> TransfersTab::_selected_or_notice() {
    const auto id = _selected_transfer_id();
    if (!id) QMessageBox::information(this, QStringLiteral("Transferências"), QStringLiteral("Selecione uma transferência."));
    return id;
}

void TransfersTab::_pause_selected_transfer() {
    const auto id = _selected_or_notice();
    if (!id) return;
    // Only the record changes; this tab sends the worker no signal. The same holds for cancelling.
    _context.database->pause_transfer(*id);
    _refresh_transfers();
}

void TransfersTab::_resume_selected_transfer() {
    const auto id = _selected_or_notice();
    if (!id) return;
    _context.database->resume_transfer(*id);
    _refresh_transfers();
    // Needed because a resumed job would otherwise wait for the next run. With a run under way
    // this returns at once.
    _process_transfer_queue();
}

void TransfersTab::_cancel_selected_transfer() {
    const auto id = _selected_or_notice();
    if (!id) return;
    _context.database->cancel_transfer(*id);
    _refresh_transfers();
}

void TransfersTab::_clear_finished_transfers() {
    // The database decides which records count as finished and reports how many it removed.
    const int count = _context.database->clear_finished_transfers();
    transfer_status_label->setText(QStringLiteral("%1 transferência(ões) removida(s) do histórico.").arg(count));
    _refresh_transfers();
}

}  // namespace pelk::gui
