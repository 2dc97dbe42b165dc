#pragma once
// One QApplication for the whole test program, made on first use (the
// program's main comes from gtest_main). The platform is offscreen.
#include <QApplication>
#include <cstdlib>

namespace pelk::testing {

inline QApplication* ensure_qt_app() {
    if (!qApp) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return static_cast<QApplication*>(qApp);
}

}  // namespace pelk::testing
