/*
 * Builds keys that are equal when a file system would take two names for one, and finds out by
 * trial whether a root's file system ignores letter case. same_name_key builds on nfc_form, and
 * its folds_case flag is the kind of answer local_folds_case gives. The text functions keep no
 * state; the probe briefly writes a file below the root.
 */
#include "sync/name_forms.h"

#include <utf8proc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/constants.h"
#include "core/files.h"
#include "sync/ignore_matcher.h"

namespace pelk {

std::string nfc_form(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) ascii = false;
    if (ascii) return std::string(text);
    utf8proc_uint8_t* out = nullptr;
    // The length is passed because a string_view need not end in a zero byte. As an example, "e"
    // plus a combining acute (65 CC 81) becomes the single letter C3 A9.
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &out,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc allocates the result with malloc, so free releases it, also when the string built
    // below throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0 || !out) return std::string(text);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::u32string same_name_key(std::string_view name, bool folds_case) {
    std::u32string out;
    out.reserve(name.size());
    // Plain ASCII, most names, is its own composed form, and folds to lower case.
    bool ascii = true;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        out.push_back(folds_case && c >= 'A' && c <= 'Z' ? char32_t(c + 32) : char32_t(c));
    }
    if (ascii) return out;
    // The ASCII letters gathered so far are dropped, since a combining mark may merge with the
    // last of them.
    out.clear();
    const std::string composed = nfc_form(name);
    if (folds_case) return fold_case(composed);
    // Keys made with different folds_case values must not be compared: these hold bytes, not
    // folded characters.
    for (unsigned char c : composed) out.push_back(c);  // bytes: only equality matters
    return out;
}

bool local_folds_case(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // Gives each call in this process its own probe name, also across threads.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const fs::path folder = root / PELK_FOLDER;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const std::string name = "case-probe-" + std::to_string(++counter);
    const fs::path probe = folder / name;
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    {
        std::FILE* f = open_new_file(probe);
        if (!f) return false;
        std::fclose(f);
    }
    // Must run while the probe exists: "CASE-PROBE-1" is found only if it reaches "case-probe-1".
    const bool folds = fs::exists(fs::symlink_status(folder / upper, ec));
    fs::remove(probe, ec);
    return folds;
}

}  // namespace pelk
