#pragma once
// Names as file systems compare them. Drive keeps a name's bytes as they were
// sent, so the same name may arrive composed (NFC, as Windows and Linux
// programs write it) or decomposed (NFD, as macOS writes it); and Windows and
// macOS keep one item per name whatever its letter case.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

// The composed form (NFC) of UTF-8 text; text that is not UTF-8 comes back unchanged.
std::string nfc_form(std::string_view text);

// The text two names share when a file system takes them for one: the
// composed form, with letter case folded when the file system folds it.
std::u32string same_name_key(std::string_view name, bool folds_case);

// Whether the file system of `root` takes names that differ only in letter
// case for one: a probe file is created in the program's own folder below
// the root and looked up under another case. False when it cannot tell.
bool local_folds_case(const std::filesystem::path& root);

}  // namespace pelk
