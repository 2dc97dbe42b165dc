/*
 * Builds main windows in a temporary home and checks their frame, start-up, tray and closing
 * behaviour. Most tests make a RecordingWindow, set a config value or tray_available on it, and
 * then call the method that acts on that value. The window keeps its tray notices in a list, which
 * the closing tests count. A close that hides the window can be called directly, but one that
 * quits has to happen inside a running event loop, where its exit code can be seen.
 */
#include "core/paths.h"
#include "database.h"
#include "gui/application.h"
#include "gui/main_window.h"
#include "gui/settings_tab.h"
#include "gui/styles.h"
#include "gui/transfers_tab.h"
#include "gui/app_context.h"
#include "gui_support.h"
#include "support/test_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>

namespace pelk::gui {
namespace {

using pelk::testing::RecordingWindow;

class WindowTest : public ::testing::Test {
protected:
    // Set up before the test body runs, so the database and config of each window belong to this
    // test alone.
    pelk::testing::TestHome home;
};

TEST_F(WindowTest, FrameHasTitleHeadingAndSevenTabsInOrder) {
    RecordingWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Pelk Drive 4.0.0"));
    EXPECT_EQ(window.minimumSize(), QSize(900, 640));
    EXPECT_EQ(window.connection_label->text(), QStringLiteral("● Desconectado"));
    EXPECT_EQ(window.connection_label->objectName(), QStringLiteral("StatusBad"));

    const QStringList expected = {"Visão geral",    "Arquivos locais", "Nuvem",        "Transferências",
                                  "Compartilhados", "Atividade",       "Configurações"};
    ASSERT_EQ(window.tabs->count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(window.tabs->tabText(i), expected[i]) << i;
        QLayout* layout = window.tabs->widget(i)->layout();
        ASSERT_NE(layout, nullptr) << i;
        EXPECT_EQ(layout->contentsMargins(), QMargins(0, 14, 0, 0)) << i;
    }
    // Ties the index constants to the real positions. Moving a tab without changing its constant
    // fails here.
    EXPECT_EQ(window.tabs->widget(SETTINGS_TAB), static_cast<QWidget*>(window.settings_tab));
    EXPECT_EQ(window.tabs->widget(TRANSFERS_TAB), static_cast<QWidget*>(window.transfers_tab));
}

TEST_F(WindowTest, ConstructionReturnsInterruptedTransfersToTheQueue) {
    std::int64_t id = 0;
    {
        // Plays the part of an earlier run that stopped in mid-transfer. The block closes this
        // database before the window opens the same file.
        Database previous_run(database_file());
        TransferJob job;
        job.direction = "upload";
        job.source = "/tmp/a.txt";
        job.display_name = "a.txt";
        id = previous_run.enqueue_transfer(job);
        ASSERT_TRUE(previous_run.next_pending_transfer());  // now "running"
    }
    // Construction alone must put the job back to pending, so nothing else is called on the
    // window.
    RecordingWindow window;
    const auto job = window.context().database->get_transfer(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "pending");
    EXPECT_EQ(job->error, TRANSFER_INTERRUPTED_MESSAGE);
}

TEST_F(WindowTest, StartArgumentsLoseEveryMinimizedSwitch) {
    // The switch is given twice to show that both copies go, not just the first. The other
    // arguments keep their order, because "-style" must stay next to its value "fusion".
    const StartArguments start =
        take_start_arguments({"pelkdrive", "--minimized", "-style", "fusion", "--minimized"});
    EXPECT_TRUE(start.minimized);
    EXPECT_EQ(start.qt_arguments, (std::vector<std::string>{"pelkdrive", "-style", "fusion"}));

    const StartArguments plain = take_start_arguments({"pelkdrive"});
    EXPECT_FALSE(plain.minimized);
    EXPECT_EQ(plain.qt_arguments, (std::vector<std::string>{"pelkdrive"}));
}

TEST_F(WindowTest, ApplicationTakesNamesStyleAndStaysWithoutWindows) {
    // Sets the opposite of the expected value first, so the check below proves that
    // configure_application() changed it.
    QApplication::setQuitOnLastWindowClosed(true);
    configure_application(*qApp);
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Pelk Drive"));
    EXPECT_EQ(QApplication::organizationName(), QStringLiteral("Pelk Labs"));
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(STYLESHEET));
    // The style sheet sits on the application object that the tests share, so it is cleared for
    // the windows built later.
    qApp->setStyleSheet(QString());
}

TEST_F(WindowTest, StartShownOrHidden) {
    struct Case {
        bool force_minimized;
        bool launch_minimized;
        bool hidden;
    };
    // Either switch is enough to hide the window, and it is shown when both are off. The tray is
    // left as the window sets it.
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        RecordingWindow window;
        window.context().config->launch_minimized = c.launch_minimized;
        window.show_or_hide_on_start(c.force_minimized);
        EXPECT_EQ(window.isHidden(), c.hidden) << c.force_minimized << c.launch_minimized;
    }
}

TEST_F(WindowTest, WithoutTrayAMinimizedStartStaysReachable) {
    RecordingWindow window;
    // With no tray icon, a hidden window could not be brought back. The start therefore shows it
    // minimized, although the argument asks for a start in the tray.
    window.tray_available = false;
    window.show_or_hide_on_start(true);
    EXPECT_FALSE(window.isHidden());
    // The state is a set of flags, so one bit is tested instead of comparing the whole value.
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
}

TEST_F(WindowTest, OnlyADoubleClickOnTheTrayShowsTheWindow) {
    RecordingWindow window;
    window.show_or_hide_on_start(true);
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context}) {
        // Emits the icon's own signal, so the test needs no real click on the desktop.
        Q_EMIT window.tray->activated(reason);
        EXPECT_TRUE(window.isHidden()) << reason;
    }
    Q_EMIT window.tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window.isHidden());
}

TEST_F(WindowTest, TrayMenuEntriesInOrder) {
    RecordingWindow window;
    QStringList texts;
    for (QAction* action : window.tray_menu->actions()) {
        // A separator has no text of its own here, so a bar marks its place and the comparison
        // covers its position too.
        texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
    }
    EXPECT_EQ(texts, (QStringList{"Abrir Pelk Drive", "Sincronizar agora", "|", "Sair"}));

    window.show_or_hide_on_start(true);
    window.tray_menu->actions().at(0)->trigger();
    EXPECT_FALSE(window.isHidden());
}

TEST_F(WindowTest, CloseWithMinimizeToTrayHidesAndNotifiesEveryTime) {
    RecordingWindow window;
    window.context().config->minimize_to_tray = true;
    // Two rounds show that the notice is not limited to the first close: the list holds one entry
    // after round 1 and two after round 2.
    for (int round = 1; round <= 2; ++round) {
        // The close of the round before left the window hidden, so it has to be shown again.
        window._show_window();
        // close() returns false because the window refuses the close event and hides instead.
        EXPECT_FALSE(window.close());
        EXPECT_TRUE(window.isHidden());
        ASSERT_EQ(window.notifications.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(window.notifications.back().first, QStringLiteral("Pelk Drive"));
        EXPECT_EQ(window.notifications.back().second,
                  QStringLiteral("O aplicativo continua sincronizando na bandeja."));
    }
}

// Runs the event loop until the window's close ends it; 99 when it does not.
int close_inside_event_loop(RecordingWindow& window) {
    // Local to the call, so it is destroyed on return and cannot end the loop of the next case.
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    give_up.start(20000);
    // A quit requested before exec() would have no effect. The zero timer puts the close inside
    // the running loop.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    return QApplication::exec();
}

TEST_F(WindowTest, CloseQuitsWithoutMinimizeToTrayOrWithoutATray) {
    struct Case {
        bool minimize_to_tray;
        bool tray_available;
    };
    // Each case lacks one of the two conditions for hiding: the first has a tray but not the
    // setting, the second the setting but no tray. Both must quit with code 0 and without a
    // notice.
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        RecordingWindow window;
        window.context().config->minimize_to_tray = c.minimize_to_tray;
        window.tray_available = c.tray_available;
        window._show_window();
        EXPECT_EQ(close_inside_event_loop(window), 0) << c.minimize_to_tray << c.tray_available;
        EXPECT_TRUE(window.notifications.empty());
    }
}

}  // namespace
}  // namespace pelk::gui
