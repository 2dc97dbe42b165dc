#pragma once
// The program's start: log, command line, Qt application, single-instance
// lock, main window, event loop.
#include <QApplication>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelk::gui {

// The program's own switch: start with the window hidden in the tray.
inline constexpr const char* MINIMIZED_SWITCH = "--minimized";

struct StartArguments {
    std::vector<std::string> qt_arguments;  // program name first, switch removed
    bool minimized = false;
};

// The Qt application of the program. A failure that escapes a slot or an
// event handler is logged and the program goes on: thrown through Qt's event
// loop it would end the process. The slots catch what they expect; this is
// the net under them.
class Application : public QApplication {
public:
    Application(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// Notes whether "--minimized" occurs and removes every occurrence of it.
StartArguments take_start_arguments(std::vector<std::string> argv);

// Qt's Brazilian Portuguese translations, loaded whatever the locale.
void install_translations(QApplication& app);

// Names, icon, quitting rule, style sheet and translations of the Qt
// application.
void configure_application(QApplication& app);

class AppContext;

// Why the configuration or the state database could not be opened: the
// Portuguese message, and the database file when it is damaged (it may then
// be set aside at the user's word).
struct OpenFailure {
    QString message;
    std::optional<std::filesystem::path> damaged_database;
};

// The configuration and the state database, opened for the window. On
// failure: none, and `failure` says why; nothing was changed.
std::unique_ptr<AppContext> open_app_context(OpenFailure& failure);

// From the single-instance lock to the end of the event loop. A second copy
// shows "O Pelk Drive já está em execução." and returns 0 at once.
int run_application(QApplication& app, bool minimized);

// The whole start; returns the process exit code.
int main(std::vector<std::string> argv);

}  // namespace pelk::gui
