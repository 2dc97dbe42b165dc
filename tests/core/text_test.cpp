/*
 * Checks the helpers for splitting and numbering file names, saving files atomically and handling
 * UTF-8 text. The name tests are pure string work, with the set of taken names supplied as a
 * callback, while the path and save tests use real files in a TestHome. The numbering tests build
 * on the stem and extension rules, since the number goes between the two.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include "core/text.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;

TEST(Text, StemAndExtensionTable) {
    // The last dot splits the name unless it is the first or last character: ".a.b" gives ".a" and
    // ".b", but ".env" and "a." have no extension.
    struct Case { const char* name; const char* stem; const char* ext; };
    const Case cases[] = {
        {"a.txt", "a", ".txt"}, {".env", ".env", ""}, {"x.tar.gz", "x.tar", ".gz"}, {"a.", "a.", ""},
        {"noext", "noext", ""}, {"..", "..", ""}, {".a.b", ".a", ".b"}, {"relatório.PDF", "relatório", ".PDF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_stem(c.name), c.stem) << c.name;
        EXPECT_EQ(name_extension(c.name), c.ext) << c.name;
    }
}

TEST(Text, FreeNumberedNameSkipsTakenNames) {
    const std::set<std::string> taken = {"r.txt", "r (2).txt", "r (3).txt", ".env", "x.tar (2).gz"};
    auto exists = [&](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(free_numbered_name("new.txt", exists), "new.txt");
    // Numbers start at 2 and count up to the first free one; 2 and 3 are taken here, so 4 is the
    // result.
    EXPECT_EQ(free_numbered_name("r.txt", exists), "r (4).txt");
    EXPECT_EQ(free_numbered_name(".env", exists), ".env (2)");
    EXPECT_EQ(free_numbered_name("x.tar.gz", [](const std::string& n) { return n == "x.tar.gz"; }), "x.tar (2).gz");
}

TEST(Text, FreeLocalPathCountsDanglingLinks) {
    pelk::testing::TestHome home;
    pelk::testing::write_file(home.path("d/a.txt"), "1");
    // The link's target doesn't exist, so a check that follows links would call this name free,
    // and a save there would go through the link.
    fs::create_symlink(home.path("d/missing"), home.path("d/a (2).txt"));
    EXPECT_EQ(free_local_path(home.path("d/a.txt")), home.path("d/a (3).txt"));
    EXPECT_EQ(free_local_path(home.path("d/b.txt")), home.path("d/b.txt"));
}

TEST(Text, AtomicSaveReplacesTargetWithOwnerOnlyFile) {
    pelk::testing::TestHome home;
    const fs::path target = home.path("sub/dir/store.bin");
    // A stale temporary file readable by others is replaced, not reused as is.
    pelk::testing::write_file(target.string() + ".tmp", "stale and longer than the new content");
    ::chmod((target.string() + ".tmp").c_str(), 0644);
    pelk::testing::write_file(target, "old");
    // The explicit length keeps the zero byte and what follows it; a plain C string would end
    // after "new".
    save_file_atomically(target, std::string("new\0bytes", 9));
    EXPECT_EQ(pelk::testing::read_file(target), std::string("new\0bytes", 9));
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Text, AtomicSaveFailureReachesCaller) {
    pelk::testing::TestHome home;
    // The child entry keeps the target a non-empty folder, which a file can't replace by renaming.
    fs::create_directories(home.path("target_is_dir/x"));
    EXPECT_THROW(save_file_atomically(home.path("target_is_dir"), "x"), fs::filesystem_error);
}

TEST(Text, TrimAndLength) {
    EXPECT_EQ(trim_whitespace("  \t a b \n"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0pasta\xE3\x80\x80"), "pasta");  // NBSP, ideographic space
    EXPECT_EQ(trim_whitespace("   "), "");
    // Six bytes but four code points, as ç and ã take two bytes each.
    EXPECT_EQ(utf8_length("ação"), 4u);
    EXPECT_TRUE(is_valid_utf8("ação"));
    EXPECT_FALSE(is_valid_utf8("\xC3("));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}
