// The sync controller's rules as the dashboard shows them: a pause that
// holds, late and quiet results, failures that leave the program running,
// and what the lines say after a failure. The automatic service runs scripted
// passes; Google is unreachable (a closed loopback port).
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "auth/secure_store.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "core/paths.h"
#include "gui/account_card.h"
#include "gui/app_context.h"
#include "gui/dashboard_tab.h"
#include "gui/settings_form.h"
#include "gui/settings_tab.h"
#include "gui/sync_card.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

namespace fs = std::filesystem;
using pelk::testing::Gate;
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

constexpr int WAIT_MS = 30000;

// A pass that runs until it is cancelled, then ends as the engine may: with
// what it did so far, or with the cancellation error.
class PassUntilCancelled : public SyncRunner {
public:
    PassUntilCancelled(std::shared_ptr<Gate> entered, bool throws) : _entered(std::move(entered)), _throws(throws) {}
    SyncResult sync_once() override {
        _entered->open();
        _cancel.wait();
        if (_throws) throw OperationCancelled();
        SyncResult partial;
        partial.downloaded = 1;
        return partial;
    }
    void cancel() override { _cancel.open(); }

private:
    std::shared_ptr<Gate> _entered;
    bool _throws;
    Gate _cancel;
};

// Passes that return the given results in turn, then nothing to do.
struct ScriptedPasses {
    std::mutex mutex;
    std::deque<SyncResult> results;
    std::atomic<int> ran{0};

    SyncService::EngineFactory factory() {
        class Pass : public SyncRunner {
        public:
            explicit Pass(ScriptedPasses& script) : _script(script) {}
            SyncResult sync_once() override {
                SyncResult next;
                {
                    std::lock_guard lock(_script.mutex);
                    if (!_script.results.empty()) {
                        next = _script.results.front();
                        _script.results.pop_front();
                    }
                }
                ++_script.ran;
                return next;
            }
            void cancel() override {}

        private:
            ScriptedPasses& _script;
        };
        return [this]() -> std::unique_ptr<SyncRunner> { return std::make_unique<Pass>(*this); };
    }
};

class SyncControlTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;
    pelk::testing::Offline offline;

    void SetUp() override {
        pelk::testing::write_saved_authorisation();
        AppConfig config;
        config.local_root = home.path("Drive").string();
        ConfigStore().save(config);
    }

    static SyncController& sync(RecordingWindow& w) { return w.context().sync; }
    static QString status_line(RecordingWindow& w) { return w.dashboard_tab->sync_card->status_label->text(); }
    static QString detail_line(RecordingWindow& w) { return w.dashboard_tab->sync_card->progress_label->text(); }
    static QPushButton* pause_button(RecordingWindow& w) { return w.dashboard_tab->sync_card->pause_button; }
    // The start-up's silent connection (250 ms after the start) fails here,
    // offline, and says so on the status line; a test that reads that line
    // lets it come first, so a late answer on a busy machine cannot replace
    // what the test looks at. The next try waits 15 s.
    static bool wait_start_up_connection(RecordingWindow& w) {
        return QTest::qWaitFor([&] { return w.connection_label->text() == "● Validação pendente"; }, WAIT_MS);
    }
};

TEST_F(SyncControlTest, APauseDuringARunningPassHoldsUntilTheUserResumes) {
    for (bool pass_throws : {false, true}) {
        SCOPED_TRACE(pass_throws ? "the cancelled pass throws" : "the cancelled pass returns what it did");
        RecordingWindow window;
        MessageBoxes boxes;
        ASSERT_TRUE(wait_start_up_connection(window));
        auto entered = std::make_shared<Gate>();
        sync(window).service_options.settle_delay = std::chrono::milliseconds(0);
        sync(window).service_engine_factory = [entered, pass_throws]() -> std::unique_ptr<SyncRunner> {
            return std::make_unique<PassUntilCancelled>(entered, pass_throws);
        };
        sync(window)._start_service();
        ASSERT_NE(sync(window).sync_service(), nullptr);
        EXPECT_EQ(pause_button(window)->text(), "Pausar automático");
        entered->wait();

        pause_button(window)->click();
        QTest::qWait(300);  // the cancelled pass's result arrives meanwhile

        EXPECT_EQ(sync(window).sync_service(), nullptr);
        EXPECT_EQ(pause_button(window)->text(), "Ativar automático");
        EXPECT_FALSE(status_line(window).startsWith("Sincronização concluída")) << status_line(window).toStdString();
        EXPECT_TRUE(window.notifications.empty());
        EXPECT_TRUE(boxes.seen.empty());

        // Another pass ending, or a connection, does not undo the pause either.
        sync(window)._on_sync_finished(QVariant::fromValue(SyncResult{}));
        Q_EMIT window.context().account.connected();
        QTest::qWait(400);
        EXPECT_EQ(sync(window).sync_service(), nullptr);

        pause_button(window)->click();
        EXPECT_NE(sync(window).sync_service(), nullptr);
        EXPECT_EQ(pause_button(window)->text(), "Pausar automático");
        EXPECT_EQ(status_line(window), "Sincronização automática ativada.");
    }
}

TEST_F(SyncControlTest, DashboardAndTrayKeepTheResultOfThePassThatDidTheWork) {
    RecordingWindow window;
    ASSERT_TRUE(wait_start_up_connection(window));
    ScriptedPasses script;
    SyncResult worked;
    worked.downloaded = 3;
    script.results = {worked};  // then passes with nothing to do
    sync(window).service_options.settle_delay = std::chrono::milliseconds(0);
    sync(window).service_engine_factory = script.factory();
    sync(window)._start_service();
    const QString done = "Sincronização concluída com 3 alteração(ões) e 0 erro(s).";
    ASSERT_TRUE(QTest::qWaitFor([&] { return status_line(window) == done; }, WAIT_MS)) << status_line(window).toStdString();
    for (int pass = 2; pass <= 3; ++pass) {
        // What the pass's own downloads would wake.
        sync(window).sync_service()->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return script.ran.load() >= pass; }, WAIT_MS));
    }
    QTest::qWait(200);
    EXPECT_EQ(status_line(window), done);
    EXPECT_EQ(detail_line(window), "↑ 0  ↓ 3  ↻ 0  ✎ 0  ⚠ 0");
    ASSERT_EQ(window.notifications.size(), 1u);
    EXPECT_EQ(window.notifications[0].second, done);
}

TEST_F(SyncControlTest, AFailedPassNeverLeavesTheConnectionLineGreenNorItsErrorUnderTheNextStart) {
    SecureJsonStore(account_cache_file()).save({{"name", "Ana Souza"}, {"email", "ana@example.com"}});
    RecordingWindow window;
    MessageBoxes boxes;
    ASSERT_EQ(window.connection_label->text(), "● Conectado");  // the cached account, before any answer
    Q_EMIT window.service_error("Sem conexão com o Google Drive.");
    EXPECT_EQ(window.connection_label->text(), "● Validação pendente");
    EXPECT_EQ(detail_line(window), "Sem conexão com o Google Drive.");

    window.dashboard_tab->sync_card->sync_button->click();
    EXPECT_EQ(status_line(window), "Iniciando sincronização…");
    EXPECT_EQ(detail_line(window), "");
    // The pass fails too (Google is unreachable): still not green.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status_line(window) == "Falha na sincronização"; }, WAIT_MS));
    EXPECT_EQ(window.connection_label->text(), "● Validação pendente");
}

TEST_F(SyncControlTest, AnOfflineStartSaysAutomaticSyncIsOffAndTriesAgainLaterWithAGrowingDelay) {
    RecordingWindow window;
    AccountController& account = window.context().account;
    account.first_retry_delay = std::chrono::milliseconds(50);
    account.max_retry_delay = std::chrono::milliseconds(400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.connection_label->text() == "● Validação pendente"; }, WAIT_MS));
    EXPECT_EQ(pause_button(window)->text(), "Ativar automático");
    EXPECT_EQ(sync(window).sync_service(), nullptr);
    EXPECT_TRUE(account.retry_scheduled());
    // Each failed retry waits twice as long as the one before, up to the cap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return account.next_retry_delay() == std::chrono::milliseconds(400); },
                                WAIT_MS));
    QTest::qWait(1000);
    EXPECT_EQ(account.next_retry_delay(), std::chrono::milliseconds(400));
    EXPECT_TRUE(account.retry_scheduled());
}

TEST_F(SyncControlTest, AutomaticSyncOffAtStartReadsActivate) {
    AppConfig config = ConfigStore().load();
    config.sync_enabled = false;
    ConfigStore().save(config);
    RecordingWindow window;
    MessageBoxes boxes;  // the cloud tab's listing after a connection fails here: no sign-in is saved
    Q_EMIT window.context().account.connected();  // as after a connection
    QTest::qWait(400);
    EXPECT_EQ(sync(window).sync_service(), nullptr);
    EXPECT_EQ(pause_button(window)->text(), "Ativar automático");
}

TEST_F(SyncControlTest, ALocalFolderThatCannotBeCreatedIsReportedAndTheProgramGoesOn) {
    pelk::testing::write_file(home.path("a-file"), "x");
    const QString below_a_file = QString::fromStdString(home.path("a-file/Drive").string());
    {
        RecordingWindow window;
        MessageBoxes boxes;
        window.settings_tab->form->local_edit->setText(below_a_file);
        window.settings_tab->form->sync_enabled_check->setChecked(true);
        window.settings_tab->form->save_button->click();
        EXPECT_TRUE(boxes.saw("Pelk Drive"));  // saved
        EXPECT_EQ(sync(window).sync_service(), nullptr);
        EXPECT_EQ(status_line(window), "Não foi possível iniciar a sincronização automática.");
        EXPECT_TRUE(detail_line(window).startsWith("Não foi possível criar a pasta sincronizada " + below_a_file))
            << detail_line(window).toStdString();
        EXPECT_EQ(pause_button(window)->text(), "Ativar automático");
    }
    // The next start, after a connection, says the same instead of ending.
    RecordingWindow window;
    MessageBoxes boxes;  // the cloud tab's listing after a connection fails here: no sign-in is saved
    Q_EMIT window.context().account.connected();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return status_line(window) == "Não foi possível iniciar a sincronização automática."; }, WAIT_MS));
}

TEST_F(SyncControlTest, ASignInThatCannotBeRemovedIsSaidAndTheRestIsStillRemoved) {
    SecureJsonStore(account_cache_file()).save({{"name", "Ana Souza"}, {"email", "ana@example.com"}});
    RecordingWindow window;
    // The token file's place now holds a folder with something in it.
    fs::remove(token_file());
    pelk::testing::write_file(token_file() / "x", "x");
    MessageBoxes boxes(QMessageBox::Yes);
    window.dashboard_tab->account_card->disconnect_button->click();
    // The question, then the failure (other pages may speak up as the account goes).
    ASSERT_GE(boxes.seen.size(), 2u);
    const QString failure =
        QString::fromStdString("Não foi possível remover a autorização salva em " + token_file().string() + ".");
    EXPECT_TRUE(std::any_of(boxes.seen.begin() + 1, boxes.seen.end(), [&](const MessageBoxes::Seen& box) {
        return box.title == "Desconectar" && box.text == failure;
    }));
    EXPECT_FALSE(fs::exists(account_cache_file()));
    EXPECT_EQ(window.dashboard_tab->account_card->account_label->text(), "Nenhuma conta conectada");
}

}  // namespace
}  // namespace pelk::gui
