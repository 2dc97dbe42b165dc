#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/constants.h"
#include "core/deployment.h"
#include "core/errors.h"
#include "core/paths.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;
using pelk::testing::read_file;
using pelk::testing::write_file;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No OAuth client file among the resources unless a test puts one there.
        ::setenv("PELKDRIVE_APP_ROOT", home.path("app").c_str(), 1);
        fs::create_directories(home.path("app/resources"));
    }
    void TearDown() override { ::unsetenv("PELKDRIVE_APP_ROOT"); }
    fs::path file() const { return home.path("cfg/config.json"); }
    pelk::testing::TestHome home;
};

TEST_F(ConfigTest, ValidationTable) {
    write_file(home.path("a_file"), "x");
    fs::create_directories(home.path("a_dir"));
    fs::create_directory_symlink(config_dir(), home.path("link"));
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> change;
        std::vector<std::string> want;
    };
    const std::string name256(256, 'n');
    const Case cases[] = {
        {"defaults", [](AppConfig&) {}, {}},
        {"interval 4", [](AppConfig& c) { c.sync_interval_seconds = 4; }, {MSG_SYNC_INTERVAL}},
        {"interval 5 and 3600", [](AppConfig& c) { c.sync_interval_seconds = 3600; }, {}},
        {"interval 3601", [](AppConfig& c) { c.sync_interval_seconds = 3601; }, {MSG_SYNC_INTERVAL}},
        {"workers 0", [](AppConfig& c) { c.max_workers = 0; }, {MSG_MAX_WORKERS}},
        {"workers 9", [](AppConfig& c) { c.max_workers = 9; }, {MSG_MAX_WORKERS}},
        {"chunk 129", [](AppConfig& c) { c.chunk_size_mb = 129; }, {MSG_CHUNK_SIZE}},
        {"folder blank", [](AppConfig& c) { c.remote_folder_name = " \t "; }, {MSG_REMOTE_FOLDER_EMPTY}},
        {"folder blank, drive root", [](AppConfig& c) { c.remote_folder_name = ""; c.sync_to_drive_root = true; }, {}},
        {"folder 256 chars", [&](AppConfig& c) { c.remote_folder_name = name256; }, {MSG_REMOTE_FOLDER_INVALID}},
        {"folder 256 chars, drive root", [&](AppConfig& c) { c.remote_folder_name = name256; c.sync_to_drive_root = true; }, {}},
        {"folder 255 accented chars", [](AppConfig& c) {
             c.remote_folder_name.clear();
             for (int i = 0; i < 255; ++i) c.remote_folder_name += "é";
         }, {}},
        {"folder control char", [](AppConfig& c) { c.remote_folder_name = "a\x7f" "b"; }, {MSG_REMOTE_FOLDER_INVALID}},
        {"folder dot-dot padded", [](AppConfig& c) { c.remote_folder_name = " .. "; }, {MSG_REMOTE_FOLDER_INVALID}},
        {"folder id 257", [](AppConfig& c) { c.remote_folder_id = std::string(257, 'i'); }, {MSG_REMOTE_ID_INVALID}},
        {"folder id 256 padded", [](AppConfig& c) { c.remote_folder_id = "  " + std::string(256, 'i') + "  "; }, {}},
        {"folder id trailing newline", [](AppConfig& c) { c.remote_folder_id = "abc\n"; }, {MSG_REMOTE_ID_INVALID}},
        {"url https", [](AppConfig& c) { c.server_url = "https://updates.example.com/"; }, {}},
        {"url http localhost port", [](AppConfig& c) { c.server_url = "http://localhost:8080"; }, {}},
        {"url http LOCALHOST", [](AppConfig& c) { c.server_url = "HTTP://LocalHost:8080"; }, {}},
        {"url http 127.0.0.1", [](AppConfig& c) { c.server_url = "http://127.0.0.1:9/x"; }, {}},
        {"url http ::1", [](AppConfig& c) { c.server_url = "http://[::1]:9"; }, {}},
        {"url http remote", [](AppConfig& c) { c.server_url = "http://example.com"; }, {MSG_SERVER_URL_HTTPS}},
        {"url ftp", [](AppConfig& c) { c.server_url = "ftp://example.com"; }, {MSG_SERVER_URL_INVALID}},
        {"url no host", [](AppConfig& c) { c.server_url = "https://"; }, {MSG_SERVER_URL_INVALID}},
        {"url not a url", [](AppConfig& c) { c.server_url = "updates"; }, {MSG_SERVER_URL_INVALID}},
        {"url slashes only", [](AppConfig& c) { c.server_url = " / "; }, {}},
        {"local root missing", [&](AppConfig& c) { c.local_root = home.path("nowhere").string(); }, {}},
        {"local root dir", [&](AppConfig& c) { c.local_root = home.path("a_dir").string(); }, {}},
        {"local root file", [&](AppConfig& c) { c.local_root = home.path("a_file").string(); }, {MSG_LOCAL_ROOT_NOT_DIR}},
        {"local root ~ file", [](AppConfig& c) { c.local_root = "~/../a_file"; }, {MSG_LOCAL_ROOT_NOT_DIR}},
        // The program's own folders (token, key, database) must never be synced.
        {"local root home, holding them", [](AppConfig& c) { c.local_root = "~"; }, {MSG_LOCAL_ROOT_UNSAFE}},
        {"local root beside them", [](AppConfig& c) { c.local_root = "~/Sync"; }, {}},
        {"local root the data folder", [](AppConfig& c) { c.local_root = data_dir().string(); }, {MSG_LOCAL_ROOT_UNSAFE}},
        {"local root inside the log folder", [](AppConfig& c) { c.local_root = (log_dir() / "x").string(); },
         {MSG_LOCAL_ROOT_UNSAFE}},
        {"local root holding the config folder", [](AppConfig& c) { c.local_root = "~/.config/"; },
         {MSG_LOCAL_ROOT_UNSAFE}},
        {"local root a link to the config folder", [&](AppConfig& c) { c.local_root = home.path("link").string(); },
         {MSG_LOCAL_ROOT_UNSAFE}},
        {"local root the file-system root", [](AppConfig& c) { c.local_root = "/"; }, {MSG_LOCAL_ROOT_UNSAFE}},
        {"credentials empty", [](AppConfig& c) { c.credentials_path = ""; }, {MSG_CREDENTIALS_NOT_FILE}},
        {"credentials dir", [&](AppConfig& c) { c.credentials_path = home.path("a_dir").string(); }, {MSG_CREDENTIALS_NOT_FILE}},
        {"credentials file", [&](AppConfig& c) { c.credentials_path = home.path("a_file").string(); }, {}},
        {"ignores empty", [](AppConfig& c) { c.ignore_patterns.clear(); }, {}},
        {"ignore 301 chars", [](AppConfig& c) { c.ignore_patterns.push_back(std::string(301, 'p')); }, {MSG_IGNORES_INVALID}},
        {"three rules in order", [](AppConfig& c) {
             c.chunk_size_mb = 0;
             c.sync_interval_seconds = 2;
             c.credentials_path = "";
         }, {MSG_SYNC_INTERVAL, MSG_CHUNK_SIZE, MSG_CREDENTIALS_NOT_FILE}},
    };
    for (const auto& c : cases) {
        AppConfig config;
        c.change(config);
        EXPECT_EQ(config.validate(), c.want) << c.name;
    }
}

TEST_F(ConfigTest, SaveRefusesWithJoinedMessagesAndWritesNothing) {
    ConfigStore store(file());
    AppConfig config;
    config.sync_interval_seconds = 2;
    config.max_workers = 0;
    config.ignore_patterns.push_back(std::string(400, 'x'));
    try {
        store.save(config);
        FAIL() << "save accepted an invalid configuration";
    } catch (const PelkError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(MSG_SYNC_INTERVAL) + " " + MSG_MAX_WORKERS + " " + MSG_IGNORES_INVALID);
    }
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigTest, MissingFileGivesDefaultsSavedInFileFormat) {
    const AppConfig config = ConfigStore(file()).load();
    EXPECT_EQ(config, AppConfig());
    EXPECT_EQ(config.credentials_path, (config_dir() / "credentials.json").string());
    const std::string text = read_file(file());
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "local_root", "remote_folder_id", "remote_folder_name", "sync_to_drive_root",
                        "credentials_path", "sync_interval_seconds", "start_with_system", "minimize_to_tray",
                        "launch_minimized", "sync_enabled", "propagate_deletes", "download_google_docs",
                        "max_workers", "chunk_size_mb", "ignore_patterns", "server_url"}));
    // Two-space indentation, one array element per line.
    EXPECT_NE(text.find("{\n  \"local_root\": \"\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"ignore_patterns\": [\n    \".pelkdrive\",\n    \".git\",\n"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(ConfigTest, NonAsciiWrittenAsItself) {
    ConfigStore store(file());
    AppConfig config;
    config.remote_folder_name = "Documentos Ação";
    store.save(config);
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\"Documentos Ação\""), std::string::npos) << text;
    EXPECT_EQ(store.load().remote_folder_name, "Documentos Ação");
}

TEST_F(ConfigTest, BrokenFilesAreSetAsideAndReplacedByDefaults) {
    const std::string cases[] = {"[]", "{not json", "\"text\"", std::string("{\"local_root\": \"\xff\"}"), ""};
    for (const auto& content : cases) {
        write_file(file(), content);
        const AppConfig config = ConfigStore(file()).load();
        EXPECT_EQ(config, AppConfig()) << content;
        EXPECT_EQ(read_file(home.path("cfg/config.broken.json")), content);
        EXPECT_TRUE(nlohmann::json::parse(read_file(file())).is_object()) << content;
    }
}

TEST_F(ConfigTest, AnOversizedFileIsReadAsBroken) {
    const std::string huge = "{\"local_root\": \"" + std::string(CONFIG_FILE_MAX_BYTES, 'x') + "\"}";
    write_file(file(), huge);
    EXPECT_EQ(ConfigStore(file()).load(), AppConfig());
    EXPECT_EQ(fs::file_size(home.path("cfg/config.broken.json")), huge.size());
}

TEST_F(ConfigTest, LoadKeepsKnownKeysAndDropsTheRest) {
    write_file(file(), R"({"local_root": "~/Sync", "sync_interval_seconds": 2, "unknown_key": 1,
                           "ignore_patterns": ["*.bak"], "propagate_deletes": true})");
    ConfigStore store(file());
    AppConfig config = store.load();
    AppConfig want;
    want.local_root = "~/Sync";
    want.sync_interval_seconds = 2;  // loaded unchanged; refused only on save
    want.ignore_patterns = {"*.bak"};
    want.propagate_deletes = true;
    EXPECT_EQ(config, want);
    EXPECT_THROW(store.save(config), PelkError);
    config.sync_interval_seconds = 60;
    store.save(config);
    EXPECT_EQ(read_file(file()).find("unknown_key"), std::string::npos);
}

TEST_F(ConfigTest, WrongTypesTakeTheirDefaults) {
    write_file(file(), R"({"sync_interval_seconds": "60", "sync_enabled": 0, "max_workers": 2.5,
                           "ignore_patterns": ["a", 3], "remote_folder_name": 7, "chunk_size_mb": 16,
                           "local_root": null})");
    const AppConfig config = ConfigStore(file()).load();
    AppConfig want;
    want.chunk_size_mb = 16;
    EXPECT_EQ(config, want);
    EXPECT_FALSE(fs::exists(home.path("cfg/config.broken.json")));
}

TEST_F(ConfigTest, ServerUrlIsAlwaysTheBuildValue) {
    write_file(file(), R"({"server_url": "https://elsewhere.example"})");
    EXPECT_EQ(ConfigStore(file()).load().server_url, std::string(DISTRIBUTION_SERVER_URL));
}

TEST_F(ConfigTest, MissingCredentialsFallBackToTheResourceFile) {
    const fs::path resource = home.path("app/resources/google_credentials.json");
    write_file(resource, "{}");
    write_file(file(), R"({"credentials_path": "/nowhere/credentials.json"})");
    EXPECT_EQ(ConfigStore(file()).load().credentials_path, resource.string());
    // An existing configured file is kept.
    write_file(home.path("mine.json"), "{}");
    write_file(file(), nlohmann::json{{"credentials_path", home.path("mine.json").string()}}.dump());
    EXPECT_EQ(ConfigStore(file()).load().credentials_path, home.path("mine.json").string());
}

TEST_F(ConfigTest, LoadingNeverFailsEvenWithoutAWritableFolder) {
    write_file(home.path("blocker"), "a file where folders should be");
    ::setenv("XDG_CONFIG_HOME", home.path("blocker").c_str(), 1);
    const AppConfig config = ConfigStore(home.path("blocker/cfg/config.json")).load();
    EXPECT_EQ(config.sync_interval_seconds, 30);
    EXPECT_EQ(fs::path(config.credentials_path).filename(), "credentials.json");
}

TEST_F(ConfigTest, InstancesDoNotShareTheIgnoreList) {
    AppConfig a;
    AppConfig b = a;
    a.ignore_patterns.push_back("x");
    EXPECT_EQ(b.ignore_patterns.size(), DEFAULT_IGNORES.size());
}

}  // namespace
