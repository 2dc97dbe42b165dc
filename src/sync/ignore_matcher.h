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
    // matches() for a walk from the root down that never enters a matching
    // folder: `folded` holds the folded path of the folder being listed
    // (empty for the root); the child's folded name is appended to it (after a
    // "/"), and the child is tested on its own part only, since every part
    // above it was tested on the way down. Needs no allocation once `folded`
    // has grown; the caller cuts `folded` back before the next child.
    bool matches_child(std::u32string& folded, std::string_view name) const;
    bool empty() const { return _folded.empty(); }
    // The patterns after cleaning: trimmed, backslashes turned into "/", empties dropped.
    const std::vector<std::string>& patterns() const { return _patterns; }

private:
    std::vector<std::string> _patterns;
    // A pattern, "/" stripped at both ends and case-folded, with the shape
    // that lets most patterns skip the general matcher.
    struct Folded {
        enum class Shape { EXACT, SUFFIX, PREFIX, GLOB };
        std::u32string pattern;
        Shape shape = Shape::GLOB;
        std::u32string fixed;  // the text without its "*" (EXACT, SUFFIX, PREFIX)
        // Whether a whole path can match where none of its parts does (a
        // "*" or "?" that crosses "/", or a "/" in the pattern).
        bool spans_parts = true;
        bool matches(std::u32string_view text) const;
    };
    std::vector<Folded> _folded;
    // Whether a pattern matches `whole` (a folded path) or one of the "/"-separated `parts`.
    bool _matches(std::u32string_view whole, std::u32string_view parts) const;
};

// Case-folded code points of UTF-8 text; bytes that are not valid UTF-8 are
// taken one by one, lower-cased when ASCII.
std::u32string fold_case(std::string_view text);
// fold_case() appended to `out`.
void fold_case_into(std::string_view text, std::u32string& out);
// Shell-style match of a whole text against a pattern, both already folded.
bool glob_match(std::u32string_view pattern, std::u32string_view text);

}  // namespace pelk
