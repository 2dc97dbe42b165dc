#pragma once
// Small helpers shared by the GUI tests.
#include "core/paths.h"
#include "gui/app_context.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_tab.h"
#include "gui/main_window.h"
#include "gui/shared_tab.h"
#include "support/test_home.h"

#include <QLabel>
#include <QString>
#include <QTest>
#include <QSystemTrayIcon>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string>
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

    // After a connection the cloud tab lists the root (200 ms later) and the
    // shared tab its items (300 ms later), each on the one cloud runner. A
    // test's own cloud action waits for both, or the runner may be taken
    // by a listing that starts inside one of the test's message boxes.
    bool wait_connection_listings(int timeout_ms) {
        return QTest::qWaitFor(
            [&] {
                return cloud_tab->cloud_status_label->text().startsWith(QStringLiteral("Meu Drive — ")) &&
                       shared_tab->shared_status_label->text().endsWith(QStringLiteral("compartilhado(s) com você.")) &&
                       !context().cloud._cloud_task_running();
            },
            timeout_ms);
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

// A plain token file in the earlier form: expired, with a refresh token, so
// that it counts as a usable saved authorisation without any network.
inline void write_saved_authorisation() {
    write_file(token_file(),
               R"({"token":"t","refresh_token":"r","token_uri":"https://oauth2.googleapis.com/token",)"
               R"("client_id":"1-a.apps.googleusercontent.com","client_secret":"s",)"
               R"("scopes":["openid","https://www.googleapis.com/auth/userinfo.email",)"
               R"("https://www.googleapis.com/auth/userinfo.profile","https://www.googleapis.com/auth/drive"],)"
               R"("expiry":"2020-01-01T00:00:00Z"})");
}

// Points Google's endpoints at a closed loopback port for the object's
// life: every connection is refused at once, as when offline.
class Offline {
public:
    Offline() {
        if (const char* v = std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")) _saved = v;
        ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    ~Offline() {
        if (_saved) ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", _saved->c_str(), 1);
        else ::unsetenv("PELKDRIVE_GOOGLE_ENDPOINT");
    }
    Offline(const Offline&) = delete;
    Offline& operator=(const Offline&) = delete;

private:
    std::optional<std::string> _saved;
};

}  // namespace pelk::testing
