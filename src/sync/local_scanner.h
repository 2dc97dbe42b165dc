#pragma once
// Reads the local sync root into a map of LocalEntry records, one per file
// and folder below the root, leaving out what the ignore patterns name. Only
// regular files and folders take part; symbolic links are never followed.
// The scan reads listings and one metadata record per entry; it never opens a file.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models.h"
#include "sync/ignore_matcher.h"

namespace pelk {

class LocalScanner {
public:
    LocalScanner(const std::filesystem::path& root, const std::vector<std::string>& ignore_patterns);

    // Creates a missing root (throws PelkError when it cannot, or when the
    // root cannot be listed). A folder below the root that cannot be listed
    // keeps its own entry but contributes nothing below it; it is reported by
    // unreadable_folders() so that callers do not read its content as deleted.
    std::map<std::string, LocalEntry> snapshot();

    // Relative paths of the folders the last snapshot could not list whole
    // (a listing that failed part-way, or entries it could not read).
    const std::vector<std::string>& unreadable_folders() const { return _unreadable; }
    // Relative paths of items that are neither regular files nor folders
    // (symbolic links, FIFOs, sockets, devices): not in the snapshot, never
    // opened, and not to be read as deleted either.
    const std::vector<std::string>& left_alone() const { return _left_alone; }
    const std::filesystem::path& root() const { return _root; }

private:
    std::filesystem::path _root;
    IgnoreMatcher _matcher;
    std::vector<std::string> _unreadable;
    std::vector<std::string> _left_alone;
};

}  // namespace pelk
