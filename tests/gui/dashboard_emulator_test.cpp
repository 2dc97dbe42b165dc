// The dashboard's account connection, manual pass and automatic service with
// real workers against the in-process Drive emulator.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "auth/secure_store.h"
#include "core/config.h"
#include "core/paths.h"
#include "runtime.h"
#include "gui/account_card.h"
#include "gui/dashboard_tab.h"
#include "gui/settings_form.h"
#include "gui/settings_tab.h"
#include "gui/sync_card.h"
#include "gui/app_context.h"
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

// An upper bound, not a delay: qWaitFor returns as soon as its condition holds, so the full minute
// is spent only when a test is about to fail.
constexpr int WAIT_MS = 60000;

class AccountSyncTest : public ::testing::Test {
protected:
    // A fixture member outlives the locals of a test body, so the folder with the client file, the
    // configuration and the token is still there while emulators and windows shut down.
    pelk::testing::TestHome home;

    // A configuration whose OAuth client file is the emulator's.
    void configure(EmulatorFixture& drive, const std::string& local_root = "") {
        // Called before a test builds its window, which then finds the saved configuration. With
        // the default empty local_root the window can sign in but has no folder to synchronise;
        // the manual pass test gives one.
        drive.write_client_file(home.path("client.json"));
        AppConfig config;
        config.credentials_path = home.path("client.json").string();
        config.local_root = local_root;
        ConfigStore().save(config);
    }

    static QString account_line(RecordingWindow& w) { return w.dashboard_tab->account_card->account_label->text(); }
    static QString status_line(RecordingWindow& w) { return w.dashboard_tab->sync_card->status_label->text(); }

    // Connects through the emulator's consent, as the button does.
    static void connect_interactively(RecordingWindow& window, EmulatorFixture& drive) {
        // The opener has to be replaced before the click, otherwise the consent page would go to a
        // real browser and nobody would answer it.
        window.context().account.browser_opener = drive.browser();
        window.dashboard_tab->account_card->connect_button->click();
        // Waiting runs the event loop, which lets the worker's result reach the labels. On a
        // timeout ASSERT_TRUE leaves only this helper: the failure is recorded, but the calling
        // test goes on with its next line.
        ASSERT_TRUE(QTest::qWaitFor([&] { return account_line(window).contains("ana@example.com"); }, WAIT_MS))
            << account_line(window).toStdString() << " / " << status_line(window).toStdString();
    }
};

TEST_F(AccountSyncTest, InteractiveConnectionShowsAccountAndQuota) {
    // Declared before the window, so it is destroyed after it and the window's workers have a
    // server to talk to until the end.
    EmulatorFixture drive;
    configure(drive);
    RecordingWindow window;
    MessageBoxes boxes;
    connect_interactively(window, drive);
    EXPECT_EQ(account_line(window), "Ana Souza  •  ana@example.com");
    EXPECT_TRUE(window.dashboard_tab->account_card->quota_label->text().startsWith("Uso: "));
    EXPECT_TRUE(window.dashboard_tab->account_card->quota_label->text().endsWith(" de 15.0 GB"));
    EXPECT_EQ(window.connection_label->text(), "● Conectado");
    EXPECT_TRUE(fs::exists(token_file()));
    EXPECT_TRUE(window.dashboard_tab->account_card->disconnect_button->isEnabled());
    // The cache is read back from disk rather than from the window. A missing key gives an empty
    // string, which fails the comparison.
    EXPECT_EQ(SecureJsonStore(account_cache_file()).load().value("email", ""), "ana@example.com");
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(AccountSyncTest, SilentConnectionWhileGoogleIsUnreachableLeavesValidationPending) {
    {
        // The first window signs in and leaves its token and account cache in the test home. Both
        // it and the emulator end with this block, and the tokens are expired while the server
        // still exists.
        EmulatorFixture drive;
        configure(drive);
        RecordingWindow window;
        connect_interactively(window, drive);
        drive->expire_access_tokens();
    }
    // The emulator is gone and Google's endpoints lead to a closed loopback
    // port (the second fixture only restores the variable afterwards).
    EmulatorFixture restores_endpoint;
    ::setenv("PELKDRIVE_GOOGLE_ENDPOINT", "http://127.0.0.1:9", 1);
    // Building the window is enough to start the silent sign-in, so the recorder must be in place
    // first to catch a box that it might raise.
    MessageBoxes boxes;
    RecordingWindow window;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.connection_label->text() == "● Validação pendente"; }, WAIT_MS));
    EXPECT_EQ(window.connection_label->styleSheet(), "color: #e3b341; font-weight: 600;");
    EXPECT_EQ(status_line(window), "Sessão salva, mas não foi possível validá-la agora.");
    EXPECT_FALSE(window.dashboard_tab->sync_card->progress_label->text().isEmpty());
    // The saved account stays on its line with a "restaurando…" ending, and the token file is
    // kept: failing to reach Google says nothing about whether the authorisation still holds. A
    // revoked one, in the next test, loses its account cache.
    EXPECT_TRUE(account_line(window).endsWith("restaurando…"));
    EXPECT_TRUE(fs::exists(token_file()));
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(AccountSyncTest, SilentConnectionWithRevokedAuthorisationAsksToReconnect) {
    EmulatorFixture drive;
    configure(drive);
    {
        // Only the window ends here. The emulator must stay up this time, because the refusal has
        // to come from an answering server.
        RecordingWindow window;
        connect_interactively(window, drive);
    }
    drive->revoke_all_tokens();
    // The saved access token has run out too, so the sign-in must renew it.
    {
        // Moves the stored expiry one hour into the past and writes the other credential fields
        // back as they were read. This happens between the two windows, so the second one starts
        // from the changed file.
        const GoogleAuthenticator authenticator = build_authenticator(ConfigStore().load());
        Credentials saved = authenticator._read_token();
        saved.expiry = Credentials::Clock::now() - std::chrono::hours(1);
        authenticator._save(saved);
    }
    MessageBoxes boxes;
    RecordingWindow window;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return account_line(window) == "Sessão expirada — conecte a conta novamente"; }, WAIT_MS));
    EXPECT_EQ(status_line(window), "A conta Google precisa ser reconectada.");
    EXPECT_EQ(window.dashboard_tab->sync_card->progress_label->text(),
              "A sessão do Google expirou ou foi revogada. Conecte a conta novamente.");
    EXPECT_EQ(window.connection_label->text(), "● Desconectado");
    EXPECT_FALSE(fs::exists(account_cache_file()));
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(AccountSyncTest, ManualPassEndToEndThenTheServiceRunsAndToggles) {
    EmulatorFixture drive;
    drive->add_folder("PelkDrive");
    const fs::path root = home.path("Drive");
    // Written before the window exists, so that the first pass, manual or automatic, already has
    // something to upload.
    pelk::testing::write_file(root / "notas.txt", "primeira versão");
    configure(drive, root.string());
    RecordingWindow window;
    MessageBoxes boxes;
    connect_interactively(window, drive);
    // The connection starts the service 300 ms later; a manual pass runs beside it.
    window.dashboard_tab->sync_card->sync_button->click();
    // No events are processed between the click and this check, so the click handler itself must
    // disable the button, before the worker reports anything.
    EXPECT_FALSE(window.dashboard_tab->sync_card->sync_button->isEnabled());
    // Only the beginning is compared. The manual pass and the service share one file to upload,
    // and whichever gets there first counts it, so the number may differ from run to run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status_line(window).startsWith("Sincronização concluída com "); },
                                WAIT_MS))
        << status_line(window).toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return drive->find_path("PelkDrive/notas.txt").has_value(); }, WAIT_MS));
    EXPECT_TRUE(window.dashboard_tab->sync_card->progress_label->text().startsWith("↑ "));
    EXPECT_TRUE(window.dashboard_tab->sync_card->sync_button->isEnabled());
    ASSERT_FALSE(window.notifications.empty());
    EXPECT_TRUE(window.notifications.back().second.startsWith("Sincronização concluída com "));
    EXPECT_TRUE(boxes.seen.empty());

    // The toggling below needs a running service as its starting point. A null pointer is how a
    // stopped one shows.
    ASSERT_NE(window.context().sync.sync_service(), nullptr);
    QPushButton* pause = window.dashboard_tab->sync_card->pause_button;
    EXPECT_EQ(pause->text(), "Pausar automático");
    // Each click is checked without waiting: the service pointer, the button text and the status
    // line must have changed by the time click() returns.
    pause->click();
    EXPECT_EQ(window.context().sync.sync_service(), nullptr);
    EXPECT_EQ(pause->text(), "Ativar automático");
    EXPECT_EQ(status_line(window), "Sincronização automática pausada.");
    pause->click();
    EXPECT_NE(window.context().sync.sync_service(), nullptr);
    EXPECT_EQ(pause->text(), "Pausar automático");
    EXPECT_EQ(status_line(window), "Sincronização automática ativada.");

    // Saving with automatic sync off stops it.
    window.settings_tab->form->sync_enabled_check->setChecked(false);
    // Saving applies the unticked box at once, and the dashboard's button must follow although the
    // change came from another page.
    window.settings_tab->form->save_button->click();
    EXPECT_EQ(window.context().sync.sync_service(), nullptr);
    EXPECT_EQ(pause->text(), "Ativar automático");
    EXPECT_TRUE(boxes.saw("Pelk Drive"));
}

}  // namespace
}  // namespace pelk::gui
