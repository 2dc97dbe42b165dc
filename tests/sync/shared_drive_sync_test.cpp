// A synced folder that lies in a shared drive: every call reaches the drive's
// items (which Drive hides from calls that do not say they support shared
// drives), so passes upload, download, rename, update and trash there as in
// My Drive.
#include <gtest/gtest.h>

#if __has_include("support/emulator_fixture.h") && defined(PELK_HAVE_EMULATOR)

#include "database.h"
#include "drive/google_drive_client.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "sync/sync_engine.h"
#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

class Tokens : public AccessTokenSource {
public:
    explicit Tokens(EmulatorFixture& f) : f_(f) {}
    std::string access_token() override { return f_.access_token(); }
    void refresh() override {}

private:
    EmulatorFixture& f_;
};

TEST(SharedDriveSync, AFolderInASharedDriveSyncsBothWays) {
    TestHome home;
    EmulatorFixture drive;
    const auto team = drive->add_shared_drive("Equipe", "organizer", {{"bruno@example.com", "writer"}});
    const auto folder = drive->add_folder("Projetos", team);
    const auto plan = drive->add_file("plano.txt", "versão do Drive", folder);
    const auto docs = drive->add_folder("Docs", folder);
    drive->add_file("ata.txt", "ata", docs);
    drive->add_native("Relatório", drive_emulator::DOCUMENT_MIME, folder);

    const auto root = home.path("Sync");
    std::filesystem::create_directories(root);
    write_file(root / "local.txt", "feito no computador");
    AppConfig config;
    config.local_root = root.string();
    config.remote_folder_id = folder;
    config.propagate_deletes = true;
    Database db(home.path("state/pelk_drive.db"));
    GoogleDriveClient client(std::make_shared<Tokens>(drive), 1);
    auto pass = [&] {
        SyncEngine engine(config, db, client, nullptr, nullptr, PassOrigin::MANUAL);
        return engine.sync_once();
    };

    auto first = pass();
    EXPECT_EQ(first.errors, 0);
    EXPECT_EQ(first.uploaded, 1);
    EXPECT_EQ(first.downloaded, 4);
    EXPECT_EQ(read_file(root / "plano.txt"), "versão do Drive");
    EXPECT_EQ(read_file(root / "Docs/ata.txt"), "ata");
    EXPECT_TRUE(std::filesystem::exists(root / "Relatório.pdf"));
    const auto uploaded = drive->children(folder);
    std::string local_id;
    for (const auto& id : uploaded)
        if (drive->file(id)->value("name", "") == "local.txt") local_id = id;
    ASSERT_FALSE(local_id.empty()) << "uploaded into the shared folder";
    EXPECT_EQ(drive->file(local_id)->value("driveId", ""), team);
    EXPECT_EQ(drive->content(local_id), "feito no computador");

    // Changes on the computer reach the shared drive: content, a rename, a deletion.
    write_file(root / "plano.txt", "versão do computador");
    std::filesystem::rename(root / "local.txt", root / "renomeado.txt");
    std::filesystem::remove_all(root / "Docs");
    auto second = pass();
    EXPECT_EQ(second.errors, 0);
    EXPECT_EQ(second.updated, 1);
    EXPECT_EQ(second.renamed, 1);
    EXPECT_EQ(drive->content(plan), "versão do computador");
    EXPECT_EQ(drive->file(local_id)->value("name", ""), "renomeado.txt");
    EXPECT_TRUE(drive->file(docs)->value("trashed", false));

    // And a change made on the drive by another member comes back.
    drive->add_file("novidade.txt", "do Bruno", folder);
    auto third = pass();
    EXPECT_EQ(third.errors, 0);
    EXPECT_EQ(third.downloaded, 1);
    EXPECT_EQ(read_file(root / "novidade.txt"), "do Bruno");
    EXPECT_EQ(pass().total_changes(), 0);

    // Every request named the shared drive's support: none was answered 404.
    for (const auto& r : drive->requests()) EXPECT_NE(r.status, 404) << r.method << " " << r.path << "?" << r.query;
}

}  // namespace
}  // namespace pelk::testing

#endif
