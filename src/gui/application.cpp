#include "gui/application.h"

#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/styles.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

#include <algorithm>
#include <memory>

namespace pelk::gui {

StartArguments take_start_arguments(std::vector<std::string> argv) {
    StartArguments out;
    out.minimized = std::find(argv.begin(), argv.end(), MINIMIZED_SWITCH) != argv.end();
    std::erase(argv, MINIMIZED_SWITCH);
    out.qt_arguments = std::move(argv);
    return out;
}

void configure_application(QApplication& app) {
    QApplication::setApplicationName(to_qstring(APP_NAME));
    QApplication::setOrganizationName(to_qstring(APP_AUTHOR));
    const QFileInfo icon(QString::fromStdString(path_utf8(icon_file())));
    if (icon.exists() && icon.isFile()) QApplication::setWindowIcon(application_icon());
    // The program lives on in the tray; only its own quit action ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    app.setStyleSheet(QString::fromUtf8(STYLESHEET));
}

int run_application(QApplication& app, bool minimized) {
    SingleInstance instance(lock_file());
    if (!instance.acquire()) {
        QMessageBox::information(nullptr, to_qstring(APP_NAME),
                                 QStringLiteral("O Pelk Drive já está em execução."));
        return 0;
    }
    auto window = std::make_unique<MainWindow>();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&instance] { instance.release(); });
    window->show_or_hide_on_start(minimized);
    const int code = QApplication::exec();
    // Tasks were asked to stop at quit; the window waits for any that is
    // still ending before it is freed.
    window.reset();
    instance.release();
    return code;
}

int main(std::vector<std::string> argv) {
    setup_logging();
    if (argv.empty()) argv.emplace_back("pelkdrive");  // Qt needs a program name
    StartArguments start = take_start_arguments(std::move(argv));
    // QApplication keeps references to argc and argv for its whole life.
    std::vector<char*> raw;
    for (std::string& arg : start.qt_arguments) raw.push_back(arg.data());
    raw.push_back(nullptr);
    int argc = static_cast<int>(start.qt_arguments.size());
    QApplication app(argc, raw.data());
    configure_application(app);
    return run_application(app, start.minimized);
}

}  // namespace pelk::gui
