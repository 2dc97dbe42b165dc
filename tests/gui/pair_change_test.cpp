// A local folder changed in the settings after a pass: the window asks
// before it takes the new folder, and nothing on either side changes until
// the user confirms.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "gui/account_card.h"
#include "gui/app_context.h"
#include "gui/dashboard_tab.h"
#include "gui/settings_form.h"
#include "gui/settings_tab.h"
#include "gui/sync_card.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

namespace fs = std::filesystem;
using pelk::testing::EmulatorFixture;
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

// Upper bound for each wait in milliseconds. qWaitFor returns as soon as its condition holds, so
// only a failing run spends all of it.
constexpr int WAIT_MS = 60000;
const QString QUESTION_TITLE = QStringLiteral("A pasta local mudou");

// Counts by title because MessageBoxes records every box it answers, and one about something else
// must not raise the number.
int times_asked(const MessageBoxes& boxes) {
    int n = 0;
    for (const auto& seen : boxes.seen) n += seen.title == QUESTION_TITLE ? 1 : 0;
    return n;
}

// Looks through the whole drive, not just the synced folder. An item without a "trashed" key
// counts as not trashed.
bool anything_trashed(EmulatorFixture& drive) {
    for (const auto& item : drive->dump())
        if (item.value("trashed", false)) return true;
    return false;
}

TEST(PairChangeQuestion, AskedOnceCancelKeepsBothSidesAndConfirmMergesThem) {
    pelk::testing::TestHome home;
    EmulatorFixture drive;
    // The configuration below names no remote folder, so the look-ups under PelkDrive/ rely on the
    // default name leading to this one.
    drive->add_folder("PelkDrive");
    const fs::path first = home.path("Drive");
    const fs::path second = home.path("Outra");
    pelk::testing::write_file(first / "notas.txt", "da primeira pasta");
    pelk::testing::write_file(second / "outra.txt", "da segunda pasta");
    drive.write_client_file(home.path("client.json"));
    AppConfig config;
    config.credentials_path = home.path("client.json").string();
    config.local_root = first.string();
    // Must be saved before the window is constructed, since the window takes its configuration
    // from the store.
    ConfigStore().save(config);

    RecordingWindow window;
    MessageBoxes boxes(QMessageBox::Cancel);
    SyncController& sync = window.context().sync;
    QLabel* status = window.dashboard_tab->sync_card->status_label;
    // Set before the click, because connecting is what opens the browser.
    window.context().account.browser_opener = drive.browser();
    window.dashboard_tab->account_card->connect_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync.service_running(); }, WAIT_MS)) << status->text().toStdString();
    window.dashboard_tab->sync_card->sync_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("Sincronização concluída com "); }, WAIT_MS))
        << status->text().toStdString();
    // Proves that a pass completed with the first folder; otherwise the edit below would not count
    // as a change after a pass.
    ASSERT_TRUE(drive->find_path("PelkDrive/notas.txt").has_value());

    // The user points the window at another folder that holds files of its own.
    window.settings_tab->form->local_edit->setText(QString::fromStdString(second.string()));
    window.settings_tab->form->save_button->click();
    // MessageBoxes records a box before it clicks the button, so the count can reach 1 while the
    // question is still open. The effect of the answer is therefore waited for separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return times_asked(boxes) == 1; }, WAIT_MS)) << status->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == SyncController::pair_hold_text(); }, WAIT_MS))
        << status->text().toStdString();
    EXPECT_TRUE(boxes.seen.back().text.contains(QString::fromStdString(second.string())));
    EXPECT_EQ(boxes.seen.back().icon, QMessageBox::Question);
    EXPECT_FALSE(sync.service_running());
    EXPECT_TRUE(sync.held_for_pair_change());
    EXPECT_EQ(window.dashboard_tab->sync_card->pause_button->text(), "Ativar automático");
    // A change in the new folder wakes nothing, and nothing asks again.
    pelk::testing::write_file(second / "nova.txt", "mais uma");
    // That something does not happen can only be checked after a fixed time. qWait keeps the event
    // loop running, so a second question would be answered and counted.
    QTest::qWait(1500);
    EXPECT_EQ(times_asked(boxes), 1);
    EXPECT_FALSE(sync.service_running());
    // Declined: neither side changed.
    EXPECT_FALSE(fs::exists(second / "notas.txt"));
    EXPECT_FALSE(drive->find_path("PelkDrive/outra.txt").has_value());
    EXPECT_TRUE(fs::exists(first / "notas.txt"));
    EXPECT_FALSE(anything_trashed(drive));

    // The next manual pass asks again; confirmed, it merges both sides.
    boxes.answer_with(QMessageBox::Yes);
    // The answer is looked up when a box is handled, so changing it before this click is enough.
    window.dashboard_tab->sync_card->sync_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return times_asked(boxes) == 2; }, WAIT_MS)) << status->text().toStdString();
    // The hold text replaced the first pass's result, so a match here comes from the new pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("Sincronização concluída com "); }, WAIT_MS))
        << status->text().toStdString();
    EXPECT_TRUE(drive->find_path("PelkDrive/outra.txt").has_value());
    // Written while the pair was held and ignored then; the confirmed pass still has to pick it
    // up.
    EXPECT_TRUE(drive->find_path("PelkDrive/nova.txt").has_value());
    EXPECT_TRUE(fs::exists(second / "notas.txt"));
    EXPECT_FALSE(anything_trashed(drive));
    EXPECT_FALSE(sync.held_for_pair_change());
    // The service may start again after the status text is set, so this is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sync.service_running(); }, WAIT_MS));
    // Neither the merge nor the restarted service may ask a third time.
    EXPECT_EQ(times_asked(boxes), 2);
}

}  // namespace
}  // namespace pelk::gui
