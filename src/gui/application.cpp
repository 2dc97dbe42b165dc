#include "gui/application.h"

#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "gui/format.h"
#include "database.h"
#include "gui/app_context.h"
#include "gui/main_window.h"
#include "gui/styles.h"
#include "gui/worker_signals.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace pelk::gui {

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception&) {
        log_exception(*get_logger(WINDOW_LOGGER), "Falha não tratada na janela");
    } catch (...) {
        get_logger(WINDOW_LOGGER)->error("Falha não tratada na janela.");
    }
    return false;
}

StartArguments take_start_arguments(std::vector<std::string> argv) {
    StartArguments out;
    out.minimized = std::find(argv.begin(), argv.end(), MINIMIZED_SWITCH) != argv.end();
    std::erase(argv, MINIMIZED_SWITCH);
    out.qt_arguments = std::move(argv);
    return out;
}

void install_translations(QApplication& app) {
    // Qt's own buttons and dialogs speak Brazilian Portuguese whatever the
    // system's language, like every other text of the program.
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                 QString::fromStdString(path_utf8(application_root() / "translations"))};
    for (const char* catalogue : {"qtbase_pt_BR", "qt_pt_BR"}) {
        auto* translator = new QTranslator(&app);
        bool loaded = false;
        for (const QString& folder : folders) {
            if ((loaded = translator->load(QString::fromLatin1(catalogue), folder))) break;
        }
        if (loaded) {
            QCoreApplication::installTranslator(translator);
        } else {
            delete translator;
            get_logger(WINDOW_LOGGER)->warn("Tradução do Qt não encontrada: {}", catalogue);
        }
    }
}

void configure_application(QApplication& app) {
    QApplication::setApplicationName(to_qstring(APP_NAME));
    QApplication::setOrganizationName(to_qstring(APP_AUTHOR));
    const QFileInfo icon(QString::fromStdString(path_utf8(icon_file())));
    if (icon.exists() && icon.isFile()) QApplication::setWindowIcon(application_icon());
    // The program lives on in the tray; only its own quit action ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    app.setStyleSheet(QString::fromUtf8(STYLESHEET));
    install_translations(app);
}

namespace {

// A start that cannot go on: said in a box and in the log; the exit code is
// not zero and nothing was changed.
int start_failed(const QString& message) {
    get_logger(WINDOW_LOGGER)->error("{}", message.toStdString());
    QMessageBox::critical(nullptr, to_qstring(APP_NAME), message);
    return 1;
}

QString folder_failure(const std::filesystem::filesystem_error& e) {
    get_logger(WINDOW_LOGGER)->error("Pasta de dados: {}", e.what());
    return QStringLiteral("Não foi possível criar ou abrir a pasta de dados do Pelk Drive (%1). Verifique se o "
                          "disco está disponível e se você pode gravar nele.")
        .arg(to_qstring(path_utf8(e.path1())));
}

}  // namespace

std::unique_ptr<AppContext> open_app_context(OpenFailure& failure) {
    failure = {};
    try {
        ConfigStore store;
        auto config = std::make_shared<AppConfig>(store.load());
        auto database = std::make_shared<Database>(database_file());
        return std::make_unique<AppContext>(std::move(config), std::move(database));
    } catch (const DatabaseOpenError& e) {
        // The file is left as it is: the user decides what happens to it.
        failure.message = QString::fromUtf8(e.what());
        if (e.problem() == DatabaseProblem::DAMAGED) failure.damaged_database = e.path();
    } catch (const std::filesystem::filesystem_error& e) {
        failure.message = folder_failure(e);
    } catch (const std::exception& e) {
        failure.message = QString::fromUtf8(e.what());
    }
    return nullptr;
}

namespace {

// A damaged database: leave (nothing changes) or set it aside and start with
// a fresh one. True for the second.
bool ask_to_set_aside(const OpenFailure& failure) {
    get_logger(WINDOW_LOGGER)->error("{}", failure.message.toStdString());
    QMessageBox box(QMessageBox::Critical, to_qstring(APP_NAME), failure.message);
    box.setInformativeText(QStringLiteral(
        "Você pode sair sem alterar nada, ou guardar o arquivo atual com outro nome e começar com um banco de "
        "dados novo. Começar de novo é seguro: a próxima sincronização lê outra vez a pasta local e o Drive, e "
        "as diferenças ficam guardadas como cópias de conflito; nenhum arquivo é apagado."));
    QPushButton* leave = box.addButton(QStringLiteral("Sair"), QMessageBox::RejectRole);
    QPushButton* fresh = box.addButton(QStringLiteral("Guardar e começar de novo"), QMessageBox::AcceptRole);
    box.setDefaultButton(leave);
    box.setEscapeButton(leave);
    box.exec();
    return box.clickedButton() == fresh;
}

}  // namespace

int run_application(QApplication& app, bool minimized) {
    std::optional<SingleInstance> instance;
    try {
        instance.emplace(lock_file());
        if (!instance->acquire()) {
            QMessageBox::information(nullptr, to_qstring(APP_NAME),
                                     QStringLiteral("O Pelk Drive já está em execução."));
            return 0;
        }
    } catch (const std::filesystem::filesystem_error& e) {
        return start_failed(folder_failure(e));
    }
    OpenFailure failure;
    std::unique_ptr<AppContext> context = open_app_context(failure);
    if (!context && failure.damaged_database) {
        if (!ask_to_set_aside(failure)) return 1;
        try {
            const std::filesystem::path aside = set_database_aside(*failure.damaged_database);
            get_logger(WINDOW_LOGGER)->warn("Banco de dados danificado guardado como {}", path_utf8(aside));
            QMessageBox::information(nullptr, to_qstring(APP_NAME),
                                     QString::fromUtf8(database_set_aside_text(aside)));
            context = open_app_context(failure);
        } catch (const std::exception& e) {
            failure.message = QString::fromUtf8(e.what());
        }
    }
    if (!context) return start_failed(failure.message);
    auto window = std::make_unique<MainWindow>(std::move(context));
    QObject lock_guard;  // the connection ends with this start
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &lock_guard, [&instance] { instance->release(); });
    window->show_or_hide_on_start(minimized);
    const int code = QApplication::exec();
    // Tasks were asked to stop at quit; the window waits for any that is
    // still ending before it is freed.
    window.reset();
    instance->release();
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
    Application app(argc, raw.data());
    configure_application(app);
    return run_application(app, start.minimized);
}

}  // namespace pelk::gui
