// pelkdrive-cli as a user runs it: exit codes, messages and the shared
// configuration, each in a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/deployment.h"
#include "core/paths.h"
#include "support/run_command.h"
#include "support/test_home.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

using CliRun = testing::CommandRun;  // stdout and stderr together

fs::path cli_path() {
    // Tests live in build/tests/, the command line in build/.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli";
}

CliRun run(const std::string& args) {
    return testing::run_command("'" + cli_path().string() + "' " + args + " 2>&1");
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(cli_path())) GTEST_SKIP() << "pelkdrive-cli not built";
    }
    testing::TestHome home;
};

TEST_F(CliTest, UsageErrorsExitWithTwo) {
    EXPECT_EQ(run("").code, 2);
    EXPECT_EQ(run("voar").code, 2);
    EXPECT_EQ(run("config get").code, 2);
    CliRun unknown = run("config get cor_favorita");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.out.find("Chave de configuração desconhecida: cor_favorita"), std::string::npos);
}

TEST_F(CliTest, ConfigSetIsValidatedAndSharedWithTheDesktopProgram) {
    CliRun bad = run("config set sync_interval_seconds 2");
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("O intervalo de sincronização deve estar entre 5 e 3600 segundos."), std::string::npos);
    EXPECT_EQ(ConfigStore().load().sync_interval_seconds, 30);

    EXPECT_EQ(run("config set sync_interval_seconds 60").code, 0);
    EXPECT_EQ(run("config set ignore_patterns '[\"*.bak\", \".git\"]'").code, 0);
    AppConfig saved = ConfigStore().load();
    EXPECT_EQ(saved.sync_interval_seconds, 60);
    EXPECT_EQ(saved.ignore_patterns, (std::vector<std::string>{"*.bak", ".git"}));
    CliRun get = run("config get sync_interval_seconds");
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.out, "60\n");
}

TEST_F(CliTest, SyncWithoutAFolderFailsWithItsMessage) {
    CliRun r = run("sync");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Escolha e salve uma pasta local primeiro."), std::string::npos);
}

TEST_F(CliTest, SyncWithoutSignInAsksForIt) {
    EXPECT_EQ(run("config set local_root '" + home.path("Sync").string() + "'").code, 0);
    CliRun r = run("sync --json");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Nenhuma sessão válida do Google foi encontrada."), std::string::npos) << r.out;
}

TEST_F(CliTest, StatusShowsFolderTargetAccountAndLastPass) {
    EXPECT_EQ(run("config set local_root /tmp/minha-pasta").code, 0);
    CliRun r = run("status");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Pasta local: /tmp/minha-pasta"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Destino no Drive: pasta \"PelkDrive\" no Meu Drive"), std::string::npos);
    EXPECT_NE(r.out.find("Conta: Nenhuma conta conectada"), std::string::npos);
    EXPECT_NE(r.out.find("Última sincronização: nunca"), std::string::npos);
    EXPECT_NE(r.out.find("Transferências pendentes: 0"), std::string::npos);
}

TEST_F(CliTest, UpdateInABuildWithoutServiceSaysSo) {
    EXPECT_EQ(run("update --to /tmp").code, 2);  // --to only with --download
    if (!DISTRIBUTION_SERVER_URL.empty()) GTEST_SKIP() << "this build names an update service";
    CliRun r = run("update");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Esta build não consulta atualizações"), std::string::npos) << r.out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CliTest, DamagedDatabaseIsNamedAndLeftAloneUnlessResetIsAskedFor) {
    const fs::path db = database_file();
    const std::string damaged = "isto não é um banco de dados, mas guarda o histórico do usuário";
    testing::write_file(db, damaged);
    const auto before = names_in(db.parent_path());
    for (const char* command : {"status", "sync", "watch"}) {
        SCOPED_TRACE(command);
        if (std::string(command) != "status") {
            ASSERT_EQ(run("config set local_root " + home.path("pasta").string()).code, 0);
        }
        CliRun r = run(command);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("Não foi possível abrir o banco de dados " + db.string() +
                             ": o arquivo está danificado ou não é um banco de dados do Pelk Drive. Ele não foi "
                             "alterado. Para guardá-lo com outro nome e começar com um banco novo, execute o comando "
                             "de novo com --reset-database."),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("file is not a database"), std::string::npos) << r.out;
        EXPECT_EQ(testing::read_file(db), damaged);
        EXPECT_EQ(names_in(db.parent_path()), before);
    }

    CliRun reset = run("status --reset-database");
    EXPECT_EQ(reset.code, 0) << reset.out;
    EXPECT_NE(reset.out.find("A próxima sincronização lê de novo os arquivos do computador e do Google Drive; "
                             "arquivos que diferirem entre os dois lados são mantidos como cópias de conflito."),
              std::string::npos)
        << reset.out;
    EXPECT_NE(reset.out.find("Última sincronização: nunca"), std::string::npos);
    fs::path aside;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
        if (e.path().filename().string().rfind("pelk_drive.damaged.", 0) == 0) aside = e.path();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(reset.out.find(aside.filename().string()), std::string::npos);
    EXPECT_EQ(testing::read_file(aside), damaged);  // kept whole under its new name
    // A healthy database is never set aside.
    EXPECT_EQ(run("status --reset-database").code, 0);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(db.parent_path()))
        if (e.path().filename().string().rfind("pelk_drive.damaged.", 0) == 0) ++copies;
    EXPECT_EQ(copies, 1);
}

TEST_F(CliTest, DataFolderThatCannotBeCreatedGivesAClearMessage) {
    testing::write_file(home.path("arquivo"), "x");
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", home.path("arquivo/dados").c_str(), 1);
    CliRun r = run("status");
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Não foi possível abrir o banco de dados"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("não pôde ser criada."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("filesystem error"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelk
