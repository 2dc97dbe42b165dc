#include "sync/local_scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/constants.h"
#include "core/md5.h"
#include "core/errors.h"
#include "support/test_home.h"
#include "sync/sync_fixture.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

using testing::TestHome;
using testing::WithoutDacOverride;
using testing::write_file;

std::vector<std::string> defaults() { return {DEFAULT_IGNORES.begin(), DEFAULT_IGNORES.end()}; }

TEST(LocalScanner, ListsFilesAndFoldersWithSizesAndTimes) {
    TestHome home;
    auto root = home.path("sync");
    write_file(root / "a.txt", "hello");
    write_file(root / "docs/sub/b.bin", std::string(1000, 'x'));
    fs::create_directories(root / "empty");
    auto map = LocalScanner(root, defaults()).snapshot();
    ASSERT_EQ(map.size(), 5u);
    const auto& a = map.at("a.txt");
    EXPECT_EQ(a.size, 5);
    EXPECT_FALSE(a.is_folder);
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_EQ(fs::path(a.absolute_path), fs::canonical(root) / "a.txt");
    EXPECT_FALSE(a.md5.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(a.absolute_path.c_str(), &st), 0);
    EXPECT_EQ(a.modified_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    EXPECT_TRUE(map.at("docs").is_folder);
    EXPECT_EQ(map.at("docs").size, 0);
    EXPECT_GT(map.at("docs").modified_ns, 0);
    EXPECT_EQ(map.at("docs/sub/b.bin").size, 1000);
    EXPECT_TRUE(map.at("empty").is_folder);
}

TEST(LocalScanner, LeavesOutIgnoredPathsAndWholeIgnoredSubtrees) {
    TestHome home;
    auto root = home.path("sync");
    write_file(root / ".pelkdrive/lixeira/x/a.txt", "a");
    write_file(root / "relatorio.pdf.part", "p");
    write_file(root / "~$relatorio.docx", "o");
    write_file(root / "node_modules/pkg/keep-me.js", "x");
    write_file(root / "ok.txt", "k");
    auto map = LocalScanner(root, defaults()).snapshot();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.count("ok.txt"));
}

TEST(LocalScanner, FileLinksAreLeftOutFolderLinksListedButNotEntered) {
    TestHome home;
    auto root = home.path("sync");
    write_file(home.path("outside/secret.txt"), "s");
    write_file(root / "real.txt", "r");
    fs::create_symlink(root / "real.txt", root / "link.txt");
    fs::create_directory_symlink(home.path("outside"), root / "linkdir");
    auto map = LocalScanner(root, {}).snapshot();
    EXPECT_FALSE(map.count("link.txt"));
    ASSERT_TRUE(map.count("linkdir"));
    EXPECT_TRUE(map.at("linkdir").is_folder);
    EXPECT_FALSE(map.count("linkdir/secret.txt"));
}

TEST(LocalScanner, CreatesAMissingRoot) {
    TestHome home;
    auto root = home.path("a/b/sync");
    LocalScanner scanner(root, {});
    EXPECT_TRUE(scanner.snapshot().empty());
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(LocalScanner, ReportsAFolderItCannotList) {
    TestHome home;
    auto root = home.path("sync");
    write_file(root / "locked/a.txt", "a");
    write_file(root / "open/b.txt", "b");
    fs::permissions(root / "locked", fs::perms::none);
    LocalScanner scanner(root, {});
    std::map<std::string, LocalEntry> map;
    {
        WithoutDacOverride drop;
        map = scanner.snapshot();
    }
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_TRUE(map.count("locked"));
    EXPECT_FALSE(map.count("locked/a.txt"));
    EXPECT_TRUE(map.count("open/b.txt"));
    EXPECT_EQ(scanner.unreadable_folders(), std::vector<std::string>{"locked"});
}

TEST(Md5File, MatchesKnownDigestsAcrossChunkSizes) {
    TestHome home;
    write_file(home.path("empty"), "");
    write_file(home.path("abc"), "abc");
    EXPECT_EQ(md5_file(home.path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_file(home.path("abc")), "900150983cd24fb0d6963f7d28e17f72");
    std::string big(3 * 1000 + 7, 'q');
    write_file(home.path("big"), big);
    EXPECT_EQ(md5_file(home.path("big"), 1000), md5_file(home.path("big")));
    EXPECT_THROW(md5_file(home.path("missing")), PelkError);
}

}  // namespace
}  // namespace pelk
