/*
 * Checks how the dashboard page turns progress figures, results and errors into label texts, bar
 * values and button states, with no emulator and no sign-in. A test builds a recording window on
 * an empty test home, then either calls the progress handler directly or emits the signals that
 * the automatic service uses. The widgets are read straight after the call or the emit, so the
 * handlers must have finished by then.
 */
#include "gui/dashboard_tab.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui/account_card.h"
#include "gui/sync_card.h"
#include "gui/sync_types.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

class DashboardTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so an account or configuration saved by one
    // cannot change the initial state seen by another.
    pelk::testing::TestHome home;
};

TEST_F(DashboardTest, CardsStartInTheirInitialState) {
    RecordingWindow window;
    DashboardTab& tab = *window.dashboard_tab;
    EXPECT_EQ(tab.account_card->account_label->text(), "Nenhuma conta conectada");
    EXPECT_EQ(tab.account_card->objectName(), "Card");
    EXPECT_EQ(tab.account_card->disconnect_button->objectName(), "Danger");
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false for any
    // child of a window that is not on screen and so would prove nothing.
    EXPECT_TRUE(tab.account_card->update_button->isHidden());
    EXPECT_TRUE(tab.account_card->update_label->isHidden());
    EXPECT_EQ(tab.sync_card->status_label->text(), "Configure uma pasta local para começar.");
    EXPECT_EQ(tab.sync_card->pause_button->text(), "Ativar automático");  // no service runs yet
    EXPECT_EQ(tab.sync_card->progress->value(), 0);
    EXPECT_EQ(tab.sync_card->progress->maximum(), 100);
}

TEST_F(DashboardTest, ProgressShowsTheWholePercentageCappedAt100) {
    struct Case {
        qint64 done, total;
        int percent;
    };
    // Percentages are cut, not rounded: 2 of 3 is 66.7 and shows 66. 9 of 4 would be 225 and stops
    // at 100. With a total of zero nothing is divided: 0 of 0 shows 0, and 7 of 0 shows 100.
    const Case cases[] = {{0, 0, 0}, {1, 3, 33}, {2, 3, 66}, {5, 5, 100}, {9, 4, 100}, {7, 0, 100}, {0, 10, 0}};
    RecordingWindow window;
    DashboardTab& tab = *window.dashboard_tab;
    // A range of 0 to 0 is Qt's busy indicator. The first progress report must bring back 0 to
    // 100, or the value would have no meaning.
    tab.sync_card->progress->setRange(0, 0);
    for (const Case& c : cases) {
        tab._on_progress("a/b.txt", c.done, c.total);
        EXPECT_EQ(tab.sync_card->progress->maximum(), 100);
        EXPECT_EQ(tab.sync_card->progress->value(), c.percent) << c.done << "/" << c.total;
        EXPECT_EQ(tab.sync_card->progress_label->text(), QStringLiteral("a/b.txt — %1%").arg(c.percent));
    }
}

TEST_F(DashboardTest, FinishedPassShowsCountersStatusAndTrayNotice) {
    RecordingWindow window;
    DashboardTab& tab = *window.dashboard_tab;
    // Puts the buttons in the state of a running pass, so that the checks below prove that the
    // result enables them again.
    tab.sync_card->sync_button->setEnabled(false);
    tab.account_card->connect_button->setEnabled(false);
    SyncResult result;
    result.uploaded = 2;
    result.downloaded = 3;
    result.updated = 1;
    result.renamed = 4;
    result.conflicts = 1;
    result.deleted = 5;
    result.errors = 2;
    // Delivered as the automatic service delivers it.
    Q_EMIT window.service_result(QVariant::fromValue(result));
    EXPECT_EQ(tab.sync_card->progress_label->text(), "↑ 2  ↓ 3  ↻ 1  ✎ 4  ⚠ 1");
    // 16 is 2 + 3 + 1 + 4 + 1 + 5, so conflicts and deletions count as changes while the 2 errors
    // are named apart. The counter line above has no figure for the 5 deletions.
    const QString status = "Sincronização concluída com 16 alteração(ões) e 2 erro(s).";
    EXPECT_EQ(tab.sync_card->status_label->text(), status);
    EXPECT_EQ(tab.sync_card->progress->value(), 100);
    EXPECT_TRUE(tab.sync_card->sync_button->isEnabled());
    EXPECT_TRUE(tab.account_card->connect_button->isEnabled());
    ASSERT_EQ(window.notifications.size(), 1u);
    EXPECT_EQ(window.notifications[0], std::make_pair(QStringLiteral("Pelk Drive"), status));
}

TEST_F(DashboardTest, FailedPassShowsTheMessageInItsLineAndABox) {
    RecordingWindow window;
    DashboardTab& tab = *window.dashboard_tab;
    MessageBoxes boxes;
    // Starts from the busy indicator again: a failure must end it and leave an empty bar, not a
    // full one.
    tab.sync_card->progress->setRange(0, 0);
    Q_EMIT window.service_error("Sem conexão com o Google Drive.");
    EXPECT_EQ(tab.sync_card->status_label->text(), "Falha na sincronização");
    EXPECT_EQ(tab.sync_card->progress_label->text(), "Sem conexão com o Google Drive.");
    EXPECT_EQ(tab.sync_card->progress->maximum(), 100);
    EXPECT_EQ(tab.sync_card->progress->value(), 0);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Erro no Pelk Drive");
    EXPECT_EQ(boxes.seen[0].text, "Sem conexão com o Google Drive.");
}

TEST_F(DashboardTest, StatusOfTheAutomaticServiceReachesTheStatusLine) {
    RecordingWindow window;
    Q_EMIT window.service_status("Aguardando a sincronização automática terminar…");
    EXPECT_EQ(window.dashboard_tab->sync_card->status_label->text(), "Aguardando a sincronização automática terminar…");
}

}  // namespace
}  // namespace pelk::gui
