// Version identifiers: the normalisations and the order that PEP 440 lists.
#include <gtest/gtest.h>

#include <vector>

#include "updates/pep440.h"

namespace pelk {
namespace {

// Drives Pep440Version from text through parse to its normal form, its ordering and its equality.
// The tables pair an input with the result wanted from it, and refusals show up as an empty
// optional. The order and equality tests build their operands through the helper v, so a text that
// does not parse is reported there by name.
TEST(Pep440, NormalisesEverySpellingTheStandardAccepts) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"1.0", "1.0"},
        {"1.1RC1", "1.1rc1"},             // case
        {"00", "0"},                      // integers
        {"09000", "9000"},
        {"1.0+foo0100", "1.0+foo0100"},   // not in local words
        {"1.1.a1", "1.1a1"},              // pre-release separators
        {"1.1-a1", "1.1a1"},
        {"1.0a.1", "1.0a1"},
        {"1.0a_1", "1.0a1"},
        {"1.1alpha1", "1.1a1"},           // pre-release spellings
        {"1.1beta2", "1.1b2"},
        {"1.1c3", "1.1rc3"},
        {"1.1pre4", "1.1rc4"},
        {"1.1preview5", "1.1rc5"},
        {"1.2a", "1.2a0"},                // implicit pre-release number
        {"1.0a.", "1.0a0"},
        {"1.2-post2", "1.2.post2"},       // post-release separators
        {"1.2post2", "1.2.post2"},
        {"1.2.post-2", "1.2.post2"},
        {"1.2_post_2", "1.2.post2"},
        {"1.0-r4", "1.0.post4"},          // post-release spellings
        {"1.0-rev4", "1.0.post4"},
        {"1.2.post", "1.2.post0"},        // implicit post-release number
        {"1.0-1", "1.0.post1"},           // implicit post-release
        {"1.2-dev2", "1.2.dev2"},         // development release separators
        {"1.2dev2", "1.2.dev2"},
        {"1.2.dev", "1.2.dev0"},          // implicit development number
        {"1.0+ubuntu-1", "1.0+ubuntu.1"}, // local separators
        {"1.0+Ubuntu_01", "1.0+ubuntu.1"},
        {"v1.0", "1.0"},                  // preceding v
        {"V1.0", "1.0"},
        {" 1.0\n", "1.0"},                // surrounding white space
        {"1!1.0", "1!1.0"},               // epoch
        {"0!1.0", "1.0"},
        {"1.0a1-1", "1.0a1.post1"},
        {"1.0rc1.post2.dev3+local.7", "1.0rc1.post2.dev3+local.7"},
        {"99999999999999999999999.0", "99999999999999999999999.0"},
    };
    // The text is the trace because many rows share a normal form: "1.1.a1" and "1.1-a1" both give
    // "1.1a1".
    for (const auto& [text, normal] : table) {
        SCOPED_TRACE(text);
        const auto v = Pep440Version::parse(text);
        // ASSERT leaves the test here, since the next line dereferences the optional.
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->normalized(), normal);
    }
}

TEST(Pep440, RefusesWhatIsNotAVersion) {
    // Several entries sit one step from an accepted spelling. "1.0a." passes the table above as
    // "1.0a0", because the dot follows a pre-release letter, while "1.0." has nothing for its dot
    // to separate.
    for (const char* text : {"", "v", "a1.0", "1.0.", "1..0", "1.0-", "1.0+", "1.0+a..b", "1.0+a-", "1!", "!1.0",
                             "1.0 beta", "1,0", "1.0ab", "1.0.post1.post2", "1.0.dev1a1", "1.0_", "4.0.0-final"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Pep440Version::parse(text).has_value());
    }
}

// Parses a text the caller expects to be valid. A failed parse marks the test as failed but still
// returns a version, so the comparison that called it can finish.
Pep440Version v(const char* text) {
    auto parsed = Pep440Version::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // The argument of value_or is evaluated even when parsed holds a value, so "0" must itself
    // parse.
    return parsed.value_or(*Pep440Version::parse("0"));
}

TEST(Pep440, OrdersAsTheStandardsListing) {
    // The standard's own listing of suffixes in order, then epochs.
    const std::vector<const char*> ascending = {
        "1.dev0",           "1.0.dev456",      "1.0a1",
        "1.0a2.dev456",     "1.0a12.dev456",   "1.0a12",
        "1.0b1.dev456",     "1.0b2",           "1.0b2.post345.dev456",
        "1.0b2.post345",    "1.0rc1.dev456",   "1.0rc1",
        "1.0",              "1.0+abc",         "1.0+abc.5",
        "1.0+abc.7",        "1.0+5",           "1.0.post456.dev34",
        "1.0.post456",      "1.0.15",          "1.1.dev1",
        "4.0.0",            "4.0.1",           "4.10",
        "99999999999999999999999",             "1!0.1",
    };
    // Neighbours alone are compared, and i + 1 < size() avoids the wrap that size() - 1 would give
    // on an empty list. The release number outranks suffixes, so "1.0.post456" comes before
    // "1.0.15", and numbers compare as numbers, so "1.0a2.dev456" comes before "1.0a12.dev456".
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1]));
        // The reverse comparison catches an operator that answers true both ways.
        EXPECT_FALSE(v(ascending[i + 1]) < v(ascending[i]));
    }
}

TEST(Pep440, EqualVersionsWrittenDifferently) {
    const std::vector<std::pair<const char*, const char*>> equal = {
        {"1.0", "1.0.0"}, {"4.0.0", "4"}, {"1.0a", "1.0alpha0"}, {"1.0.post0", "1.0-0"}, {"v1.0rc1", "1.0c1"},
        {"0!2.0", "2.0"}, {"1.0+ABC.01", "1.0+abc.1"}};
    // Equality cannot be a comparison of normal forms: the first table keeps "1.0" as "1.0", yet
    // it must equal "1.0.0" because trailing zeros of the release do not count.
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(std::string(a) + " == " + b);
        EXPECT_TRUE(v(a) == v(b));
    }
}

}  // namespace
}  // namespace pelk
