/*
 * Prepares ignore patterns once and then tests many paths against them. The constructor cleans and
 * case-folds each pattern and sorts it into a shape, so that simple ones need only a text
 * comparison and the rest go to glob_match(). Paths pass through the same folding, which both
 * sides need for equal names to compare equal. matches() takes a full path and matches_child()
 * extends a path the caller keeps during a walk; both end in _matches(), where the first pattern
 * that fits decides.
 */
#include "sync/ignore_matcher.h"

#include <utf8proc.h>

#include <cstdlib>

#include "core/per_thread.h"

namespace pelk {
namespace {

// The result is a view into the caller's text, empty when there is nothing but white space.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::u32string_view strip_slashes(std::u32string_view s) {
    while (!s.empty() && s.front() == U'/') s.remove_prefix(1);
    while (!s.empty() && s.back() == U'/') s.remove_suffix(1);
    return s;
}

std::string with_slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Matches one bracket expression starting at pattern[p] == '['. Returns the
// index after the closing ']' and sets `hit`, or npos when the bracket does
// not close (the '[' is then an ordinary character).
std::size_t match_bracket(std::u32string_view pattern, std::size_t p, char32_t c, bool& hit) {
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && pattern[i] == U'!') {
        negate = true;
        ++i;
    }
    // A "]" in first place, also after "!", is an ordinary member: "[]a]" matches "]" or "a".
    const std::size_t first = i;
    bool found = false;
    while (i < pattern.size() && (pattern[i] != U']' || i == first)) {
        char32_t lo = pattern[i];
        // A "-" makes a range only with a character other than "]" after it, so "[a-]" matches "a"
        // or "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == U'-' && pattern[i + 2] != U']') {
            char32_t hi = pattern[i + 2];
            if (lo <= c && c <= hi) found = true;
            i += 3;
        } else {
            if (lo == c) found = true;
            ++i;
        }
    }
    // `hit` is left untouched here, so the caller has to look at the returned index first.
    if (i >= pattern.size()) return std::u32string_view::npos;
    // For "[!a-c]" and "b", found and negate are both true, so hit is false; for "x" it is true.
    hit = found != negate;
    return i + 1;
}

}  // namespace

std::u32string fold_case(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    fold_case_into(text, out);
    return out;
}

void fold_case_into(std::string_view text, std::u32string& out) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t pos = 0;
    const auto len = static_cast<utf8proc_ssize_t>(text.size());
    while (pos < len) {
        const unsigned char ascii = static_cast<unsigned char>(text[static_cast<std::size_t>(pos)]);
        if (ascii < 0x80) {
            // Most names are plain ASCII, whose folding is lower case.
            out.push_back(ascii >= 'A' && ascii <= 'Z' ? char32_t(ascii + 32) : char32_t(ascii));
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, len - pos, &cp);
        if (n <= 0) {
            // Not UTF-8: keep the byte as its own character.
            unsigned char b = static_cast<unsigned char>(text[static_cast<std::size_t>(pos)]);
            // A stray byte lands in the surrogate range, which valid UTF-8 cannot produce: 0xFF
            // becomes 0xDCFF. It thus never equals a real character, and different bytes stay
            // different.
            out.push_back(b < 0x80 && b >= 'A' && b <= 'Z' ? char32_t(b + 32) : char32_t(0xDC00 + b));
            ++pos;
            continue;
        }
        pos += n;
        utf8proc_int32_t buf[8];
        // One character can fold to several, as "ß" does to "ss", so the output may have more
        // characters than the input.
        utf8proc_ssize_t m = utf8proc_decompose_char(cp, buf, 8, UTF8PROC_CASEFOLD, nullptr);
        // A negative count is an error and one above 8 means that buf was too small; the character
        // is then kept unfolded.
        if (m <= 0 || m > 8) {
            out.push_back(static_cast<char32_t>(cp));
            continue;
        }
        for (utf8proc_ssize_t k = 0; k < m; ++k) out.push_back(static_cast<char32_t>(buf[k]));
    }
}

// Going back to the last "*" is enough, because a longer match for an earlier one could gain
// nothing. With "*ab" and "aab", "b" fails against the second "a"; the "*" then takes the first
// "a" and "ab" fits the rest. Both sides are compared as they are, so they must be folded
// beforehand.
bool glob_match(std::u32string_view pattern, std::u32string_view text) {
    // Iterative matcher: on a mismatch, let the last `*` take one more character.
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::u32string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char32_t pc = pattern[p];
            if (pc == U'*') {
                star_p = p++;
                star_t = t;
                continue;
            }
            if (pc == U'?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == U'[') {
                bool hit = false;
                std::size_t next = match_bracket(pattern, p, text[t], hit);
                // A closed bracket that misses falls through to the retry below; an unclosed one
                // is compared as a plain "[".
                if (next != std::u32string_view::npos) {
                    if (hit) {
                        p = next;
                        ++t;
                        continue;
                    }
                } else if (text[t] == U'[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        // Also reached when the pattern is used up but text remains. Without a "*" to stretch,
        // nothing can make up for the mismatch.
        if (star_p == std::u32string_view::npos) return false;
        p = star_p + 1;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    // Trailing "*" may stand for nothing, so "a*" matches "a".
    return p == pattern.size();
}

IgnoreMatcher::IgnoreMatcher(const std::vector<std::string>& patterns) {
    for (const auto& raw : patterns) {
        std::string cleaned = with_slashes(trim(raw));
        if (cleaned.empty()) continue;
        Folded folded;
        folded.pattern = fold_case(strip_slashes(cleaned));
        const std::u32string& p = folded.pattern;
        const auto special = [](char32_t c) { return c == U'*' || c == U'?' || c == U'['; };
        const auto plain = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                if (special(p[i])) return false;
            return true;
        };
        // "build" becomes EXACT, "*.tmp" SUFFIX with ".tmp", and "temp*" PREFIX with "temp". A
        // lone "*" or one in the middle, as in "a*b", keeps the default GLOB.
        if (plain(0, p.size())) {
            folded.shape = Folded::Shape::EXACT;
            folded.fixed = p;
        } else if (p.size() > 1 && p.front() == U'*' && plain(1, p.size())) {
            folded.shape = Folded::Shape::SUFFIX;
            folded.fixed = p.substr(1);
        } else if (p.size() > 1 && p.back() == U'*' && plain(0, p.size() - 1)) {
            folded.shape = Folded::Shape::PREFIX;
            folded.fixed = p.substr(0, p.size() - 1);
        }
        // Without a "/", a suffix that ends the whole path also ends its last part, and a prefix
        // likewise starts the first, so testing the parts is enough. Fixed text with a "/" can
        // match only the whole path.
        folded.spans_parts = folded.shape == Folded::Shape::GLOB || folded.fixed.find(U'/') != std::u32string::npos;
        _folded.push_back(std::move(folded));
        _patterns.push_back(std::move(cleaned));
    }
}

bool IgnoreMatcher::matches(std::string_view relative_path) const {
    if (_folded.empty()) return false;
    // Reused from call to call: a pass asks this for every path of a tree.
    static auto* buffers = new PerThread<std::u32string>();
    std::u32string& path = buffers->get();
    path.clear();
    fold_case_into(relative_path, path);
    for (char32_t& c : path)
        if (c == U'\\') c = U'/';
    // `whole` points into the reused buffer, which must not change until _matches() returns.
    // "\Docs\A.txt" arrives here as "docs/a.txt".
    const std::u32string_view whole = strip_slashes(std::u32string_view(path));
    return _matches(whole, whole);
}

}  // namespace pelk

namespace pelk {

bool IgnoreMatcher::Folded::matches(std::u32string_view text) const {
    switch (shape) {
        case Shape::EXACT: return text == fixed;
        // The size test comes first because the subtraction would wrap around for a text shorter
        // than the suffix; substr() in PREFIX simply stops at the end.
        case Shape::SUFFIX: return text.size() >= fixed.size() && text.substr(text.size() - fixed.size()) == fixed;
        case Shape::PREFIX: return text.substr(0, fixed.size()) == fixed;
        case Shape::GLOB: break;
    }
    return glob_match(pattern, text);
}

bool IgnoreMatcher::matches_child(std::u32string& folded, std::string_view name) const {
    // With no patterns `folded` stays as it was, without the child's name.
    if (_folded.empty()) return false;
    if (!folded.empty()) folded.push_back(U'/');
    // Taken after the "/" so that the parts begin with the child: "docs" and "A.txt" give
    // "docs/a.txt" with start 5, and only "a.txt" is tested as a part.
    const std::size_t start = folded.size();
    fold_case_into(name, folded);
    // A backslash separates parts as "/" does, as in matches().
    for (std::size_t i = start; i < folded.size(); ++i)
        if (folded[i] == U'\\') folded[i] = U'/';
    return _matches(strip_slashes(std::u32string_view(folded)), std::u32string_view(folded).substr(start));
}

bool IgnoreMatcher::_matches(std::u32string_view whole, std::u32string_view parts) const {
    for (const auto& pattern : _folded) {
        // Where no "*" or "?" can cross a "/", the parts alone decide.
        if (pattern.spans_parts && pattern.matches(whole)) return true;
        std::size_t from = 0;
        // Runs one step past the end so that the last part, which has no "/" after it, is tested
        // too: "a/b" gives "a" at i = 1 and "b" at i = 3.
        for (std::size_t i = 0; i <= parts.size(); ++i) {
            if (i < parts.size() && parts[i] != U'/') continue;
            if (pattern.matches(parts.substr(from, i - from))) return true;
            from = i + 1;
        }
    }
    return false;
}

}  // namespace pelk
