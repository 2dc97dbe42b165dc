/*
 * Looks for a newer version on the configured server and downloads it when the user agrees. A
 * connected account triggers the check after a short delay; its answer is kept in `current_update`
 * and decides whether the notice and the button are visible. The button leads to a confirmation,
 * the download and finally the opening of the file. Check and download run as workers of the same
 * kind, and each is skipped while the other runs.
 */
#include "gui/update_controller.h"

#include "core/cancel_token.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "gui/app_context.h"
#include "gui/worker.h"

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace pelk::gui {

namespace {

const QString TITLE = QStringLiteral("Atualização");
const QString MANDATORY_STYLE = QStringLiteral("color: #ff7b72; font-weight: 700;");
const QString OPTIONAL_STYLE = QStringLiteral("color: #e3b341; font-weight: 700;");

}  // namespace

UpdateController::UpdateController(AppContext& context, QWidget& dialog_parent, Widgets widgets)
    : QObject(&dialog_parent), _context(context), _parent(dialog_parent), _widgets(widgets) {
    open_file = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    connect(_widgets.update_button, &QPushButton::clicked, this, &UpdateController::_download_current_update);
    // The saved sign-in is tested when the signal arrives, not when the timer fires 450 ms later.
    connect(&_context.account, &AccountController::connected, this, [this] {
        if (_context.account.has_saved_sign_in()) QTimer::singleShot(450, this, &UpdateController::_check_updates);
    });
}

void UpdateController::_check_updates() {
    // Address and settings are copied into the task, which runs on the worker's thread and so
    // never reads the controller's members. An address of blanks alone counts as none, and no
    // check is made.
    const std::string server_url = trim_whitespace(_context.config->server_url);
    if (server_url.empty() || _context.workers.running(WorkerKind::UPDATE)) return;
    // A quit ends a check that waits on a slow server at once, as it ends a download.
    auto* worker = new ServerTaskWorker([server_url, settings = settings](const CancelTokenPtr& cancel) {
        return QVariant::fromValue(check_for_update(server_url, settings, cancel));
    });
    connect(worker->signals, &WorkerSignals::finished, this, &UpdateController::_update_check_finished);
    connect(worker->signals, &WorkerSignals::error, this, &UpdateController::_update_check_error);
    _context.workers.start(WorkerKind::UPDATE, worker);
}

void UpdateController::_update_check_finished(const QVariant& result) {
    // Stored even when nothing is available, so an earlier offer is replaced and
    // `_download_current_update` refuses it.
    current_update = result.value<UpdateInfo>();
    const UpdateInfo& info = *current_update;
    if (!info.available) {
        _widgets.update_label->hide();
        _widgets.update_button->hide();
        return;
    }
    _widgets.update_label->setText(QString::fromStdString(update_notice(info)));
    _widgets.update_label->setStyleSheet(info.mandatory ? MANDATORY_STYLE : OPTIONAL_STYLE);
    _widgets.update_label->show();
    _widgets.update_button->show();
    if (info.mandatory) {
        // Only the dashboard's button: the tray's action (which follows the
        // button) and the automatic service stay available, and the end of
        // any pass enables the button again.
        const bool tray_enabled = _widgets.tray_sync_action->isEnabled();
        _widgets.sync_button->setEnabled(false);
        // Has to follow the change of the button, which has switched the tray's action off by
        // then.
        _widgets.tray_sync_action->setEnabled(tray_enabled);
        _widgets.status_label->setText(QStringLiteral("Atualize para a versão %1 antes de sincronizar.")
                                           .arg(QString::fromStdString(info.version)));
    }
}

// A failed check is only logged. The label, the button and an offer from an earlier check stay as
// they are.
void UpdateController::_update_check_error(const QString& message) {
    get_logger(WINDOW_LOGGER)->debug("Consulta de atualização não concluída: {}", message.toStdString());
}

void UpdateController::_download_current_update() {
    // Covers both the time before the first check has answered and a last check that found
    // nothing.
    if (!current_update || !current_update->available) {
        QMessageBox::information(&_parent, TITLE, QStringLiteral("Nenhuma atualização disponível."));
        return;
    }
    // A copy, because events go on being handled while the question is open: a check that ends
    // then may replace `current_update`, and the download must be the version the user agreed to.
    const UpdateInfo info = *current_update;
    const auto destination = default_update_destination(info);
    const QString version = QString::fromStdString(info.version);
    const auto answer = QMessageBox::question(
        &_parent, QStringLiteral("Baixar atualização"),
        QStringLiteral("Baixar Pelk Drive %1 para:\n%2?").arg(version, QString::fromStdString(path_utf8(destination))),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) return;
    // Asked after the question and not before it, since a check may have started while the box was
    // open.
    if (_context.workers.running(WorkerKind::UPDATE)) return;

    // Stays off until one of the two end slots switches it on again.
    _widgets.update_button->setEnabled(false);
    _widgets.update_label->setText(QStringLiteral("Baixando Pelk Drive %1…").arg(version));
    // A quit cancels the download at its next piece instead of waiting for
    // the whole installer.
    auto* worker = new ServerTaskWorker([info, destination, settings = settings](const CancelTokenPtr& cancel) {
        // Adapts the token to the plain yes-or-no question that `download_update` takes.
        const auto cancelled = [cancel] { return cancel->cancelled(); };
        return QVariant(QString::fromStdString(path_utf8(download_update(info, destination, settings, cancelled))));
    });
    connect(worker->signals, &WorkerSignals::finished, this, &UpdateController::_update_download_finished);
    connect(worker->signals, &WorkerSignals::error, this, &UpdateController::_update_download_error);
    _context.workers.start(WorkerKind::UPDATE, worker);
}

// Receives the full path as text. The label shows just the file name, "setup.exe" for
// "/tmp/setup.exe", while `open_file` gets the whole path.
void UpdateController::_update_download_finished(const QVariant& result) {
    const QString path = result.toString();
    _widgets.update_button->setEnabled(true);
    _widgets.update_label->setText(
        QStringLiteral("Atualização validada: %1").arg(QString::fromStdString(path_utf8(utf8_path(path.toStdString()).filename()))));
    open_file(path);
}

void UpdateController::_update_download_error(const QString& message) {
    // `current_update` is untouched by a failure, so the same offer can be tried again with the
    // button.
    _widgets.update_button->setEnabled(true);
    _widgets.update_label->setText(QStringLiteral("Falha ao baixar atualização."));
    // Cancelled only by quitting: nobody is left to read a box.
    if (message == QString::fromUtf8(MSG_OPERATION_CANCELLED)) return;
    QMessageBox::critical(&_parent, TITLE, message);
}

}  // namespace pelk::gui
