// The dashboard's account state at start-up, disconnection and the control of
// the automatic service, without a Drive to answer: Google's endpoints point
// at a closed loopback port.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "auth/secure_store.h"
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
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

// Upper limit in milliseconds for waiting on background work. The wait ends as soon as its
// condition holds, so a large value costs time only when the test fails.
constexpr int WAIT_MS = 60000;

// A plain token file in the earlier form: expired, with a refresh token, so
// that it counts as a usable saved authorisation without any network.
void write_saved_authorisation() {
    // Has to run before the window is built, since the saved session is looked up at start-up. The
    // adjacent raw strings join into a single JSON text.
    pelk::testing::write_file(
        token_file(),
        R"({"token":"t","refresh_token":"r","token_uri":"https://oauth2.googleapis.com/token",)"
        R"("client_id":"1-a.apps.googleusercontent.com","client_secret":"s",)"
        R"("scopes":["openid","https://www.googleapis.com/auth/userinfo.email",)"
        R"("https://www.googleapis.com/auth/userinfo.profile","https://www.googleapis.com/auth/drive"],)"
        R"("expiry":"2020-01-01T00:00:00Z"})");
}

// Unlike a fixture that owns its window, this one leaves the window to each test, so that token,
// cache and configuration files can be written before start-up reads them. The endpoint is already
// redirected by then, and a window local to the test body is gone before TearDown() runs.
class DashboardAccountTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;

    void SetUp() override {
        // The value is copied because the pointer from getenv() may not survive the setenv() that
        // follows.
        if (const char* v = std::getenv("PELKDRIVE_GOOGLE_ENDPOINT")) saved_endpoint_ = v;
        ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    void TearDown() override {
        // An empty optional means the variable was not set at all, so it is removed again and not
        // left behind as an empty string.
        if (saved_endpoint_) ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", saved_endpoint_->c_str(), 1);
        else ::unsetenv("PELKDRIVE_GOOGLE_ENDPOINT");
    }
    std::optional<std::string> saved_endpoint_;

    static QString account_line(RecordingWindow& w) { return w.dashboard_tab->account_card->account_label->text(); }
    static QString status_line(RecordingWindow& w) { return w.dashboard_tab->sync_card->status_label->text(); }

};

TEST_F(DashboardAccountTest, StartUpWithSavedSignInAndCachedAccountShowsItBeforeAnyAnswer) {
    write_saved_authorisation();
    // Usage and limit are stored as text, and 1024 and 2048 bytes appear as "1.0 KB de 2.0 KB".
    // The null photo checks that an empty field is dropped on loading, so account_info() has no
    // such key.
    SecureJsonStore(account_cache_file()).save({{"name", "Ana Souza"}, {"email", "ana@example.com"},
                                               {"usage", "1024"}, {"limit", "2048"}, {"photo", nullptr}});
    RecordingWindow window;
    // The test processes no events between building the window and these checks, so it sees the
    // state that start-up itself left, with the restoring mark still in place.
    EXPECT_EQ(account_line(window), "Ana Souza  •  ana@example.com  •  restaurando…");
    EXPECT_EQ(window.dashboard_tab->account_card->quota_label->text(), "Uso: 1.0 KB de 2.0 KB");
    EXPECT_EQ(window.connection_label->text(), "● Conectado");
    EXPECT_EQ(status_line(window), "Restaurando sessão salva…");
    EXPECT_TRUE(window.dashboard_tab->account_card->disconnect_button->isEnabled());
    EXPECT_EQ(window.context().account.account_info().count("photo"), 0u);
}

TEST_F(DashboardAccountTest, StartUpWithSavedSignInAndNoCacheShowsSavedSession) {
    write_saved_authorisation();
    RecordingWindow window;
    // With a token but no cached account there is no name to show: the header reports a saved
    // session, while the account line still says that nobody is connected.
    EXPECT_EQ(window.connection_label->text(), "● Sessão salva");
    EXPECT_EQ(account_line(window), "Nenhuma conta conectada");
}

TEST_F(DashboardAccountTest, StartUpWithoutSignInDeletesTheCache) {
    SecureJsonStore(account_cache_file()).save({{"name", "Ana"}, {"email", "ana@example.com"}});
    // Confirms that the cache was really written; otherwise its absence after start-up would prove
    // nothing.
    ASSERT_TRUE(fs::exists(account_cache_file()));
    RecordingWindow window;
    EXPECT_FALSE(fs::exists(account_cache_file()));
    EXPECT_EQ(window.connection_label->text(), "● Desconectado");
    EXPECT_FALSE(window.dashboard_tab->account_card->disconnect_button->isEnabled());
    EXPECT_EQ(account_line(window), "Nenhuma conta conectada");
}

TEST_F(DashboardAccountTest, SyncWithoutALocalFolderLeadsToTheSettings) {
    RecordingWindow window;
    MessageBoxes boxes;
    window.dashboard_tab->sync_card->sync_button->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Pasta local");
    EXPECT_EQ(boxes.seen[0].text, "Escolha e salve uma pasta local primeiro.");
    EXPECT_EQ(window.tabs->currentIndex(), SETTINGS_TAB);
    // The click must end at the message and the change of tab, without a synchronisation worker
    // having been started.
    EXPECT_FALSE(window.context().workers.running(WorkerKind::SYNC));
}

TEST_F(DashboardAccountTest, ActivatingWithoutSignInStartsNothingButSaysSo) {
    AppConfig config;
    config.local_root = home.path("Drive").string();
    ConfigStore().save(config);
    RecordingWindow window;
    // The same button pauses and activates, so the service is stopped first to make the click
    // below an activation.
    window.context().sync._stop_service();
    window.dashboard_tab->sync_card->pause_button->click();
    // The folder is configured but there is no sign-in, so no service object is created, although
    // the status line confirms that the automatic mode is on.
    EXPECT_EQ(window.context().sync.sync_service(), nullptr);
    EXPECT_EQ(status_line(window), "Sincronização automática ativada.");
}

TEST_F(DashboardAccountTest, APassEndingDuringAManualDriveChangeDoesNotRestartTheService) {
    write_saved_authorisation();
    AppConfig config;
    config.local_root = home.path("Drive").string();
    ConfigStore().save(config);
    RecordingWindow window;
    MessageBoxes boxes;  // the automatic pass fails here: Google is unreachable
    SyncController& sync = window.context().sync;
    sync._start_service();
    ASSERT_NE(window.context().sync.sync_service(), nullptr);
    // Returns whether the service was running. The value has to be kept and handed to
    // _resume_sync_service(), which uses it to decide on the restart.
    const bool was_running = sync._pause_for_manual_change();
    EXPECT_TRUE(was_running);
    // The result arrives between pause and resume. Handling it must not bring the service back, or
    // it would run while the manual change is still under way.
    sync._on_sync_finished(QVariant::fromValue(SyncResult{}));  // a late result
    EXPECT_EQ(window.context().sync.sync_service(), nullptr);
    sync._resume_sync_service(was_running);
    // The restart need not be finished when the resume call returns, so the wait keeps processing
    // events until the service exists.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.context().sync.sync_service() != nullptr; }, WAIT_MS));
}

TEST_F(DashboardAccountTest, DisconnectAsksAndRemovesTheAuthorisationOnlyOnYes) {
    write_saved_authorisation();
    SecureJsonStore(account_cache_file()).save({{"name", "Ana Souza"}, {"email", "ana@example.com"}});
    RecordingWindow window;
    MessageBoxes boxes(QMessageBox::No);
    window.dashboard_tab->account_card->disconnect_button->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Desconectar");
    EXPECT_EQ(boxes.seen[0].text, "Remover a autorização desta conta neste computador?");
    EXPECT_TRUE(fs::exists(token_file()));
    // Only the start is compared, because a restoring mark may still follow the address.
    EXPECT_TRUE(account_line(window).startsWith("Ana Souza  •  ana@example.com"));

    // The same recorder now answers Yes, so the second click goes through. It has to clear the
    // token and the cache on disk as well as the account held in memory, or the old name could
    // come back.
    boxes.answer_with(QMessageBox::Yes);
    window.dashboard_tab->account_card->disconnect_button->click();
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_FALSE(fs::exists(account_cache_file()));
    EXPECT_TRUE(window.context().account.account_info().empty());
    EXPECT_EQ(account_line(window), "Nenhuma conta conectada");
    EXPECT_EQ(window.connection_label->text(), "● Desconectado");
    EXPECT_FALSE(window.dashboard_tab->account_card->disconnect_button->isEnabled());
    EXPECT_EQ(window.dashboard_tab->sync_card->pause_button->text(), "Ativar automático");
}

TEST_F(DashboardAccountTest, OpenFolderCreatesTheConfiguredFolderAndOpensIt) {
    RecordingWindow window;
    std::vector<QString> opened;
    // Replaces the step that would open a file manager and records the folder instead.
    window.dashboard_tab->open_folder = [&](const QString& folder) { opened.push_back(folder); };
    window.dashboard_tab->sync_card->open_folder_button->click();
    EXPECT_TRUE(opened.empty());  // no folder configured: nothing happens

    // Changes the configuration in memory without saving it, so the click must read the current
    // value. The path has two levels that the test does not create itself, and the button has to
    // make both before opening.
    window.context().config->local_root = home.path("Nova/Pasta").string();
    window.dashboard_tab->sync_card->open_folder_button->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QString::fromStdString(home.path("Nova/Pasta").string()));
    EXPECT_TRUE(fs::is_directory(home.path("Nova/Pasta")));
}

}  // namespace
}  // namespace pelk::gui
