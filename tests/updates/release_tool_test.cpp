// pelk-release as a distribution uses it: the key pair, the manifest of an
// installer, the signed response, and a response checked as the program does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "release/release_keys.h"
#include "support/run_command.h"
#include "support/test_home.h"
#include "updates/updates.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelk {
namespace {

using testing::read_file;
using testing::write_file;

using ToolRun = testing::CommandRun;  // stdout only

// Checks release signing at two levels: the first two tests call the release functions directly,
// and the last one runs the pelk-release binary as a separate process. In both, a key pair signs a
// manifest and the result is checked against the public key. The command line test carries its
// state in files under a temporary home, so its steps depend on their order: key, manifest,
// signature, verification. The binary is looked for one directory above the one that holds the
// running test, and args reach the shell as given, so callers quote their own paths.
ToolRun run_tool(const std::string& args) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pelk-release";
    return testing::run_command("'" + tool.string() + "' " + args + " 2>/dev/null");
}

TEST(ReleaseTool, PrivateKeyIsTheOwnersAloneAndNeverReplaced) {
    testing::TestHome home;
    const fs::path file = home.path("chave.pem");
    const auto pair = release::generate_key_pair();
    release::write_private_key(file, pair.private_pem);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pair.public_key.size(), 43u);
    // Reading the file back and deriving the public key shows that the stored PEM is the same
    // private key.
    EXPECT_EQ(release::public_key_of(release::read_private_key(file)), pair.public_key);

    // A second write to an existing path must throw, and the read that follows shows that the
    // first key survived the attempt.
    EXPECT_THROW(release::write_private_key(file, release::generate_key_pair().private_pem), std::runtime_error);
    EXPECT_EQ(read_file(file), pair.private_pem);
}

TEST(ReleaseTool, ManifestOfAnInstallerSignedAndVerified) {
    testing::TestHome home;
    // Three bytes whose SHA-256 is a well-known test value, so the digest and the size of 3 below
    // do not depend on the code under test.
    write_file(home.path("setup.msi"), "abc");
    release::ManifestFields fields;
    fields.version = "4.1.0";
    fields.minimum_version = "4.0.0";
    fields.download_url = "https://downloads.example/setup.msi";
    fields.installer = home.path("setup.msi");
    fields.notes = "Correções";
    const json manifest = release::make_manifest(fields);
    EXPECT_EQ(manifest["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(manifest["size_bytes"], 3);

    const auto pair = release::generate_key_pair();
    const json response = json::parse(release::signed_response(pair.private_pem, manifest));
    EXPECT_EQ(verify_manifest(response, pair.public_key), manifest);
}

TEST(ReleaseTool, CommandLineFromKeyToVerifiedResponse) {
    testing::TestHome home;
    const ToolRun keygen = run_tool("keygen --out '" + home.path("k.pem").string() + "'");
    // This comes before the assertion on the exit code, so a build without the tool skips the test
    // instead of failing it.
    if (keygen.code == -1) GTEST_SKIP() << "pelk-release not built";
    ASSERT_EQ(keygen.code, 0);
    // The public key is the first line of standard output. Without a newline, find gives npos and
    // substr takes the whole text.
    const std::string public_key = keygen.out.substr(0, keygen.out.find('\n'));
    EXPECT_EQ(run_tool("keygen --out '" + home.path("k.pem").string() + "'").code, 1);

    write_file(home.path("setup.exe"), "instalador");
    const ToolRun manifest = run_tool("manifest --version 4.1 --minimum-version 4.0 --url https://h/setup.exe --mandatory "
                                  "--installer '" + home.path("setup.exe").string() + "'");
    ASSERT_EQ(manifest.code, 0);
    write_file(home.path("manifest.json"), manifest.out);
    const ToolRun sign = run_tool("sign --key '" + home.path("k.pem").string() + "' '" + home.path("manifest.json").string() + "'");
    ASSERT_EQ(sign.code, 0);
    write_file(home.path("response.json"), sign.out);
    EXPECT_EQ(run_tool("verify --public-key " + public_key + " '" + home.path("response.json").string() + "'").code, 0);

    json tampered = json::parse(sign.out);
    // The manifest was made with --mandatory, so this changes a signed value while the old
    // signature stays in place.
    tampered["manifest"]["mandatory"] = false;
    write_file(home.path("tampered.json"), tampered.dump());
    EXPECT_EQ(run_tool("verify --public-key " + public_key + " '" + home.path("tampered.json").string() + "'").code, 1);
}

}  // namespace
}  // namespace pelk
