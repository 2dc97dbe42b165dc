// pelkdrive-cli as a user runs it: exit codes, messages and the shared
// configuration, each in a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/deployment.h"
#include "core/paths.h"
#include "support/run_command.h"
#include "support/test_home.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

using CliRun = testing::CommandRun;  // stdout and stderr together

// Going through the link of the running executable keeps the result independent of the working
// directory; /proc makes this Linux-only.
fs::path cli_path() {
    // Tests live in build/tests/, the command line in build/.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelkdrive-cli";
}

// The path is quoted but the arguments reach the shell as written, so a caller quotes values
// itself where blanks, globs or JSON are involved.
CliRun run(const std::string& args) {
    return testing::run_command("'" + cli_path().string() + "' " + args + " 2>&1");
}

class CliTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running.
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
    // Nothing valid has been saved yet in this home, so the load still gives 30: the refused 2 was
    // not stored.
    EXPECT_EQ(ConfigStore().load().sync_interval_seconds, 30);

    EXPECT_EQ(run("config set sync_interval_seconds 60").code, 0);
    // The single quotes keep the shell from expanding the asterisk or eating the JSON's double
    // quotes.
    EXPECT_EQ(run("config set ignore_patterns '[\"*.bak\", \".git\"]'").code, 0);
    AppConfig saved = ConfigStore().load();
    EXPECT_EQ(saved.sync_interval_seconds, 60);
    EXPECT_EQ(saved.ignore_patterns, (std::vector<std::string>{"*.bak", ".git"}));
    CliRun get = run("config get sync_interval_seconds");
    EXPECT_EQ(get.code, 0);
    // Exact equality, with stderr merged in, also shows that the command prints nothing besides
    // the value.
    EXPECT_EQ(get.out, "60\n");
}

TEST_F(CliTest, SyncWithoutAFolderFailsWithItsMessage) {
    CliRun r = run("sync");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Escolha e salve uma pasta local primeiro."), std::string::npos);
}

TEST_F(CliTest, SyncWithoutSignInAsksForIt) {
    // With a folder configured, the check of the previous test passes and the command gets as far
    // as the missing session.
    EXPECT_EQ(run("config set local_root '" + home.path("Sync").string() + "'").code, 0);
    CliRun r = run("sync --json");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Nenhuma sessão válida do Google foi encontrada."), std::string::npos) << r.out;
}

TEST_F(CliTest, StatusShowsFolderTargetAccountAndLastPass) {
    // The test never creates this folder; setting it and showing the status both have to work all
    // the same.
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
    // This usage check comes first because it holds in both kinds of build; the skip below ends
    // the test where a service is configured.
    EXPECT_EQ(run("update --to /tmp").code, 2);  // --to only with --download
    if (!DISTRIBUTION_SERVER_URL.empty()) GTEST_SKIP() << "this build names an update service";
    CliRun r = run("update");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Esta build não consulta atualizações"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelk
