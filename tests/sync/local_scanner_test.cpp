/*
 * Builds real trees under a TestHome, scans them with LocalScanner and checks the map that
 * snapshot() returns, keyed by the path relative to the root. What the scan could not or would not
 * take in is read afterwards from the same scanner, through left_alone() and unreadable_folders(),
 * so those checks follow the snapshot. The permission tests change a folder's mode, scan with
 * WithoutDacOverride in scope and put the mode back. A last test covers md5_file(), which works
 * apart from the scan.
 */
#include "sync/local_scanner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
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
    // Two files and the folders docs, docs/sub and empty; the root itself has no entry.
    ASSERT_EQ(map.size(), 5u);
    const auto& a = map.at("a.txt");
    EXPECT_EQ(a.size, 5);
    EXPECT_FALSE(a.is_folder);
    EXPECT_EQ(a.name, "a.txt");
    // The path is built on the canonical root, so a symbolic link on the way to the root does not
    // show up in it.
    EXPECT_EQ(fs::path(a.absolute_path), fs::canonical(root) / "a.txt");
    // A scan reads no content, so the digest stays unset rather than empty.
    EXPECT_FALSE(a.md5.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(a.absolute_path.c_str(), &st), 0);
    // Seconds and nanoseconds are joined in one 64-bit number: 2 s and 5 ns give 2000000005. Whole
    // seconds alone would hide two edits made within the same second.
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
    // A size of 1 also proves that the folders .pelkdrive and node_modules have no entry of their
    // own, not just that their content is missing.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.count("ok.txt"));
}

// Only regular files and folders take part. A FIFO would block whoever opens
// it; a folder link would lead the pass outside the root or twice over the
// same files. All of them are reported and left alone, never opened.
TEST(LocalScanner, LeavesLinksFifosAndSocketsAloneWithoutOpeningThem) {
    TestHome home;
    auto root = home.path("sync");
    write_file(home.path("outside/secret.txt"), "s");
    write_file(root / "real.txt", "r");
    fs::create_symlink(root / "real.txt", root / "link.txt");
    fs::create_directory_symlink(home.path("outside"), root / "linkdir");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root / "sock").string();
    // sun_path is a fixed array and strcpy checks no bounds, so the length is tested first; the
    // strict comparison leaves room for the closing zero byte.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With no ignore patterns, whatever is missing from the map was left out for its file type.
    LocalScanner scanner(root, {});
    auto map = scanner.snapshot();
    ::close(sock);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.count("real.txt"));
    auto alone = scanner.left_alone();
    // Directory order is not specified, so the list is sorted before it is compared.
    std::sort(alone.begin(), alone.end());
    EXPECT_EQ(alone, (std::vector<std::string>{"link.txt", "linkdir", "pipe", "sock"}));
}

TEST(LocalScanner, CreatesAMissingRoot) {
    TestHome home;
    auto root = home.path("a/b/sync");
    LocalScanner scanner(root, {});
    // The missing parents a and a/b are created too, and a new root gives an empty map, not an
    // error.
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
        // Root passes over permission bits and would list the folder in spite of its mode, so the
        // scan runs while this guard is in scope. The map is declared outside the block to outlive
        // it.
        WithoutDacOverride drop;
        map = scanner.snapshot();
    }
    fs::permissions(root / "locked", fs::perms::owner_all);
    // The folder keeps its entry, as its metadata needs rights on the parent only. It must also be
    // reported, or it would look like an empty folder.
    EXPECT_TRUE(map.count("locked"));
    EXPECT_FALSE(map.count("locked/a.txt"));
    EXPECT_TRUE(map.count("open/b.txt"));
    EXPECT_EQ(scanner.unreadable_folders(), std::vector<std::string>{"locked"});
}

// A folder that can be listed but not entered gives names without metadata:
// reading it as holding nothing would make the pass delete its content.
TEST(LocalScanner, AFolderListableButNotEnterableIsUnreadableAsAWhole) {
    TestHome home;
    auto root = home.path("sync");
    write_file(root / "half/a.txt", "a");
    write_file(root / "half/sub/b.txt", "b");
    fs::permissions(root / "half", fs::perms::owner_read);
    LocalScanner scanner(root, {});
    std::map<std::string, LocalEntry> map;
    {
        WithoutDacOverride drop;
        map = scanner.snapshot();
    }
    fs::permissions(root / "half", fs::perms::owner_all);
    EXPECT_TRUE(map.count("half"));
    EXPECT_FALSE(map.count("half/a.txt"));
    EXPECT_FALSE(map.count("half/sub"));
    // Both names inside fail, yet the folder is reported once and neither child is listed.
    EXPECT_EQ(scanner.unreadable_folders(), std::vector<std::string>{"half"});
}

TEST(Md5File, MatchesKnownDigestsAcrossChunkSizes) {
    TestHome home;
    write_file(home.path("empty"), "");
    write_file(home.path("abc"), "abc");
    EXPECT_EQ(md5_file(home.path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_file(home.path("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // 3007 bytes in chunks of 1000 make three full reads and a last one of 7, so a short final
    // chunk is covered.
    std::string big(3 * 1000 + 7, 'q');
    write_file(home.path("big"), big);
    EXPECT_EQ(md5_file(home.path("big"), 1000), md5_file(home.path("big")));
    // A file that cannot be opened throws; it must not pass for an empty one, which has a valid
    // digest.
    EXPECT_THROW(md5_file(home.path("missing")), PelkError);
}

}  // namespace
}  // namespace pelk
