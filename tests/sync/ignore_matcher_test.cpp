/*
 * Holds ignore patterns to their verdicts in two ways: a table runs once through matches() on the
 * whole path and once through matches_child(), one name at a time from the root. The second run
 * takes its expected value from matches() on each prefix, so the two forms must agree. Separate
 * tests cover the cleaning of raw patterns and glob_match() alone.
 */
#include "sync/ignore_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/constants.h"

namespace pelk {
namespace {

std::vector<std::string> defaults() { return {DEFAULT_IGNORES.begin(), DEFAULT_IGNORES.end()}; }

struct IgnoreCase {
    std::vector<std::string> patterns;
    std::string path;
    // The answer for the full path alone: with x?y, x/y/z is false here although its parent x/y
    // matches.
    bool ignored;
};

class IgnoreTable : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreTable, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(IgnoreMatcher(c.patterns).matches(c.path), c.ignored) << c.path;
}

// The scan's form: one name at a time from the root down, never entering
// a folder that matches, decides as matches() on the path and each folder above.
TEST_P(IgnoreTable, WalkFromTheRootDecidesAsEachPathOnTheWay) {
    const auto& c = GetParam();
    const IgnoreMatcher matcher(c.patterns);
    // Starts empty at the root and goes into each matches_child() call, which is otherwise given a
    // single name and not the folders above it.
    std::u32string folded;
    bool walked = false, expected = false;
    std::size_t start = 0;
    // Stops at the first match on either side. For a/b.txt it takes a, then b.txt, and start
    // becomes 8, past the size of 7.
    while (!walked && !expected && start <= c.path.size()) {
        auto slash = c.path.find('/', start);
        if (slash == std::string::npos) slash = c.path.size();
        walked = matcher.matches_child(folded, std::string_view(c.path).substr(start, slash - start));
        // A match on a folder covers what lies below it: for x/y/z with x?y both sides turn true
        // at x/y, so c.ignored cannot be the expected value here.
        expected = expected || matcher.matches(c.path.substr(0, slash));
        start = slash + 1;
    }
    EXPECT_EQ(walked, expected) << c.path;
}

// A name without a slash, such as venv, is found at any depth, while docs/rascunhos is tied to the
// root. Case folding may change the length: straße equals STRASSE.
INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreTable,
    ::testing::Values(
        IgnoreCase{{}, "a/b.txt", false},
        IgnoreCase{{"  ", "\t"}, "a", false},
        IgnoreCase{{"venv"}, "projeto/venv/lib/a.txt", true},
        IgnoreCase{{"venv"}, "venvs/a", false},
        IgnoreCase{{"Thumbs.db"}, "a/THUMBS.DB", true},
        IgnoreCase{{"*.tmp"}, "x/y/a.TMP", true},
        IgnoreCase{{"build/"}, "src/build", true},
        IgnoreCase{{"build/"}, "build/out/x.o", true},
        IgnoreCase{{".git"}, "x/.git/config", true},
        IgnoreCase{{".git"}, "src/.gitignore", false},
        IgnoreCase{{"docs/rascunhos"}, "docs/rascunhos", true},
        IgnoreCase{{"docs/rascunhos"}, "x/docs/rascunhos", false},
        IgnoreCase{{"docs\\rascunhos"}, "docs/rascunhos", true},
        IgnoreCase{{"docs/*.tmp"}, "docs/sub/a.tmp", true},
        IgnoreCase{{"a?c"}, "abc", true},
        IgnoreCase{{"a?c"}, "abbc", false},
        IgnoreCase{{"[!a-c]x"}, "dx", true},
        IgnoreCase{{"[!a-c]x"}, "bx", false},
        IgnoreCase{{"[ab]x"}, "Bx", true},
        IgnoreCase{{"file[1"}, "file[1", true},
        IgnoreCase{{"ÁRVORE"}, "dados/árvore/x", true},
        IgnoreCase{{"straße"}, "STRASSE", true},
        IgnoreCase{{"ΣΟΦΊΑ*"}, "σοφία.txt", true},
        IgnoreCase{defaults(), ".pelkdrive/lixeira/20240101-000000/a.txt", true},
        IgnoreCase{defaults(), "relatorio.pdf.part", true},
        IgnoreCase{defaults(), "~$relatorio.docx", true},
        IgnoreCase{defaults(), "docs/relatorio.docx", false},
        IgnoreCase{defaults(), "a\\node_modules\\x.js", true},
        IgnoreCase{{"a*b"}, "a/b", true},
        IgnoreCase{{"a*b"}, "a/c", false},
        IgnoreCase{{"x?y"}, "x/y", true},
        IgnoreCase{{"x?y"}, "x/y/z", false},  // the walk never enters x/y, though
        IgnoreCase{{"venv"}, "\\venv\\lib", true},
        IgnoreCase{{"docs/rascunhos"}, "docs\\/rascunhos", false},
        IgnoreCase{{"*.part"}, "a.PART/b.txt", true},
        IgnoreCase{{"~$*"}, "x/~$a", true},
        IgnoreCase{{"~$*"}, "x~$a", false}));

TEST(IgnoreMatcher, CleansPatterns) {
    // Outer blanks are trimmed, backslashes become slashes and patterns with nothing left are
    // dropped; the others keep their order.
    IgnoreMatcher m({"  docs\\tmp  ", "", "   ", "*.bak"});
    EXPECT_EQ(m.patterns(), (std::vector<std::string>{"docs/tmp", "*.bak"}));
}

TEST(GlobMatch, StarCrossesSlashesAndMatchesEmpty) {
    EXPECT_TRUE(glob_match(U"a*", U"a"));
    EXPECT_TRUE(glob_match(U"a*z", U"a/b/c/z"));
    EXPECT_FALSE(glob_match(U"a*z", U"a/b/c/y"));
    // The three stars take two x's each, around the a and the b.
    EXPECT_TRUE(glob_match(U"*a*b*", U"xxaxxbxx"));
}

}  // namespace
}  // namespace pelk
