// The canonical form against bytes written by an independent writer
// (data/make_canonical_cases.py, run once; its output is committed).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "updates/canonical_json.h"

namespace pelk {
namespace {

// Reads stored cases, passes the input texts through parse_json_exact and canonical_json, and
// compares the result byte for byte with the expected text. A second test feeds malformed texts to
// the same parser, which must answer with an empty optional.
nlohmann::json load_cases() {
    std::ifstream in(std::string(PELK_UPDATES_TEST_DATA) + "/canonical_cases.json");
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(CanonicalForm, MatchesTheIndependentWriterOnEveryCase) {
    const auto cases = load_cases();
    // An empty case file would let the loop below pass without checking anything.
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto parsed = parse_json_exact(c["input"].get<std::string>());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(canonical_json(*parsed), c["canonical"].get<std::string>());
    }
}

TEST(CanonicalForm, TextThatIsNotJsonIsRefused) {
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{\"a\":\"\\ud800\"}", "{} x", "NaN"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_exact(text).has_value());
    }
}

}  // namespace
}  // namespace pelk
