/*
 * Checks the settings form on its own, without a window or a configuration store. A configuration
 * goes in through load, the widgets are edited as a user would, and store_into writes the result
 * over a configuration the caller supplies. Fields that depend on the Drive root choice have to
 * follow it both when it is clicked and when it is loaded. Saving is only requested by a signal.
 */
#include "gui/settings_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/test_home.h"

using pelk::gui::SettingsForm;

namespace {
const QString ROOT_TIP = QStringLiteral("Ignorado porque a raiz do Meu Drive está selecionada.");
}

// The server address is shown but read-only, so it is the one value here that must not travel back
// out of the form.
TEST(SettingsForm, LoadThenStoreKeepsEveryEditedKey) {
    pelk::testing::TestHome home;
    pelk::AppConfig config;
    config.local_root = "/home/ana/Drive";
    config.credentials_path = "/home/ana/client.json";
    config.remote_folder_name = "Trabalho";
    config.remote_folder_id = "abc123";
    config.sync_interval_seconds = 120;
    config.start_with_system = true;
    config.minimize_to_tray = false;
    config.propagate_deletes = true;
    config.sync_enabled = false;
    config.server_url = "https://updates.example";
    SettingsForm form;
    form.load(config);
    EXPECT_EQ(form.server_url_edit->text(), "https://updates.example");
    EXPECT_TRUE(form.server_url_edit->isReadOnly());

    pelk::AppConfig out;
    out.server_url = "kept";
    form.store_into(out);
    pelk::AppConfig expected = config;
    expected.server_url = "kept";
    // Comparing whole configurations also catches a key that was changed though the test never set
    // it.
    EXPECT_EQ(out, expected);
}

// Whitespace is cut at both ends, tabs included. A name of three spaces is thus empty and becomes
// "PelkDrive", while "  id9 " becomes "id9".
TEST(SettingsForm, StoreTrimsTextsAndDefaultsAnEmptyFolderName) {
    pelk::testing::TestHome home;
    SettingsForm form;
    form.load(pelk::AppConfig{});
    form.local_edit->setText("  /tmp/pasta  ");
    form.credentials_edit->setText(" /tmp/c.json\t");
    form.remote_name_edit->setText("   ");
    form.remote_id_edit->setText("  id9 ");
    pelk::AppConfig out;
    form.store_into(out);
    EXPECT_EQ(out.local_root, "/tmp/pasta");
    EXPECT_EQ(out.credentials_path, "/tmp/c.json");
    EXPECT_EQ(out.remote_folder_name, "PelkDrive");
    EXPECT_EQ(out.remote_folder_id, "id9");
}

TEST(SettingsForm, DriveRootCheckDisablesTargetFieldsAndShowsWarning) {
    pelk::testing::TestHome home;
    SettingsForm form;
    form.load(pelk::AppConfig{});
    // isVisible() is true only when the parents are shown too, so the check of the warning below
    // needs a shown form.
    form.show();
    EXPECT_TRUE(form.remote_name_edit->isEnabled());
    EXPECT_TRUE(form.drive_root_warning->isHidden());

    form.drive_root_check->click();
    for (QLineEdit* edit : {form.remote_name_edit, form.remote_id_edit}) {
        EXPECT_FALSE(edit->isEnabled());
        EXPECT_EQ(edit->toolTip(), ROOT_TIP);
    }
    EXPECT_TRUE(form.drive_root_warning->isVisible());
    EXPECT_EQ(form.drive_root_warning->styleSheet(), "color: #e3b341; font-weight: 600;");

    // The second click must undo everything, including the tooltip, which would otherwise explain
    // a restriction that no longer applies.
    form.drive_root_check->click();
    for (QLineEdit* edit : {form.remote_name_edit, form.remote_id_edit}) {
        EXPECT_TRUE(edit->isEnabled());
        EXPECT_TRUE(edit->toolTip().isEmpty());
    }
    EXPECT_TRUE(form.drive_root_warning->isHidden());
}

TEST(SettingsForm, LoadingARootTargetAppliesTheFieldsEvenWithoutAToggle) {
    pelk::testing::TestHome home;
    SettingsForm form;
    pelk::AppConfig config;
    config.sync_to_drive_root = true;
    // With its signals blocked the check box cannot announce the change, so load itself has to
    // update the dependent fields.
    form.drive_root_check->blockSignals(true);  // no toggled signal may be relied on
    form.load(config);
    EXPECT_FALSE(form.remote_id_edit->isEnabled());
    // The form is not shown here, so isVisible() would be false in any case; isHidden() tells the
    // warning's own state.
    EXPECT_FALSE(form.drive_root_warning->isHidden());
}

// The spin box clamps values instead of rejecting them: 1 becomes 5 and 100000 becomes 3600.
TEST(SettingsForm, IntervalStaysWithinItsRange) {
    SettingsForm form;
    form.interval_spin->setValue(1);
    EXPECT_EQ(form.interval_spin->value(), 5);
    form.interval_spin->setValue(100000);
    EXPECT_EQ(form.interval_spin->value(), 3600);
    EXPECT_EQ(form.interval_spin->suffix(), " segundos");
}

TEST(SettingsForm, SaveButtonAsksForASave) {
    SettingsForm form;
    QSignalSpy spy(&form, &SettingsForm::save_requested);
    form.save_button->click();
    // Exactly one, since a doubled connection would make one click save twice.
    EXPECT_EQ(spy.count(), 1);
}
