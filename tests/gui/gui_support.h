#pragma once
// Small helpers shared by the GUI tests.
#include "gui/main_window.h"

#include <QString>
#include <QSystemTrayIcon>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace pelk::testing {

// A window whose tray presence is chosen by the test and whose tray
// notifications are recorded instead of shown.
class RecordingWindow : public gui::MainWindow {
public:
    bool tray_available = true;
    std::vector<std::pair<QString, QString>> notifications;

    bool _system_tray_available() const override { return tray_available; }
    void _show_tray_message(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon,
                            int) override {
        notifications.emplace_back(title, text);
    }
};

// A one-way gate a worker thread waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _cv.wait(lock, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

}  // namespace pelk::testing
