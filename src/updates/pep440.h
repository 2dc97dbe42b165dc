#pragma once
// Version identifiers as PEP 440 defines them: parsing with every spelling
// the standard accepts and normalises (upper case, a leading "v", "-", "_"
// or "." between parts, "alpha"/"beta"/"c"/"pre"/"preview"/"rev"/"r", implicit
// numbers, "1.0-1" for a post-release), the normalised text, and the order.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class Pep440Version {
public:
    // Nothing when the text is not a valid version. White space around the
    // text is ignored.
    static std::optional<Pep440Version> parse(std::string_view text);

    // The normalised text: "1!2.0rc1.post0.dev3+ubuntu.1".
    std::string normalized() const;

    // PEP 440 ordering. Release segments compare with trailing zeros
    // ignored, so "1.0" and "1.0.0" are equal.
    std::strong_ordering operator<=>(const Pep440Version& other) const;
    bool operator==(const Pep440Version& other) const { return (*this <=> other) == 0; }

private:
    // Numbers are kept as decimal digits without leading zeros, so a
    // version of any length parses and compares.
    std::string epoch_ = "0";
    std::vector<std::string> release_;
    std::string pre_label_;  // "a", "b", "rc"; empty: no pre-release
    std::string pre_number_;
    std::optional<std::string> post_;
    std::optional<std::string> dev_;
    std::vector<std::string> local_;  // lower case; empty: no local version
};

}  // namespace pelk
