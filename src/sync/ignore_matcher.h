#pragma once
// Decides whether a relative path is left out of synchronisation. Patterns
// are shell-style (`*` also crosses "/", `?`, `[abc]`, `[!a-z]`) and compared
// without regard to letter case in any script, as Windows file names are.
// Each pattern is tried against the whole path, its last component and each
// component on its own.
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class IgnoreMatcher {
public:
    explicit IgnoreMatcher(const std::vector<std::string>& patterns);

    bool matches(std::string_view relative_path) const;
    // The patterns after cleaning: trimmed, backslashes turned into "/", empties dropped.
    const std::vector<std::string>& patterns() const { return _patterns; }

private:
    std::vector<std::string> _patterns;
    std::vector<std::u32string> _folded;  // "/" stripped at both ends, case-folded
};

// Case-folded code points of UTF-8 text; bytes that are not valid UTF-8 are
// taken one by one, lower-cased when ASCII.
std::u32string fold_case(std::string_view text);
// Shell-style match of a whole text against a pattern, both already folded.
bool glob_match(std::u32string_view pattern, std::u32string_view text);

}  // namespace pelk
