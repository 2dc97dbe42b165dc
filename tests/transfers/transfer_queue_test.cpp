// The transfer queue against the emulator: states of a job, pause and
// resume of files and folders, what a retry finds on Drive, and bad input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/md5.h"
#include "database.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "transfers/transfer_queue.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MIB = 1048576;

std::string bytes_of(std::size_t n, char seed) {
    std::string s(n, '\0');
    // The pattern repeats after 97 bytes, and 1 MiB is not a multiple of 97. A block sent to an
    // offset wrong by 1 MiB therefore changes the checksum, which a constant filler would hide.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 % 97));
    return s;
}

TEST(TreeOrder, ShallowerFirstThenFoldersThenNameWithoutCase) {
    testing::TestHome home;
    const fs::path top = home.path("t");
    testing::write_file(top / "b.txt", "");
    testing::write_file(top / "A.txt", "");
    testing::write_file(top / "Z" / "y.txt", "");
    testing::write_file(top / "a" / "x" / "deep.txt", "");
    testing::write_file(top / "a" / "c.txt", "");
    fs::create_symlink(top / "b.txt", top / "a" / "link.txt");
    std::vector<std::string> order;
    // Depth 1 gives the folders a and Z, then A.txt and b.txt; depth 2 gives the folder a/x, then
    // a/c.txt and Z/y.txt; deep.txt comes last. Shallower first means that a folder is created
    // before anything is put in it. The link is left out.
    for (const auto& e : TransferQueue::_tree_order(top)) order.push_back(e.relative);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "Z", "A.txt", "b.txt", "a/x", "a/c.txt", "Z/y.txt",
                                               "a/x/deep.txt"}));
}

// Members are built in the order they are declared: the client needs the emulator, the database
// needs the home, and the queue, which uses the client, the database and both callbacks, comes
// last. It is therefore also the first to be destroyed.
class TransferQueueTest : public ::testing::Test {
protected:
    TransferQueueTest()
        : client(testing::emulator_client(drive)),
          database(home.path("data/pelk_drive.db")),
          queue(database, *client, [this](const std::string& s) { statuses.push_back(s); },
                [this](const TransferJob& job) {
                    // on_progress is read at each report, so a test can set it for one attempt and
                    // clear it before the next.
                    if (on_progress) on_progress(job);
                }) {}

    std::string drive_content(const std::string& path) {
        auto id = drive->find_path(path);
        // A missing path or an item without content gives a marker text, so a comparison fails
        // with a readable message instead of reading an empty optional.
        return id ? drive->content(*id).value_or("<sem conteúdo>") : "<ausente>";
    }
    // How many non-trashed items of that name the emulator holds anywhere.
    int items_named(const std::string& name) {
        // Drive lets several items share a name in one folder, so looking up a path would not
        // reveal a second copy. The count does.
        int n = 0;
        for (const auto& item : drive->dump())
            if (item.value("name", "") == name && !item.value("trashed", false)) ++n;
        return n;
    }
    // The emulator logs a request after answering it: wait until the log stops growing.
    void settle() {
        std::size_t seen = 0;
        // Two equal sizes 50 ms apart end the wait. Call this before clear_requests when the old
        // requests matter, or a late entry would land in the cleared log and be counted for the
        // next attempt.
        do {
            seen = drive->requests().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (seen != drive->requests().size());
    }
    std::int64_t upload_bytes_sent() {
        // Counts the bodies of PUT requests under /upload/ since the log was last cleared, which
        // is how the pieces of a resumable upload are sent.
        settle();
        std::int64_t sent = 0;
        for (const auto& r : drive->requests())
            if (r.method == "PUT" && r.path.find("/upload/") == 0) sent += r.bytes_in;
        return sent;
    }

    testing::TestHome home;
    testing::EmulatorFixture drive;
    std::unique_ptr<GoogleDriveClient> client;
    Database database;
    std::vector<std::string> statuses;
    std::function<void(const TransferJob&)> on_progress;
    TransferQueue queue;
};

TEST_F(TransferQueueTest, EnqueueingAMissingPathFailsAndStoresNothing) {
    // The path is checked when the job is queued, before a row is written.
    EXPECT_THROW(queue.enqueue_upload(home.path("não existe"), "root"), PelkError);
    EXPECT_TRUE(database.list_transfers().empty());
}

TEST_F(TransferQueueTest, FolderUploadCreatesEmptyFoldersAndLeavesLinksOut) {
    const fs::path top = home.path("Fotos");
    testing::write_file(top / "a.jpg", "12345");
    fs::create_directories(top / "vazia");
    fs::create_symlink(top / "a.jpg", top / "atalho.jpg");
    // The link points back to the folder being uploaded, so following it would never end.
    fs::create_directory_symlink(top, top / "vazia" / "laço");
    const auto id = queue.enqueue_upload(top, "root");
    // The size is known at queueing time, and the link to a.jpg adds nothing: following it would
    // give 10.
    EXPECT_EQ(database.get_transfer(id)->total_bytes, 5);
    const auto done = queue.process_all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, "completed");
    EXPECT_EQ(done[0].transferred_bytes, 5);
    EXPECT_EQ(done[0].remote_file_id, *drive->find_path("Fotos"));
    EXPECT_TRUE(drive->find_path("Fotos/vazia"));
    EXPECT_FALSE(drive->find_path("Fotos/atalho.jpg"));
    EXPECT_FALSE(drive->find_path("Fotos/vazia/laço"));
    EXPECT_EQ(statuses.front(), "Processando Fotos…");
    const auto activity = database.list_activities(1).at(0);
    EXPECT_EQ(activity.kind, "upload");
    EXPECT_EQ(activity.message, "Transferência manual concluída.");
}

TEST_F(TransferQueueTest, FolderPausedAfterThreeOfFiveFilesResumesWithoutDuplicates) {
    const fs::path top = home.path("Projeto");
    const std::map<std::string, std::string> files = {
        {"a.txt", "aa"}, {"b.txt", "bbb"}, {"sub/c.txt", "cccc"}, {"sub/d.txt", "ddddd"}, {"sub/fundo/e.txt", "eeeeee"}};
    for (const auto& [rel, content] : files) testing::write_file(top / rel, content);
    const auto id = queue.enqueue_upload(top, "root");
    // a, b and c are sent first (shallower first): 2 + 3 + 4 bytes.
    on_progress = [&](const TransferJob& job) {
        // Pausing is a change in the database, which the running job has to notice by itself. At 9
        // bytes c.txt is complete, so the job stops between files and d.txt is never begun.
        if (job.transferred_bytes >= 9) database.pause_transfer(id);
    };
    auto first = queue.process_next();
    EXPECT_EQ(first->status, "paused");
    EXPECT_EQ(first->error, "Transferência pausada.");
    EXPECT_FALSE(drive->find_path("Projeto/sub/d.txt"));
    // A pause is not an outcome, so it leaves no entry in the activity list.
    EXPECT_TRUE(database.list_activities().empty());

    // Without this the second attempt would reach 9 bytes and pause again.
    on_progress = nullptr;
    database.resume_transfer(id);
    // The first attempt's POST requests must be in the log before it is cleared, or they would
    // spoil the counts at the end.
    settle();
    drive->clear_requests();
    auto second = queue.process_next();
    settle();
    EXPECT_EQ(second->status, "completed");
    EXPECT_EQ(second->attempts, 2);
    // 2 + 3 + 4 + 5 + 6. The files found on Drive count as transferred, though their content is
    // not sent again.
    EXPECT_EQ(second->transferred_bytes, 20);
    EXPECT_EQ(second->total_bytes, 20);
    for (const auto& [rel, content] : files) EXPECT_EQ(drive_content("Projeto/" + rel), content) << rel;
    for (const char* name : {"Projeto", "sub", "fundo", "a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        EXPECT_EQ(items_named(name), 1) << name;
    // Only the two files that were missing were sent.
    EXPECT_EQ(drive->count_requests("POST", "^/upload/drive/v3/files$"), 2u);
    EXPECT_EQ(drive->count_requests("POST", "^/drive/v3/files$"), 0u);  // no folder made again
}

TEST_F(TransferQueueTest, PausedLargeUploadResumesFromWhatDriveHolds) {
    // The extra 123 bytes make the last piece shorter than the others, so the end of the file is
    // not on a block boundary.
    const std::string content = bytes_of(static_cast<std::size_t>(5 * MIB + 123), 'k');
    testing::write_file(home.path("grande.bin"), content);
    const auto id = queue.enqueue_upload(home.path("grande.bin"), "root");
    on_progress = [&](const TransferJob& job) {
        // The pause comes in the middle of a single file, so what carries over is an open upload
        // session and not a list of finished files.
        if (job.transferred_bytes >= 2 * MIB) database.pause_transfer(id);
    };
    EXPECT_EQ(queue.process_next()->status, "paused");
    // Drive creates the item when the last byte arrives; a half-sent upload is not visible as a
    // file.
    EXPECT_EQ(items_named("grande.bin"), 0);
    // The session's address is kept for the next attempt, but not in the
    // open: whoever holds it may write to the upload.
    const std::string kept = database.get_setting("transfer_session:" + std::to_string(id) + ":");
    EXPECT_NE(kept.find("sealed_url"), std::string::npos) << kept;
    // In plain form the session's address carries an upload_id parameter, so finding that word
    // would mean that it was stored unsealed.
    EXPECT_EQ(kept.find("upload_id"), std::string::npos) << kept;
    // Must be read before the log is cleared below, as the second attempt is measured against it.
    const std::int64_t sent_before = upload_bytes_sent();
    EXPECT_GE(sent_before, 2 * MIB);
    EXPECT_LT(sent_before, static_cast<std::int64_t>(content.size()));

    on_progress = nullptr;
    database.resume_transfer(id);
    drive->clear_requests();
    const auto done = queue.process_next();
    EXPECT_EQ(done->status, "completed");
    EXPECT_EQ(done->transferred_bytes, static_cast<std::int64_t>(content.size()));
    // The second attempt sent only what Drive did not hold: no byte went twice.
    EXPECT_EQ(upload_bytes_sent(), static_cast<std::int64_t>(content.size()) - sent_before);
    // A new session would be opened with a POST, so none means that the stored one was used.
    EXPECT_EQ(drive->count_requests("POST", "^/upload/"), 0u);  // no new session
    EXPECT_EQ(items_named("grande.bin"), 1);
    // Equal checksums show that the two parts were joined at the right offset.
    EXPECT_EQ(drive->file(done->remote_file_id)->value("md5Checksum", ""), md5_file(home.path("grande.bin")));
}

TEST_F(TransferQueueTest, AnExpiredSessionOrAChangedFileStartsOverCleanly) {
    struct Case {
        const char* what;
        // Runs while the job is paused, after a session has been stored and before the retry.
        std::function<void()> between;
    };
    const std::vector<Case> cases = {
        {"expirada.bin", [&] { drive->expire_upload_sessions(); }},
        {"mudou.bin", [&] { testing::write_file(home.path("mudou.bin"), bytes_of(static_cast<std::size_t>(3 * MIB), 'z')); }},
        // Damaged, or kept by another user: it cannot be opened.
        {"ilegivel.bin",
         [&] {
             // Relies on list_transfers giving the job just paused first. Just the sealed address
             // is replaced, so the rest of the record still matches the file and the failure comes
             // from opening it.
             const auto jobs = database.list_transfers();
             const std::string key = "transfer_session:" + std::to_string(*jobs.front().id) + ":";
             auto kept = nlohmann::json::parse(database.get_setting(key));
             kept["sealed_url"] = "AAAA";
             database.set_setting(key, kept.dump());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = home.path(c.what);
        // The second row later replaces this content with other bytes of the same 3 MiB length, so
        // comparing sizes alone would miss the change and join two different files.
        testing::write_file(file, bytes_of(static_cast<std::size_t>(3 * MIB), 'a'));
        const auto id = queue.enqueue_upload(file, "root");
        on_progress = [&](const TransferJob& job) {
            // At least 1 MiB of 3 has gone, so there is a session that a wrong resume could
            // continue.
            if (job.transferred_bytes >= MIB) database.pause_transfer(id);
        };
        EXPECT_EQ(queue.process_next()->status, "paused");
        on_progress = nullptr;
        c.between();
        database.resume_transfer(id);
        const auto done = queue.process_next();
        EXPECT_EQ(done->status, "completed") << done->error;
        EXPECT_EQ(items_named(c.what), 1);
        // The checksum is taken from the file as it is now: for the changed file, that is the new
        // content.
        EXPECT_EQ(drive->file(done->remote_file_id)->value("md5Checksum", ""), md5_file(file));
    }
}

TEST_F(TransferQueueTest, ARetryComparesContentNotOnlyNameAndSize) {
    struct Case {
        const char* what;
        std::string on_drive;
        bool sent;
    };
    // The first two contents have the same length in UTF-8, as "ú" and "Ú" take two bytes each, so
    // only the content tells them apart. The third is shorter.
    const std::vector<Case> cases = {
        {"igual.txt", "conteúdo", false},
        {"mesmo-tamanho.txt", "CONTEÚDO", true},
        {"outro-tamanho.txt", "antigo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(home.path(c.what), "conteúdo");
        const auto id = queue.enqueue_upload(home.path(c.what), "root");
        // The first attempt fails before anything reaches Drive.
        drive_emulator::FaultRule refuse;
        refuse.method = "POST";
        refuse.path = "^/upload/";
        refuse.status = 400;
        drive->add_fault(refuse);
        EXPECT_EQ(queue.process_next()->status, "failed");
        // Added after the failure, so the retry meets an item of the same name that the job has no
        // record of.
        const std::string existing = drive->add_file(c.what, c.on_drive);
        database.resume_transfer(id);
        settle();
        drive->clear_requests();
        const auto done = queue.process_next();
        settle();
        EXPECT_EQ(done->status, "completed");
        // The item keeps its id whether or not content was sent: a different file is updated in
        // place, not put beside the old one.
        EXPECT_EQ(done->remote_file_id, existing);
        EXPECT_EQ(drive->content(existing), "conteúdo");
        EXPECT_EQ(items_named(c.what), 1);
        // The refused first attempt was a POST; content goes by PATCH and PUT.
        EXPECT_EQ(drive->count_requests("PATCH", "^/upload/") + drive->count_requests("PUT", "^/upload/") > 0, c.sent);
    }
}

TEST_F(TransferQueueTest, AFailedJobLeavesAnErrorActivityAndTheNextJobRuns) {
    testing::write_file(home.path("some.txt"), "x");
    testing::write_file(home.path("fica.txt"), "y");
    const auto gone = queue.enqueue_upload(home.path("some.txt"), "root");
    const auto kept = queue.enqueue_upload(home.path("fica.txt"), "root");
    // Removed after queueing, so the check made there has passed and the failure comes when the
    // job runs.
    fs::remove(home.path("some.txt"));
    // One failed job must not end the run: the second is still processed, and both are returned in
    // the order they were queued.
    const auto done = queue.process_all();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].id, gone);
    EXPECT_EQ(done[0].status, "failed");
    EXPECT_EQ(done[0].error, "Origem não encontrada: " + home.path("some.txt").string());
    EXPECT_EQ(done[1].id, kept);
    EXPECT_EQ(done[1].status, "completed");
    const auto activities = database.list_activities();
    ASSERT_EQ(activities.size(), 2u);
    // Activities are listed newest first, so the failure, which happened first, is at index 1.
    EXPECT_EQ(activities[1].kind, "error");
    EXPECT_EQ(activities[1].message, "Falha na transferência manual: " + done[0].error);
}

TEST_F(TransferQueueTest, BadInputFailsTheJobWithAClearMessageAndTouchesNothingElse) {
    const std::string folder = drive->add_folder("Destino");
    testing::write_file(home.path("a.txt"), "a");
    const auto into_trash = queue.enqueue_upload(home.path("a.txt"), folder);
    // Cleared before the folder is trashed and the job runs, so the count below covers both.
    drive->clear_requests();
    client->trash_file(folder);
    auto job = queue.process_next();
    EXPECT_EQ(job->status, "failed");
    EXPECT_EQ(job->error, "A pasta de destino está na lixeira do Google Drive.");
    // The empty pattern matches any path: neither a file nor a folder was created, and no upload
    // session was opened.
    EXPECT_EQ(drive->count_requests("POST", ""), 0u);
    EXPECT_EQ(job->id, into_trash);

    if (::geteuid() != 0) {  // root reads any file
        testing::write_file(home.path("fechado.txt"), "segredo");
        fs::permissions(home.path("fechado.txt"), fs::perms::none);
        queue.enqueue_upload(home.path("fechado.txt"), "root");
        job = queue.process_next();
        EXPECT_EQ(job->status, "failed");
        // The cause is a local read error, and the message has to name the file rather than blame
        // the connection.
        EXPECT_EQ(job->error, "Falha ao ler o arquivo local: " + home.path("fechado.txt").string());
        EXPECT_EQ(items_named("fechado.txt"), 0);
    }
}

TEST_F(TransferQueueTest, CancellingARunningJobKeepsItCancelledWithoutActivity) {
    testing::write_file(home.path("c.bin"), bytes_of(static_cast<std::size_t>(3 * MIB), 'c'));
    const auto id = queue.enqueue_upload(home.path("c.bin"), "root");
    // Cancels at each progress report, so repeating it must leave the job cancelled.
    on_progress = [&](const TransferJob&) { database.cancel_transfer(id); };
    const auto job = queue.process_next();
    // The running job must not overwrite the state set from outside with "completed" or "failed".
    EXPECT_EQ(job->status, "cancelled");
    EXPECT_EQ(statuses.back(), "Transferência cancelada: c.bin");
    EXPECT_TRUE(database.list_activities().empty());
    // The upload was cut off before its end, so no item appeared on Drive.
    EXPECT_EQ(items_named("c.bin"), 0);
}

TEST_F(TransferQueueTest, AnOlderJobResumedAfterANewerOneRunsFirst) {
    testing::write_file(home.path("1.txt"), "1");
    testing::write_file(home.path("2.txt"), "2");
    const auto older = queue.enqueue_upload(home.path("1.txt"), "root");
    database.pause_transfer(older);
    const auto newer = queue.enqueue_upload(home.path("2.txt"), "root");
    // The older job becomes ready last, yet it keeps its place: the order follows when jobs were
    // queued, not when they were resumed.
    database.resume_transfer(older);
    const auto done = queue.process_all();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].id, older);
    EXPECT_EQ(done[1].id, newer);
}

TEST_F(TransferQueueTest, DownloadsOfDocumentsAndFoldersCountWhatWasWritten) {
    drive_emulator::ItemOptions export_size;
    // Fixes the size of the exported file, so the test can tell bytes written from a size
    // announced by Drive.
    export_size.export_size = 777;
    const std::string doc = drive->add_native("Notas", drive_emulator::DOCUMENT_MIME, "root", export_size);
    const std::string folder = drive->add_folder("Álbum");
    drive->add_file("x.txt", "xx", folder);
    drive->add_file("y.txt", "yyy", drive->add_folder("interna", folder));
    RemoteEntry doc_entry = GoogleDriveClient::_entry_from_item(*drive->file(doc));
    RemoteEntry folder_entry = GoogleDriveClient::_entry_from_item(*drive->file(folder));
    const auto doc_job = queue.enqueue_download(doc_entry, home.path("baixados"));
    // A Google document has no byte size of its own, so the total stays 0 until the export has
    // been written.
    EXPECT_EQ(database.get_transfer(doc_job)->total_bytes, 0);
    queue.enqueue_download(folder_entry, home.path("baixados"));
    const auto done = queue.process_all();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, "completed");
    EXPECT_EQ(done[0].transferred_bytes, 777);
    // The total is corrected to what was written, so a finished job does not show 777 of 0.
    EXPECT_EQ(done[0].total_bytes, 777);
    // Documents are exported as PDF, with the extension added to the name they have on Drive.
    EXPECT_EQ(fs::file_size(home.path("baixados/Notas.pdf")), 777u);
    // 2 bytes of x.txt and 3 of y.txt, so files in nested folders are counted too.
    EXPECT_EQ(done[1].transferred_bytes, 5);
    EXPECT_EQ(testing::read_file(home.path("baixados/Álbum/interna/y.txt")), "yyy");
    EXPECT_EQ(database.list_activities(1).at(0).kind, "download");
}

}  // namespace
}  // namespace pelk
