#include "updates/pep440.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace pelk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// Digits with their leading zeros removed ("007" -> "7", "000" -> "0").
std::string canonical_number(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool all_digits(const std::string& s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A cursor over the lower-cased text; each optional part is tried at a
// position and given back when it does not match.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek(std::size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
    bool skip_separator() {
        if (is_separator(peek())) {
            ++pos;
            return true;
        }
        return false;
    }
    std::string digits() {
        const std::size_t start = pos;
        while (is_digit(peek())) ++pos;
        return std::string(text.substr(start, pos - start));
    }
    bool word(std::string_view w) {
        if (text.substr(pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }
    // The first of `words` found here, longer spellings listed first.
    template <std::size_t N>
    std::string_view one_of(const std::array<std::string_view, N>& words) {
        for (auto w : words)
            if (word(w)) return w;
        return {};
    }
};

std::string_view normalized_pre_label(std::string_view label) {
    if (label == "alpha" || label == "a") return "a";
    if (label == "beta" || label == "b") return "b";
    return "rc";  // c, rc, pre, preview
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<Pep440Version> Pep440Version::parse(std::string_view raw) {
    while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    std::string lowered(raw);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Cursor in{lowered};
    Pep440Version v;

    in.word("v");
    // Epoch or the first release number: the same digits, told apart by "!".
    std::string first = in.digits();
    if (first.empty()) return std::nullopt;
    if (in.peek() == '!') {
        ++in.pos;
        v.epoch_ = canonical_number(first);
        first = in.digits();
        if (first.empty()) return std::nullopt;
    }
    v.release_.push_back(canonical_number(first));
    while (in.peek() == '.' && is_digit(in.peek(1))) {
        ++in.pos;
        v.release_.push_back(canonical_number(in.digits()));
    }

    // Pre-release: [sep] label [sep] [number].
    {
        const std::size_t start = in.pos;
        in.skip_separator();
        static constexpr std::array<std::string_view, 8> labels = {"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"};
        const std::string_view label = in.one_of(labels);
        if (label.empty()) {
            in.pos = start;
        } else {
            v.pre_label_ = normalized_pre_label(label);
            // The separator before the number is taken even when no number
            // follows ("1.0a." is "1.0a0"), as the standard's pattern does.
            in.skip_separator();
            const std::string n = in.digits();
            v.pre_number_ = n.empty() ? "0" : canonical_number(n);
        }
    }

    // Post-release: "-N", or [sep] label [sep] [number].
    {
        const std::size_t start = in.pos;
        if (in.peek() == '-' && is_digit(in.peek(1))) {
            ++in.pos;
            v.post_ = canonical_number(in.digits());
        } else {
            in.skip_separator();
            static constexpr std::array<std::string_view, 3> labels = {"post", "rev", "r"};
            if (in.one_of(labels).empty()) {
                in.pos = start;
            } else {
                in.skip_separator();
                const std::string n = in.digits();
                v.post_ = n.empty() ? "0" : canonical_number(n);
            }
        }
    }

    // Development release: [sep] "dev" [sep] [number].
    {
        const std::size_t start = in.pos;
        in.skip_separator();
        if (!in.word("dev")) {
            in.pos = start;
        } else {
            in.skip_separator();
            const std::string n = in.digits();
            v.dev_ = n.empty() ? "0" : canonical_number(n);
        }
    }

    // Local version: "+" then alphanumeric parts joined by separators.
    if (in.peek() == '+') {
        ++in.pos;
        for (;;) {
            const std::size_t start = in.pos;
            while (is_alnum(in.peek())) ++in.pos;
            if (in.pos == start) return std::nullopt;
            std::string part(lowered.substr(start, in.pos - start));
            v.local_.push_back(all_digits(part) ? canonical_number(part) : part);
            if (!is_separator(in.peek())) break;
            ++in.pos;
        }
    }
    if (!in.at_end()) return std::nullopt;
    return v;
}

std::string Pep440Version::normalized() const {
    std::string out;
    if (epoch_ != "0") out += epoch_ + "!";
    for (std::size_t i = 0; i < release_.size(); ++i) {
        if (i) out += '.';
        out += release_[i];
    }
    if (!pre_label_.empty()) out += pre_label_ + pre_number_;
    if (post_) out += ".post" + *post_;
    if (dev_) out += ".dev" + *dev_;
    for (std::size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i];
    return out;
}

std::strong_ordering Pep440Version::operator<=>(const Pep440Version& o) const {
    if (auto c = compare_numbers(epoch_, o.epoch_); c != 0) return c;

    // Release, with trailing zeros ignored.
    auto significant = [](const std::vector<std::string>& r) {
        std::size_t n = r.size();
        while (n > 0 && r[n - 1] == "0") --n;
        return n;
    };
    const std::size_t na = significant(release_), nb = significant(o.release_);
    for (std::size_t i = 0; i < std::min(na, nb); ++i)
        if (auto c = compare_numbers(release_[i], o.release_[i]); c != 0) return c;
    if (na != nb) return na <=> nb;

    // Pre-release: a bare dev release sorts before every pre-release of the
    // same version, and no pre-release after all of them.
    auto pre_rank = [](const Pep440Version& v) {
        if (v.pre_label_.empty() && !v.post_ && v.dev_) return 0;
        if (v.pre_label_.empty()) return 2;
        return 1;
    };
    const int ra = pre_rank(*this), rb = pre_rank(o);
    if (ra != rb) return ra <=> rb;
    if (ra == 1) {
        if (auto c = pre_label_ <=> o.pre_label_; c != 0) return c;  // "a" < "b" < "rc"
        if (auto c = compare_numbers(pre_number_, o.pre_number_); c != 0) return c;
    }

    // Post-release: none sorts first.
    if (post_.has_value() != o.post_.has_value()) return post_.has_value() ? std::strong_ordering::greater
                                                                          : std::strong_ordering::less;
    if (post_)
        if (auto c = compare_numbers(*post_, *o.post_); c != 0) return c;

    // Development release: none sorts last.
    if (dev_.has_value() != o.dev_.has_value()) return dev_.has_value() ? std::strong_ordering::less
                                                                       : std::strong_ordering::greater;
    if (dev_)
        if (auto c = compare_numbers(*dev_, *o.dev_); c != 0) return c;

    // Local version: none sorts first; parts compare one by one, numbers
    // above words, numbers by value, words as text; a prefix sorts first.
    for (std::size_t i = 0; i < std::min(local_.size(), o.local_.size()); ++i) {
        const bool num_a = all_digits(local_[i]), num_b = all_digits(o.local_[i]);
        if (num_a != num_b) return num_a ? std::strong_ordering::greater : std::strong_ordering::less;
        auto c = num_a ? compare_numbers(local_[i], o.local_[i]) : local_[i] <=> o.local_[i];
        if (c != 0) return c;
    }
    return local_.size() <=> o.local_.size();
}

}  // namespace pelk
