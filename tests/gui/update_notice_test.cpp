// The dashboard's update notice and the installer's download, against a
// local HTTPS update service with a key pair made for the test.
#include "gui/update_controller.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/account_card.h"
#include "gui/app_context.h"
#include "gui/dashboard_tab.h"
#include "gui/sync_card.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "release/local_https_server.h"
#include "release/release_keys.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

// Each test gets its own home folder, key pair, HTTPS server and window. A test chooses the
// server's answer with publish() or serve(), runs check(), then reads the labels and buttons.
// window_ is declared after home_ and server_, so it is destroyed before them.
class UpdateNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The private half signs the manifests in publish(). The public half goes to the
        // controller below, so both must come from the same pair.
        keys_ = release::generate_key_pair();
        // publish() hands this file to the manifest as the installer, while the download route
        // returns the same text. The two strings must stay equal, or the downloaded file would
        // fail its SHA-256 comparison.
        pelk::testing::write_file(home_.path("setup.msi"), "instalador de teste");
        server_ = std::make_unique<release::LocalHttpsServer>(home_.path("tls"));
        // The handler runs on a server thread while the test thread may replace latest_, hence the
        // lock. It reads latest_ at each request, so a later publish() or serve() takes effect at
        // the next check without a restart.
        server_->routes().Get("/api/v1/updates/latest", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(latest_, "application/json");
        });
        server_->routes().Get("/downloads/setup.msi", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("instalador de teste", "application/octet-stream");
        });
        server_->start();

        window_ = std::make_unique<RecordingWindow>();
        window_->context().config->server_url = server_->base_url();
        controller().settings.public_key = keys_.public_key;
        // The fixed point for the version cases: 4.1.0 is newer and 4.0.0 is not. A minimum of
        // 4.0.0 leaves the update optional, while a minimum of 4.1.0 lies above the running
        // version and makes it mandatory.
        controller().settings.running_version = "4.0.0";
        controller().settings.ca_file = server_->ca_file();
        // Records the path in place of opening it, so no installer starts and the tests can see
        // what would have been opened.
        controller().open_file = [this](const QString& path) { opened_.push_back(path); };
    }

    // Signs a manifest and makes it the next answer. It changes nothing in the window until
    // check() fetches it.
    void publish(const std::string& version, const std::string& minimum) {
        release::ManifestFields fields;
        fields.version = version;
        fields.minimum_version = minimum;
        fields.download_url = server_->base_url() + "/downloads/setup.msi";
        fields.installer = home_.path("setup.msi");
        std::lock_guard lock(mutex_);
        latest_ = release::signed_response(keys_.private_pem, release::make_manifest(fields));
    }
    // Puts the body in place unsigned and unparsed, for answers that are not a manifest.
    void serve(const std::string& body) {
        std::lock_guard lock(mutex_);
        latest_ = body;
    }
    // Runs a check as the timers do and waits for its result.
    void check() {
        window_->_check_updates();
        // The check runs on a worker, so the call above returns before there is a result. qWaitFor
        // keeps the event loop turning meanwhile, for at most 20 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->context().workers.running(WorkerKind::UPDATE); }, 20000));
        // Delivers what the worker left queued when it ended, so the callers can read the labels
        // at once.
        QCoreApplication::processEvents();
    }

    UpdateController& controller() { return *window_->update_controller; }
    AccountCard& account() { return *window_->dashboard_tab->account_card; }
    SyncCard& sync() { return *window_->dashboard_tab->sync_card; }

    pelk::testing::TestHome home_;
    release::KeyPair keys_;
    std::unique_ptr<release::LocalHttpsServer> server_;
    std::mutex mutex_;
    std::string latest_;
    std::unique_ptr<RecordingWindow> window_;
    std::vector<QString> opened_;
};

TEST_F(UpdateNoticeTest, OptionalUpdateShowsTheNoticeAndLeavesSyncAlone) {
    publish("4.1.0", "4.0.0");
    const QString status_before = sync().status_label->text();
    check();
    EXPECT_FALSE(account().update_label->isHidden());
    EXPECT_FALSE(account().update_button->isHidden());
    EXPECT_EQ(account().update_label->text(), "Atualização disponível: Pelk Drive 4.1.0");
    EXPECT_EQ(account().update_label->styleSheet(), "color: #e3b341; font-weight: 700;");
    EXPECT_TRUE(sync().sync_button->isEnabled());
    EXPECT_EQ(sync().status_label->text(), status_before);

    // A later check that finds nothing newer hides the notice again.
    publish("4.0.0", "4.0.0");
    check();
    EXPECT_TRUE(account().update_label->isHidden());
    EXPECT_TRUE(account().update_button->isHidden());
}

TEST_F(UpdateNoticeTest, MandatoryUpdateDisablesOnlyTheSyncButton) {
    publish("4.1.0", "4.1.0");
    // Saved to show that the tray entry keeps its state. It must start enabled, or an entry that
    // was disabled all along would also pass the comparison below.
    const bool tray_action_enabled = window_->tray_sync_action->isEnabled();
    ASSERT_TRUE(tray_action_enabled);
    check();
    EXPECT_EQ(account().update_label->text(), "Atualização obrigatória: Pelk Drive 4.1.0");
    EXPECT_EQ(account().update_label->styleSheet(), "color: #ff7b72; font-weight: 700;");
    EXPECT_FALSE(sync().sync_button->isEnabled());
    EXPECT_EQ(sync().status_label->text(), "Atualize para a versão 4.1.0 antes de sincronizar.");
    EXPECT_EQ(window_->tray_sync_action->isEnabled(), tray_action_enabled);
    EXPECT_TRUE(controller().current_update->mandatory);
}

TEST_F(UpdateNoticeTest, FailedCheckChangesNothingOnTheDashboard) {
    publish("4.1.0", "4.0.0");
    check();
    // This body makes the second check fail while the notice of the first is showing. The notice
    // has to survive, as a failed check says nothing about newer versions.
    serve("não é JSON");
    check();
    EXPECT_EQ(account().update_label->text(), "Atualização disponível: Pelk Drive 4.1.0");
    EXPECT_FALSE(account().update_label->isHidden());
}

TEST_F(UpdateNoticeTest, CancelInTheQuestionStartsNothing) {
    publish("4.1.0", "4.0.0");
    check();
    // Has to exist before the click, because the question is asked and answered inside click().
    // The list can therefore be read right after it.
    MessageBoxes boxes(QMessageBox::Cancel);
    account().update_button->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Baixar atualização");
    const QString destination = QString::fromStdString((home_.path("home") / "Downloads" / "PelkDrive_4.1.0.msi").string());
    EXPECT_EQ(boxes.seen[0].text, "Baixar Pelk Drive 4.1.0 para:\n" + destination + "?");
    EXPECT_FALSE(window_->context().workers.running(WorkerKind::UPDATE));
    EXPECT_EQ(account().update_label->text(), "Atualização disponível: Pelk Drive 4.1.0");
    EXPECT_TRUE(account().update_button->isEnabled());
    // Gives a download started by mistake time to show itself. The folder must be missing too, so
    // asking the question may not create it.
    QTest::qWait(200);
    EXPECT_FALSE(std::filesystem::exists(home_.path("home/Downloads")));
}

TEST_F(UpdateNoticeTest, YesDownloadsVerifiesAndOpensTheInstaller) {
    publish("4.1.0", "4.0.0");
    check();
    MessageBoxes boxes(QMessageBox::Yes);
    account().update_button->click();
    // The click returns with the download under way. Its end cannot reach the window before the
    // event loop runs again in qWaitFor, so the intermediate text and the disabled button can be
    // checked here.
    EXPECT_EQ(account().update_label->text(), "Baixando Pelk Drive 4.1.0…");
    EXPECT_FALSE(account().update_button->isEnabled());
    // The recorded path marks the end: by then the file is complete, the label has its last text
    // and the button is enabled again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 20000));
    const auto destination = home_.path("home") / "Downloads" / "PelkDrive_4.1.0.msi";
    EXPECT_EQ(opened_[0], QString::fromStdString(destination.string()));
    EXPECT_EQ(pelk::testing::read_file(destination), "instalador de teste");
    EXPECT_EQ(account().update_label->text(), "Atualização validada: PelkDrive_4.1.0.msi");
    EXPECT_TRUE(account().update_button->isEnabled());
}

TEST_F(UpdateNoticeTest, DownloadWithoutAnUpdateOrWithABadInstallerTellsTheUser) {
    MessageBoxes boxes(QMessageBox::Yes);
    // No check has run yet, so there is no update to download and the user gets a message instead
    // of the question.
    window_->_download_current_update();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Atualização");
    EXPECT_EQ(boxes.seen[0].text, "Nenhuma atualização disponível.");

    publish("4.1.0", "4.0.0");
    check();
    // Changed after the signed manifest was accepted, so the check itself succeeds. The text has
    // the length of a SHA-256 in hex but does not match the served installer, which makes the
    // download fail at the comparison.
    controller().current_update->sha256 = std::string(64, '0');
    window_->_download_current_update();
    // The same list holds the boxes of both parts: index 0 is the message without an update, 1 the
    // download question and 2 the error.
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen.size() == 3; }, 20000));
    EXPECT_EQ(boxes.seen[2].title, "Atualização");
    EXPECT_EQ(boxes.seen[2].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen[2].text, "SHA-256 da atualização não corresponde ao manifesto.");
    EXPECT_EQ(account().update_label->text(), "Falha ao baixar atualização.");
    EXPECT_TRUE(account().update_button->isEnabled());
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace pelk::gui
