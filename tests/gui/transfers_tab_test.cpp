// The "Transferências", "Compartilhados" and "Atividade" pages against the
// in-process Drive emulator: the queue's table and controls, uploads queued
// from the cloud page, a run that cannot sign in, a folder upload cut off by
// quitting that resumes after the next start, the shared list and its
// download, and the activity history. Drive's state is checked in the
// emulator and the jobs in the database, not only in the widgets.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "auth/google_authenticator.h"
#include "core/config.h"
#include "core/paths.h"
#include "database.h"
#include "gui/activity_tab.h"
#include "gui/app_context.h"
#include "gui/cloud_tab.h"
#include "gui/shared_tab.h"
#include "gui/transfers_tab.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

using pelk::testing::EmulatorFixture;
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;
using nlohmann::json;

// An upper limit, not a pause: qWaitFor returns as soon as its condition holds, so only a failing
// test takes this long.
constexpr int WAIT_MS = 60000;

// Creates the parent folders first, so a test can name a nested path such as Pasta/sub/b.txt in
// one call.
void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    pelk::testing::write_file(path, content);
}

// Gives each test its own home, emulator and main window. The declaration order matters: members
// are destroyed in reverse, so the window goes before the emulator and the home folder it works
// with. `tab` points into the window, so it is valid only between open() and the window's reset.
class TabsTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;
    EmulatorFixture drive;
    std::unique_ptr<RecordingWindow> window;
    TransfersTab* tab = nullptr;

    // A sign-in saved for the emulator and a configuration whose local root
    // is `Drive` in the test's home.
    void save_sign_in(const std::string& client_file = "client.json") {
        // The real client file is written whatever `client_file` says; that argument changes only
        // the path stored in the configuration.
        drive.write_client_file(home.path("client.json"));
        AppConfig config;
        config.credentials_path = home.path(client_file).string();
        config.local_root = home.path("Drive").string();
        ConfigStore().save(config);
        // The token is saved through a copy of the configuration that names the real client file,
        // so the sign-in exists even when the stored path leads elsewhere. Its expiry, one hour
        // ahead, outlasts the test.
        AppConfig usable = config;
        usable.credentials_path = home.path("client.json").string();
        build_authenticator(usable)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
    }
    // Call it after the files, sign-in and database rows that the start must find. To start a
    // second time, reset `window` first: the assignment alone would build the new window before
    // destroying the old one.
    void open() {
        window = std::make_unique<RecordingWindow>();
        tab = window->transfers_tab;
    }
    // The window's own database, so it needs open() first. Tests that need rows before the start
    // open a separate Database on the same file.
    Database& db() { return *window->context().database; }
    QString status() const { return tab->transfer_status_label->text(); }
    // A cell without an item reads as an empty string. That covers row -1 from row_of too, so a
    // missing job fails a text comparison instead of crashing the test.
    QString cell(int row, int column) const {
        const QTableWidgetItem* item = tab->transfer_table->item(row, column);
        return item ? item->text() : QString();
    }
    // The row of the job, or -1.
    int row_of(std::int64_t id) const {
        // Looks for the id in column 0 on each call, because new jobs come in at the top and move
        // the others down.
        for (int r = 0; r < tab->transfer_table->rowCount(); ++r) {
            if (cell(r, 0) == QString::number(id)) return r;
        }
        return -1;
    }
    // Makes the job's row current, which is what the pause, resume and cancel buttons act on. The
    // table must already show the job, so refresh it after enqueuing directly in the database.
    void select(std::int64_t id) { tab->transfer_table->setCurrentCell(row_of(id), 0); }
    bool queue_running() const { return window->context().workers.running(WorkerKind::TRANSFER); }
    bool wait_queue_idle() {
        // Waits for both signs of the end, the worker no longer running and its thread pointer
        // cleared, and handles events meanwhile so that the run's signals arrive. If no run has
        // begun it returns true at once, so a test that depends on a run must first see it start.
        return QTest::qWaitFor([&] { return !queue_running() && window->context().workers.transfer_thread.isNull(); },
                               WAIT_MS);
    }
    // Reads the state from the database, not the table, so it is right even when the table has not
    // been refreshed. The job must exist: the optional is dereferenced unchecked.
    std::string job_status(std::int64_t id) { return db().get_transfer(id)->status; }

    // Builds the job without touching the disk, so it also serves for sources that do not exist.
    // The job is only returned; the caller enqueues it.
    static TransferJob upload_job(const std::filesystem::path& source, const std::string& status = "pending") {
        TransferJob job;
        job.direction = "upload";
        job.source = source.string();
        job.destination = "root";
        job.display_name = source.filename().string();
        job.status = status;
        return job;
    }
    // Every upload request waits `ms` before its answer.
    void slow_uploads(int ms) {
        drive_emulator::FaultRule rule;
        rule.path = "^/upload/";
        rule.delay_ms = ms;
        // With -1 the rule does not wear out after some number of requests; it stays until
        // clear_faults().
        rule.times = -1;
        drive->add_fault(rule);
    }
    // Items named `name` anywhere on Drive, trashed ones left out.
    int drive_count(const std::string& name) {
        // Counts by name over everything in the emulator, whatever the parent folder. A file
        // uploaded twice therefore gives 2, which is how the tests catch duplicates.
        int count = 0;
        for (const json& item : drive->dump()) {
            if (item.value("name", "") == name && !item.value("trashed", false)) ++count;
        }
        return count;
    }
};

// ---- the table ------------------------------------------------------------------------

TEST_F(TabsTest, TheTableShowsEachJobsLabelsProgressAndDetails) {
    struct Case {
        const char* status;
        std::int64_t transferred, total;
        const char* error;
        const char* direction;
        const char* state_label;
        const char* progress;
        const char* details;
    };
    // The details column shows the job's error, or its destination when there is no error. The
    // cancelled row fixes the rounding: 2047 of 2048 bytes is 99.95%, cut down to 99% and not
    // raised to 100%, while the same 2047 bytes are 1.999 KB and do round up to 2.0 KB.
    const Case cases[] = {
        // A completed job is 100% whatever its byte counts say.
        {"completed", 5, 10, "", "upload", "Concluída", "100% (5.0 B / 10.0 B)", "pasta-id"},
        // Nothing known of its size: 0%.
        {"pending", 0, 0, "", "download", "Aguardando", "0% (0.0 B / 0.0 B)", "pasta-id"},
        {"paused", 1536, 3072, "Transferência pausada.", "upload", "Pausada", "50% (1.5 KB / 3.0 KB)",
         "Transferência pausada."},
        {"failed", 0, 2048, "Origem não encontrada: /x", "upload", "Falhou", "0% (0.0 B / 2.0 KB)",
         "Origem não encontrada: /x"},
        {"cancelled", 2047, 2048, "", "upload", "Cancelada", "99% (2.0 KB / 2.0 KB)", "pasta-id"},
        // Left running by the previous process: back in the queue, marked.
        {"running", 10, 20, "", "download", "Aguardando", "50% (10.0 B / 20.0 B)",
         "Transferência interrompida; pronta para continuar."},
    };
    std::vector<std::int64_t> ids;
    {
        // The rows are written and this connection closed before the window opens, so the job
        // marked running is already there at the start and is taken for one that was cut off.
        Database seeded(database_file());
        for (const Case& c : cases) {
            TransferJob job;
            job.direction = c.direction;
            job.source = "x";
            job.destination = "pasta-id";
            job.display_name = std::string("job-") + c.status;
            job.status = c.status;
            job.transferred_bytes = c.transferred;
            job.total_bytes = c.total;
            job.error = c.error;
            ids.push_back(seeded.enqueue_transfer(job));
        }
    }
    open();  // no sign-in: no run starts
    ASSERT_EQ(tab->transfer_table->rowCount(), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.status);
        // The table lists the jobs in the opposite order to `cases`, so each row is found by the
        // id that enqueuing returned.
        const int row = row_of(ids[i]);
        ASSERT_GE(row, 0);
        EXPECT_EQ(cell(row, 1), std::string(c.direction) == "upload" ? "Upload" : "Download");
        EXPECT_EQ(cell(row, 2), QString::fromStdString(std::string("job-") + c.status));
        EXPECT_EQ(cell(row, 3), QString::fromUtf8(c.state_label));
        EXPECT_EQ(cell(row, 4), QString::fromUtf8(c.progress));
        EXPECT_EQ(cell(row, 5), "0");
        EXPECT_EQ(cell(row, 6), QString::fromUtf8(c.details));
    }
    EXPECT_EQ(row_of(ids.back()), 0);  // newest first
    EXPECT_EQ(status(), "Uploads e downloads manuais continuam na fila mesmo após fechar o aplicativo.");
}

TEST_F(TabsTest, ButtonsWithoutASelectionOrWorkToDoSayWhyAndStartNothing) {
    open();
    QTest::mouseClick(tab->process_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Nenhuma transferência pendente.");
    EXPECT_FALSE(queue_running());
    // Checked besides the running flag, so that a thread created and left idle would be noticed
    // too.
    EXPECT_TRUE(window->context().workers.transfer_thread.isNull());

    // Recording starts only here because the process button answers on the status line, while the
    // three buttons below answer with a message box each.
    MessageBoxes boxes;
    for (QPushButton* button : {tab->pause_button, tab->resume_button, tab->cancel_button}) {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_EQ(boxes.seen.size(), 3u);
    for (const auto& seen : boxes.seen) {
        EXPECT_EQ(seen.title, "Transferências");
        EXPECT_EQ(seen.text, "Selecione uma transferência.");
    }
}

TEST_F(TabsTest, PauseResumeCancelAndClearChangeOnlyTheJobsTheyMayChange) {
    open();  // no sign-in and nothing pending for resume to run
    const std::int64_t done1 = db().enqueue_transfer(upload_job(home.path("a"), "completed"));
    const std::int64_t done2 = db().enqueue_transfer(upload_job(home.path("b"), "completed"));
    const std::int64_t cancelled = db().enqueue_transfer(upload_job(home.path("c"), "cancelled"));
    const std::int64_t failed = db().enqueue_transfer(upload_job(home.path("d"), "failed"));
    // The jobs went straight into the database, so the table must be reloaded before select() can
    // find their rows.
    tab->_refresh_transfers();

    struct Step {
        std::int64_t id;
        QPushButton* button;
        const char* expected;
    };
    // Each step presses a button that must not change a job in that state, and expects the state
    // the job already had.
    const Step steps[] = {
        {done1, tab->cancel_button, "completed"},  // a completed job cannot be cancelled
        {done1, tab->pause_button, "completed"},
        {done1, tab->resume_button, "completed"},
        {cancelled, tab->resume_button, "cancelled"},
        {failed, tab->pause_button, "failed"},
    };
    for (const Step& step : steps) {
        select(step.id);
        QTest::mouseClick(step.button, Qt::LeftButton);
        EXPECT_EQ(job_status(step.id), step.expected) << step.button->text().toStdString();
    }

    // Clearing takes the two completed jobs and the cancelled one, hence 3, and leaves the failed
    // one. The last check looks in the database, to show that the rows were deleted and not just
    // hidden from the table.
    QTest::mouseClick(tab->clear_button, Qt::LeftButton);
    EXPECT_EQ(status(), "3 transferência(ões) removida(s) do histórico.");
    ASSERT_EQ(tab->transfer_table->rowCount(), 1);
    EXPECT_EQ(cell(0, 0), QString::number(failed));
    EXPECT_FALSE(db().get_transfer(done2));
}

// ---- runs against Drive ---------------------------------------------------------------

TEST_F(TabsTest, FilesAndAFolderQueuedFromTheCloudPageAreUploadedOnceEach) {
    write(home.path("up/um.txt"), "1");
    write(home.path("up/dois.txt"), "22");
    write(home.path("up/tres.txt"), "333");
    write(home.path("Pasta/a.txt"), "aaaa");
    write(home.path("Pasta/sub/b.txt"), "bbbbbb");
    // The link points to a real file outside the folder, so following it would add 3 bytes to the
    // folder's total and put a link.txt on Drive.
    std::filesystem::create_symlink(home.path("up/tres.txt"), home.path("Pasta/link.txt"));
    save_sign_in();
    open();
    // Puts the first page in front, so that the index checked below shows that queuing switched to
    // the transfers page.
    window->tabs->setCurrentIndex(0);

    window->cloud_tab->_enqueue_dropped_paths(
        {QString::fromStdString(home.path("up/um.txt").string()), QString::fromStdString(home.path("up/dois.txt").string()),
         QString::fromStdString(home.path("up/tres.txt").string())},
        QStringLiteral("root"));
    EXPECT_EQ(status(), "3 upload(s) adicionado(s) à fila.");
    EXPECT_EQ(window->tabs->currentIndex(), TRANSFERS_TAB);
    // Nobody pressed the process button: queuing from the cloud page starts the run itself.
    EXPECT_TRUE(queue_running());
    ASSERT_EQ(tab->transfer_table->rowCount(), 3);

    // Queued while the run goes on: the running queue takes it too.
    window->cloud_tab->_enqueue_dropped_paths({QString::fromStdString(home.path("Pasta").string())},
                                              QStringLiteral("root"));
    EXPECT_EQ(status(), "A pasta Pasta foi adicionada à fila.");
    // list_transfers gives the newest job first, so front() is the folder just queued.
    const TransferJob folder = db().list_transfers().front();
    EXPECT_EQ(folder.display_name, "Pasta");
    EXPECT_EQ(folder.total_bytes, 10);  // a.txt and sub/b.txt; the link is not counted

    // All jobs must reach completed, so one that fails keeps this waiting until the time limit and
    // then prints the status line. The idle wait comes after it because the last job can be
    // completed before the run has ended and written its final status.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto jobs = db().list_transfers();
        return std::all_of(jobs.begin(), jobs.end(), [](const TransferJob& j) { return j.status == "completed"; });
    }, WAIT_MS)) << status().toStdString();
    ASSERT_TRUE(wait_queue_idle());
    EXPECT_EQ(status(), "Fila processada.");
    // Four rows: the three files and the folder, which stays a single job however many files it
    // holds.
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(cell(r, 4).startsWith("100% ")) << cell(r, 4).toStdString();
    for (const char* name : {"um.txt", "dois.txt", "tres.txt", "Pasta", "a.txt", "sub", "b.txt"}) {
        EXPECT_EQ(drive_count(name), 1) << name;
    }
    EXPECT_EQ(drive_count("link.txt"), 0);
    EXPECT_TRUE(window->notifications.empty());
    EXPECT_EQ(window->tray->toolTip(), "Pelk Drive");
}

TEST_F(TabsTest, APausedJobIsSkippedUntilResumedAndResumeRunsTheQueueEvenFromAnotherRow) {
    // The content is 300000 bytes, far larger than the two other files.
    write(home.path("lento.bin"), std::string(300000, 'x'));
    write(home.path("depois.txt"), "depois");
    write(home.path("outro.txt"), "outro");
    save_sign_in();
    open();
    // Slow uploads, so that the run is still on the first job when the
    // second is paused.
    slow_uploads(700);
    const std::int64_t slow = db().enqueue_transfer(upload_job(home.path("lento.bin")));
    const std::int64_t later = db().enqueue_transfer(upload_job(home.path("depois.txt")));
    // Enqueuing in the database starts nothing by itself, so the run is started by hand once both
    // jobs are in.
    tab->_process_transfer_queue();
    ASSERT_TRUE(queue_running());
    tab->_refresh_transfers();
    select(later);
    QTest::mouseClick(tab->pause_button, Qt::LeftButton);
    EXPECT_EQ(cell(row_of(later), 3), "Pausada");
    ASSERT_TRUE(wait_queue_idle());
    // Lifts the delay so that the runs below go at normal speed.
    drive->clear_faults();
    EXPECT_EQ(job_status(slow), "completed");
    EXPECT_EQ(job_status(later), "paused");
    EXPECT_EQ(drive_count("depois.txt"), 0);

    // "Continuar" on a completed job changes nothing but still runs what is pending.
    const std::int64_t other = db().enqueue_transfer(upload_job(home.path("outro.txt")));
    tab->_refresh_transfers();
    select(slow);
    QTest::mouseClick(tab->resume_button, Qt::LeftButton);
    // Read before the queue is waited for: resuming must not put a completed job back in line.
    EXPECT_EQ(job_status(slow), "completed");
    ASSERT_TRUE(wait_queue_idle());
    EXPECT_EQ(job_status(other), "completed");
    // Resume started a run but did not release the paused job, because another row was selected.
    EXPECT_EQ(job_status(later), "paused");

    select(later);
    QTest::mouseClick(tab->resume_button, Qt::LeftButton);
    EXPECT_TRUE(queue_running());
    ASSERT_TRUE(wait_queue_idle());
    EXPECT_EQ(job_status(later), "completed");
    EXPECT_EQ(drive_count("depois.txt"), 1);
    // Three runs have passed since the slow file was queued, and it must still be on Drive only
    // once.
    EXPECT_EQ(drive_count("lento.bin"), 1);
}

TEST_F(TabsTest, FailedJobsAreCountedInOneTrayNoticeAndTheRunGoesOn) {
    write(home.path("existe.txt"), "sim");
    save_sign_in();
    open();
    // The existing file is queued between two missing ones, so a failure comes before it whichever
    // end the run starts from, and its upload proves that the run went on.
    db().enqueue_transfer(upload_job(home.path("sumiu-1.txt")));
    db().enqueue_transfer(upload_job(home.path("existe.txt")));
    db().enqueue_transfer(upload_job(home.path("sumiu-2.txt")));
    tab->_process_transfer_queue();
    ASSERT_TRUE(wait_queue_idle());
    // Failed jobs do not change the final status line; they are reported in the tray notice, one
    // notice for both.
    EXPECT_EQ(status(), "Fila processada.");
    EXPECT_EQ(drive_count("existe.txt"), 1);
    ASSERT_EQ(window->notifications.size(), 1u);
    EXPECT_EQ(window->notifications[0].first, "Transferências");
    EXPECT_EQ(window->notifications[0].second, "2 transferência(s) falharam. Veja a aba Transferências.");
    EXPECT_EQ(window->tray->toolTip(), "Pelk Drive");
}

TEST_F(TabsTest, ARunThatCannotSignInShowsTheFailureAndLeavesTheJobsAsTheyWere) {
    write(home.path("a.txt"), "a");
    // A saved sign-in that cannot be used, and no client file to sign in anew.
    AppConfig config;
    config.credentials_path = home.path("missing-client.json").string();
    ConfigStore().save(config);
    pelk::testing::write_file(token_file(), "{}");
    open();
    const std::int64_t id = db().enqueue_transfer(upload_job(home.path("a.txt")));
    tab->_refresh_transfers();
    // Must exist before the run starts, because the failure arrives as a message box while events
    // are being handled.
    MessageBoxes boxes;
    tab->_process_transfer_queue();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, WAIT_MS)) << status().toStdString();
    ASSERT_TRUE(wait_queue_idle());
    // Counted again after the run has ended, so that a second box for the same failure would be
    // caught.
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Transferências");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(boxes.seen[0].text.isEmpty());
    // The wording of the sign-in error is not fixed here; the test only asks that it is not empty
    // and that the box and the status line agree.
    EXPECT_EQ(status(), "Falha na fila: " + boxes.seen[0].text);
    // The failure belongs to the run and not to the job, so the job stays pending and a later run
    // can take it.
    EXPECT_EQ(job_status(id), "pending");
    EXPECT_EQ(cell(row_of(id), 3), "Aguardando");
    EXPECT_EQ(cell(row_of(id), 5), "0");
}

TEST_F(TabsTest, AFolderUploadCutOffByQuittingResumesByItselfAfterTheNextStart) {
    // The sizes run from 2000 to 2005 bytes, so no two photos have the same length.
    for (int i = 0; i < 6; ++i) write(home.path("Album/foto-" + std::to_string(i) + ".jpg"), std::string(2000 + i, 'f'));
    save_sign_in();
    open();
    // The delay on each upload request leaves time to close the window while some of the six
    // photos are still to be sent.
    slow_uploads(400);
    window->cloud_tab->_enqueue_dropped_paths({QString::fromStdString(home.path("Album").string())},
                                              QStringLiteral("root"));
    // The id is kept because it is the only handle on the job that outlives this window; the rows
    // and `tab` do not.
    const std::int64_t id = db().list_transfers().front().id.value();
    // Closing waits for the second photo, so the interrupted job has finished pieces behind it and
    // missing ones ahead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drive_count("foto-1.jpg") == 1; }, WAIT_MS));
    // Closing the window stops the run at its next piece, as quitting does
    // (quitting itself would end the test's event loops for good).
    window.reset();
    EXPECT_LT(drive_count("foto-5.jpg"), 1);  // cut off before the end
    drive->clear_faults();

    open();
    // The clock starts after open() has returned, so the time measured below can only be shorter
    // than the time since the window was built. The lower limit shows that the start leaves a
    // pause before the queue resumes.
    const auto started = std::chrono::steady_clock::now();
    // No events have been handled since open(), so the table still shows the state found at the
    // start, before the run begins.
    EXPECT_EQ(cell(row_of(id), 3), "Aguardando");
    EXPECT_EQ(cell(row_of(id), 6), "Transferência interrompida; pronta para continuar.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue_running(); }, WAIT_MS));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1700));
    ASSERT_TRUE(wait_queue_idle());
    EXPECT_EQ(job_status(id), "completed");
    EXPECT_EQ(cell(row_of(id), 3), "Concluída");
    // One folder and one copy of each photo: the second run must go on in the folder made by the
    // first and not send again what had already arrived.
    EXPECT_EQ(drive_count("Album"), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(drive_count("foto-" + std::to_string(i) + ".jpg"), 1) << i;
}

// ---- activity -------------------------------------------------------------------------

TEST_F(TabsTest, TheActivityTableShowsTheNewest300AndFollowsNewEntries) {
    {
        Database seeded(database_file());
        // Entries 0 to 304 are written and the newest 300 are shown, so row r holds number 304 -
        // r: row 0 is 304, row 299 is 5, and 0 to 4 are left out.
        for (int i = 0; i < 305; ++i) seeded.add_activity(ActivityKind::INFO, "arquivo-" + std::to_string(i), "m");
    }
    open();
    QTableWidget* table = window->activity_tab->activity_table;
    ASSERT_EQ(table->rowCount(), 300);
    EXPECT_EQ(table->item(0, 1)->text(), "info");
    EXPECT_EQ(table->item(0, 2)->text(), "arquivo-304");
    EXPECT_EQ(table->item(299, 2)->text(), "arquivo-5");
    EXPECT_EQ(table->item(0, 3)->text(), "m");
    EXPECT_EQ(table->item(0, 0)->text().size(), 19);  // YYYY-MM-DD HH:MM:SS

    db().add_activity(ActivityKind::DELETE, "novo.txt", "Excluído");
    // Writing to the database does not update the table; this call makes it reload. The count
    // stays at 300, so the new entry pushes the oldest row out.
    window->context().activity_was_added();
    EXPECT_EQ(table->rowCount(), 300);
    EXPECT_EQ(table->item(0, 2)->text(), "novo.txt");
}

TEST_F(TabsTest, ExploringAnEntryOpensItsItemOrTheNearestFolderThatStillExists) {
    const auto root = home.path("Drive");
    write(root / "docs/ainda.txt", "sim");
    struct Case {
        const char* path;
        std::filesystem::path opened;  // empty: nothing opens
    };
    // When the item is gone, the deepest folder on its path that still exists opens instead: for
    // docs/sumiu/apagado.txt neither the file nor docs/sumiu is there, so docs opens. Text that
    // matches nothing falls back to the root, and blank text opens nothing.
    const Case cases[] = {
        {"docs/ainda.txt", root / "docs/ainda.txt"},
        {"docs/sumiu/apagado.txt", root / "docs"},  // deleted since
        {"Relatório → Relatório final", root},      // a rename's text
        {"  ", {}},
        // A Drive name cannot lead out of the sync root.
        {"../../etc/passwd", root},
        {"docs/../../fora", root / "docs"},
    };
    {
        Database seeded(database_file());
        for (const Case& c : cases) seeded.add_activity(ActivityKind::INFO, c.path, "m");
    }
    AppConfig config;
    config.local_root = root.string();
    ConfigStore().save(config);
    open();
    ActivityTab* activity = window->activity_tab;
    std::vector<QString> opened;
    // Replaces the real opening, so no file manager starts and the test can see which path was
    // asked for.
    activity->open_local_path = [&](const QString& path) { opened.push_back(path); };
    const int count = static_cast<int>(std::size(cases));
    for (int i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        opened.clear();
        // With six cases, case 0 is in row 5 and case 5 in row 0.
        activity->activity_table->setCurrentCell(count - 1 - i, 0);  // newest first
        QTest::mouseClick(activity->explore_button, Qt::LeftButton);
        if (c.opened.empty()) {
            EXPECT_TRUE(opened.empty());
        } else {
            ASSERT_EQ(opened.size(), 1u);
            // Both sides are normalised, so that different spellings of one path, such as an extra
            // dot part, compare equal.
            EXPECT_EQ(std::filesystem::path(opened[0].toStdString()).lexically_normal(), c.opened.lexically_normal());
        }
    }

    // Without a local root nothing opens.
    window->context().config->local_root.clear();
    opened.clear();
    activity->activity_table->setCurrentCell(count - 1, 0);
    activity->_open_activity_item();
    EXPECT_TRUE(opened.empty());
}


// ---- shared with me -------------------------------------------------------------------

class SharedTabTest : public TabsTest {
protected:
    // Set by seed_shared() and empty until then; the tests use it to recognise the shared folder
    // in entries and jobs.
    std::string folder_id;

    // Bruno shares a folder, the file in it, and a file of his own with the account.
    void seed_shared() {
        drive->add_user({"Bruno Lima", "bruno@example.com", "", ""});
        drive_emulator::ItemOptions options;
        options.owner = "bruno@example.com";
        // The same options, and so the same owner and reader permission, serve the folder and both
        // files. Only the date changes before nota.txt, which makes it the newest.
        options.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
        options.modified_time = "2026-01-10T10:00:00.000Z";
        folder_id = drive->add_folder("Projeto", "", options);
        drive->add_file("plano.txt", "plano do projeto", folder_id, options);
        options.modified_time = "2026-02-01T09:30:00.000Z";
        drive->add_file("nota.txt", "nota", "", options);
        // Added without options, so it belongs to the account itself. It must not appear among the
        // shared items, which is why the tests expect 3 and not 4.
        drive->add_file("meu.txt", "meu");
    }
    SharedTab* shared() { return window->shared_tab; }
    QTreeWidgetItem* shared_row(const QString& name) {
        // Searches the top level only, where each shared item has its row, and gives nullptr when
        // the name is not there.
        for (int i = 0; i < shared()->shared_tree->topLevelItemCount(); ++i) {
            if (shared()->shared_tree->topLevelItem(i)->text(0) == name) return shared()->shared_tree->topLevelItem(i);
        }
        return nullptr;
    }
};

TEST_F(SharedTabTest, AfterConnectingTheCloudTreeAndTheSharedListBothFillWithoutABusyDialog) {
    seed_shared();
    save_sign_in();
    // Created before the window, so that a box put up while the window starts and connects is
    // recorded as well.
    MessageBoxes boxes;
    open();
    // The three rows are the folder, the file inside it and the loose file: the list is flat, so
    // plano.txt has a row of its own beside its folder's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shared()->shared_tree->topLevelItemCount() == 3; }, 15000))
        << window->cloud_tab->cloud_status_label->text().toStdString() << " | "
        << shared()->shared_status_label->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->cloud_tab->cloud_tree->topLevelItemCount() > 0; }, WAIT_MS));
    // Both lists are full by now, so an empty record means that neither listing was turned away
    // with a dialog while the other was running.
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(shared()->shared_status_label->text(), "3 item(ns) compartilhado(s) com você.");
    // Listed again: the cloud tab's line, which showed the listing's steps,
    // tells again what the cloud tab shows, not a step that is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->context().cloud._cloud_task_running(); }, WAIT_MS));
    // Started only once no cloud task is running, so that this second listing does not meet the
    // first.
    shared()->_refresh_shared();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->context().cloud._cloud_task_running(); }, WAIT_MS));
    EXPECT_TRUE(window->cloud_tab->cloud_status_label->text().startsWith("Meu Drive — "))
        << window->cloud_tab->cloud_status_label->text().toStdString();
    // Newest modification first; a folder is one row that cannot open.
    EXPECT_EQ(shared()->shared_tree->topLevelItem(0)->text(0), "nota.txt");
    QTreeWidgetItem* folder = shared_row("Projeto");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->text(2), "Pasta");
    EXPECT_EQ(folder->text(1), "");
    EXPECT_EQ(folder->childCount(), 0);
    EXPECT_EQ(folder->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    // _selected_shared_entry() works from the tree's current row, so the row is chosen first.
    shared()->shared_tree->setCurrentItem(folder);
    const auto entry = shared()->_selected_shared_entry();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->shared);
    EXPECT_TRUE(entry->is_folder);
    EXPECT_EQ(entry->file_id, folder_id);
}

TEST_F(SharedTabTest, ViewOpensTheLinkAndDownloadQueuesTheWholeSharedFolder) {
    seed_shared();
    save_sign_in();
    open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shared()->shared_tree->topLevelItemCount() == 3; }, WAIT_MS));
    // The rows can appear before the task that brought them has ended, and the view button needs a
    // cloud task of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->context().cloud._cloud_task_running(); }, WAIT_MS));

    std::vector<QUrl> opened;
    // Stands in for the browser: it records the address and returns true, as for a link that did
    // open.
    shared()->open_url = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    shared()->shared_tree->setCurrentItem(shared_row("nota.txt"));
    QTest::mouseClick(shared()->view_button, Qt::LeftButton);
    // The address is not ready when the click returns; it comes later, through the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, WAIT_MS));
    EXPECT_TRUE(opened[0].scheme().startsWith("http"));
    EXPECT_EQ(shared()->shared_status_label->text(), "Abrindo nota.txt…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->context().cloud._cloud_task_running(); }, WAIT_MS));

    const auto target = home.path("baixados");
    std::filesystem::create_directories(target);
    QString asked_start;
    // Answers in place of the folder dialog and notes where the dialog would have started, which
    // must be Downloads in the user's home.
    shared()->choose_directory = [&](const QString&, const QString& start) {
        asked_start = start;
        return QString::fromStdString(target.string());
    };
    shared()->shared_tree->setCurrentItem(shared_row("Projeto"));
    const std::size_t activities_before = db().list_activities().size();
    QTest::mouseClick(shared()->download_button, Qt::LeftButton);
    EXPECT_EQ(asked_start, QDir(QDir::homePath()).filePath("Downloads"));
    EXPECT_EQ(window->tabs->currentIndex(), TRANSFERS_TAB);
    const TransferJob job = db().list_transfers().front();
    EXPECT_EQ(job.direction, "download");
    // For a download the source is the Drive id and not a path; the same id is also stored as
    // remote_file_id.
    EXPECT_EQ(job.source, folder_id);
    EXPECT_EQ(job.remote_file_id, folder_id);
    EXPECT_EQ(job.display_name, "Projeto");
    EXPECT_EQ(db().list_activities().size(), activities_before);  // nothing written for queuing
    // The run was started by the download button itself; the test only waits for its job.
    ASSERT_TRUE(QTest::qWaitFor([&] { return job_status(*job.id) == "completed"; }, WAIT_MS)) << status().toStdString();
    // The folder keeps its own name under the chosen directory, so its file lands in
    // baixados/Projeto/plano.txt.
    EXPECT_TRUE(std::filesystem::is_regular_file(target / "Projeto" / "plano.txt"));
}

TEST_F(SharedTabTest, WithoutASavedSignInOrASelectionTheActionsSayWhatIsMissing) {
    open();
    MessageBoxes boxes;
    shared()->_view_selected_shared();
    shared()->_download_selected_shared();
    // Gathers what each box said, so that a wrong count prints the texts and not just a number.
    std::string seen_texts;
    for (const auto& seen : boxes.seen) seen_texts += (seen.title + ": " + seen.text + "\n").toStdString();
    ASSERT_EQ(boxes.seen.size(), 2u) << seen_texts;
    for (const auto& seen : boxes.seen) {
        EXPECT_EQ(seen.title, "Compartilhados");
        EXPECT_EQ(seen.text, "Selecione um item.");
    }

    // Without a sign-in the tree is empty anyway, so an old row is planted to show that refreshing
    // clears what no longer applies. The answer comes within the click, so nothing is waited for.
    shared()->shared_tree->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("velho")}));
    QTest::mouseClick(shared()->refresh_button, Qt::LeftButton);
    EXPECT_EQ(shared()->shared_tree->topLevelItemCount(), 0);
    EXPECT_EQ(shared()->shared_status_label->text(), "Conecte sua conta Google.");
}

}  // namespace
}  // namespace pelk::gui
