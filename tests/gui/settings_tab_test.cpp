/*
 * Drives the settings tab inside a real main window: each test fills in the form, clicks save and
 * compares what the user sees with what was stored. The fixture saves a starting configuration
 * first, because a window reads it when constructed. A save touches four places that have to
 * agree: the message box, the file, the live configuration and the path line on the dashboard. The
 * click returns only after its modal box is closed, so a MessageBoxes object must exist before it
 * and results can be checked straight after.
 */
#include "gui/settings_tab.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "gui/dashboard_tab.h"
#include "gui/settings_form.h"
#include "gui/sync_card.h"
#include "gui/app_context.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "support/test_home.h"
#include "system/autostart.h"

namespace pelk::gui {
namespace {

namespace fs = std::filesystem;
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

class SettingsTabTest : public ::testing::Test {
protected:
    // A fixture member outlives the windows declared in the test bodies, so the home is still
    // there while they are destroyed.
    pelk::testing::TestHome home;

    // A valid starting point: a credentials file that exists.
    void SetUp() override {
        pelk::testing::write_file(home.path("client.json"), "{}");
        AppConfig config;
        config.credentials_path = home.path("client.json").string();
        ConfigStore().save(config);
    }

    static SettingsForm& form(RecordingWindow& w) { return *w.settings_tab->form; }
    // The line belongs to the dashboard, so reading it shows that a save reaches beyond the
    // settings tab.
    static QString path_line(RecordingWindow& w) { return w.dashboard_tab->sync_card->path_label->text(); }
};

TEST_F(SettingsTabTest, SavingStoresTheFormShowsThePathLineAndConfirms) {
    RecordingWindow window;
    MessageBoxes boxes;
    form(window).local_edit->setText(QString::fromStdString(home.path("Drive").string()));
    form(window).remote_name_edit->setText("  ");
    form(window).interval_spin->setValue(90);
    form(window).save_button->click();

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Pelk Drive");
    EXPECT_EQ(boxes.seen[0].text, "Configurações salvas.");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
    const AppConfig saved = ConfigStore().load();
    EXPECT_EQ(saved.remote_folder_name, "PelkDrive");
    EXPECT_EQ(saved.sync_interval_seconds, 90);
    // File and live configuration must match in every key, including the blank name that became
    // "PelkDrive".
    EXPECT_EQ(saved, *window.context().config);
    EXPECT_EQ(path_line(window), QString::fromStdString(home.path("Drive").string()) + "  ↔  Meu Drive/PelkDrive");
}

// The cases fix an order of precedence: the Drive root wins over a folder id, and an id wins over
// the plain name. The last row has the id "0AbC" as well, yet the line reads "Meu Drive (raiz)".
TEST_F(SettingsTabTest, PathLineNamesTheDriveTarget) {
    struct Case {
        const char* local;
        bool drive_root;
        const char* folder_id;
        const char* name;
        QString expected;
    };
    const Case cases[] = {
        {"", false, "", "PelkDrive", "Pasta local não configurada  ↔  Meu Drive/PelkDrive"},
        {"/srv/pasta", false, "", "Fotos", "/srv/pasta  ↔  Meu Drive/Fotos"},
        {"/srv/pasta", false, "0AbC", "Fotos", "/srv/pasta  ↔  Pasta remota: Fotos"},
        {"/srv/pasta", true, "0AbC", "Fotos", "/srv/pasta  ↔  Meu Drive (raiz)"},
    };
    // One window serves all the rows, so each row sets all four fields; a value left out would
    // carry over from the row before.
    RecordingWindow window;
    MessageBoxes boxes;
    for (const Case& c : cases) {
        form(window).local_edit->setText(c.local);
        // A click toggles the box, so it is made only when the state differs from the one wanted.
        if (form(window).drive_root_check->isChecked() != c.drive_root) form(window).drive_root_check->click();
        form(window).remote_id_edit->setText(c.folder_id);
        form(window).remote_name_edit->setText(c.name);
        form(window).save_button->click();
        EXPECT_EQ(path_line(window), c.expected) << c.local << " " << c.folder_id;
    }
}

TEST_F(SettingsTabTest, ARefusedSaveShowsTheMessageAndKeepsThePreviousValues) {
    pelk::testing::write_file(home.path("a-file"), "x");
    RecordingWindow window;
    // A copy, not a reference: it has to keep the old values while the save works on the live
    // configuration.
    const AppConfig before = *window.context().config;
    const QString line_before = path_line(window);
    MessageBoxes boxes;
    form(window).local_edit->setText(QString::fromStdString(home.path("a-file").string()));
    // A valid value, edited together with the bad folder, to show that a refused save drops the
    // good changes too.
    form(window).interval_spin->setValue(77);
    form(window).save_button->click();

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Configuração inválida");
    EXPECT_EQ(boxes.seen[0].text, "A pasta local configurada não é um diretório.");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(*window.context().config, before);       // live configuration restored
    EXPECT_EQ(ConfigStore().load(), before);  // file untouched
    EXPECT_EQ(path_line(window), line_before);
}

TEST_F(SettingsTabTest, StartWithTheSystemIsRegisteredAndRemovedOnSave) {
    RecordingWindow window;
    MessageBoxes boxes;
    const fs::path entry = autostart_entry_path();
    form(window).autostart_check->setChecked(true);
    form(window).save_button->click();
    ASSERT_TRUE(fs::exists(entry));
    // The entry has to start the program with this option, not merely exist.
    EXPECT_NE(pelk::testing::read_file(entry).find("--minimized"), std::string::npos);
    form(window).autostart_check->setChecked(false);
    form(window).save_button->click();
    EXPECT_FALSE(fs::exists(entry));
    // One confirmation for each of the two saves, and no error among them.
    EXPECT_EQ(boxes.seen.size(), 2u);
}

TEST_F(SettingsTabTest, FailedStartWithTheSystemIsShownAfterTheFileWasSaved) {
    // The autostart folder's place is taken by a file.
    pelk::testing::write_file(home.path("home/.config/autostart"), "x");
    RecordingWindow window;
    MessageBoxes boxes;
    form(window).autostart_check->setChecked(true);
    form(window).save_button->click();
    // The error takes the place of the confirmation, so a single box appears.
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Configuração inválida");
    EXPECT_FALSE(boxes.saw("Pelk Drive"));
    // Unlike a refused folder, this failure comes after the write, so the choice stays in both the
    // file and the live configuration.
    EXPECT_TRUE(ConfigStore().load().start_with_system);
    EXPECT_TRUE(window.context().config->start_with_system);
}

TEST_F(SettingsTabTest, FormShowsTheLoadedConfiguration) {
    // Starts from the fixture's stored configuration, so the credentials path is kept.
    AppConfig config = ConfigStore().load();
    config.sync_to_drive_root = true;
    config.local_root = home.path("Drive").string();
    ConfigStore().save(config);
    RecordingWindow window;
    EXPECT_EQ(form(window).local_edit->text(), QString::fromStdString(config.local_root));
    EXPECT_TRUE(form(window).drive_root_check->isChecked());
    // Nothing was clicked, so the disabled field comes from loading alone.
    EXPECT_FALSE(form(window).remote_name_edit->isEnabled());
    EXPECT_TRUE(path_line(window).endsWith("Meu Drive (raiz)"));
}

}  // namespace
}  // namespace pelk::gui
