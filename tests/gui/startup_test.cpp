#include "core/paths.h"
#include "gui/application.h"
#include "gui/main_window.h"
#include "support/test_home.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <filesystem>
#include <vector>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

namespace pelk::gui {
namespace {

using pelk::testing::read_file;

// A second copy started while the first runs shows the notice and ends with
// 0; the first copy keeps its PID in the lock file.
TEST(Startup, SecondCopyShowsNoticeAndLeavesTheFirstCopysLock) {
    pelk::testing::TestHome home;
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(PELKDRIVE_EXE), {QStringLiteral("--minimized")});
    ASSERT_TRUE(first.waitForStarted(20000));
    const std::string first_pid = std::to_string(first.processId());
    const auto lock = lock_file();
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_file(lock) == first_pid; }, 30000))
        << "lock file holds: " << read_file(lock);

    QString notice_title;
    QString notice_text;
    QTimer answer;  // closes the notice the moment it appears
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            notice_title = box->windowTitle();
            notice_text = box->text();
            box->accept();
        }
    });
    answer.start(20);
    QTimer give_up;  // a copy that wrongly started would run its event loop
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    give_up.start(30000);

    EXPECT_EQ(run_application(*qApp, false), 0);
    EXPECT_EQ(notice_title, QStringLiteral("Pelk Drive"));
    EXPECT_EQ(notice_text, QStringLiteral("O Pelk Drive já está em execução."));
    EXPECT_EQ(read_file(lock), first_pid);
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    if (!first.waitForFinished(20000)) {
        first.kill();
        first.waitForFinished(20000);
    }
}

// A start that cannot open what it needs says so in a box and ends with a
// code other than 0, leaving the files as they were.
class StartFailure : public ::testing::Test {
protected:
    pelk::testing::TestHome home;

    // Runs the start, answering the first box; returns its exit code.
    int start(QString& title, QString& text) {
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                box->reject();
            }
        });
        answer.start(20);
        QTimer give_up;  // a start that wrongly went on would run its event loop
        give_up.setSingleShot(true);
        QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        give_up.start(30000);
        return run_application(*qApp, true);
    }
};

TEST_F(StartFailure, ADamagedDatabaseIsReportedAndLeftUntouched) {
    const std::string garbage(4096, 'x');
    pelk::testing::write_file(database_file(), garbage);
    QString title, text;
    const int code = start(title, text);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 99);
    EXPECT_EQ(title, "Pelk Drive");
    EXPECT_TRUE(text.contains(QString::fromStdString(database_file().string()))) << text.toStdString();
    EXPECT_EQ(read_file(database_file()), garbage);
}

TEST_F(StartFailure, ADamagedDatabaseSetAsideAtTheUsersWordLeavesAFreshStart) {
    const std::string garbage(4096, 'x');
    pelk::testing::write_file(database_file(), garbage);
    std::vector<QString> texts;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts.push_back(box->text());
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == "Guardar e começar de novo" || box->buttons().size() == 1) {
                    button->click();
                    return;
                }
            }
        }
        // The window has started (hidden in the tray): end the loop.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(w)) QCoreApplication::exit(0);
        }
    });
    answer.start(20);
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    give_up.start(30000);
    EXPECT_EQ(run_application(*qApp, true), 0);
    ASSERT_EQ(texts.size(), 2u);  // the question, then where the old file went
    EXPECT_TRUE(texts[1].contains("pelk_drive.damaged.")) << texts[1].toStdString();
    std::string aside;
    for (const auto& entry : std::filesystem::directory_iterator(database_file().parent_path())) {
        if (entry.path().filename().string().rfind("pelk_drive.damaged.", 0) == 0) aside = entry.path().string();
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_file(aside), garbage);  // nothing lost
    EXPECT_NE(read_file(database_file()), garbage);  // a fresh database in its place
}

TEST_F(StartFailure, ADataFolderThatCannotBeCreatedIsReported) {
    pelk::testing::write_file(home.path("a-file"), "x");
    ::setenv("XDG_DATA_HOME", home.path("a-file/data").c_str(), 1);
    QString title, text;
    const int code = start(title, text);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 99);
    EXPECT_EQ(title, "Pelk Drive");
    EXPECT_TRUE(text.startsWith("Não foi possível criar ou abrir a pasta de dados do Pelk Drive")) << text.toStdString();
}

}  // namespace
}  // namespace pelk::gui
