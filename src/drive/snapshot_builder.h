#pragma once
// The naming of a snapshot: Drive items, folder by folder in the service's
// order, become relative paths made of Windows-safe names, export extensions
// and collision markers. The recursive walk and the snapshot derived from the
// changes feed both go through it, so the same item gets the same path either way.
#include <map>
#include <string>

#include "models.h"

namespace pelk {

// The local name of an item before any collision is settled: its safe name
// and, for an exportable Google document, the export extension.
std::string snapshot_display_name(const RemoteEntry& plain);

class SnapshotBuilder {
public:
    // Adds `plain` (an item with its Drive name in `name`) as a child of the
    // folder at `base` ("" for the synced folder itself). Children must come in
    // the service's order: the first of two equal names keeps the plain one.
    const RemoteEntry& add(const std::string& base, RemoteEntry plain);

    const std::map<std::string, RemoteEntry>& entries() const { return entries_; }
    std::map<std::string, RemoteEntry> take() { return std::move(entries_); }

private:
    std::map<std::string, RemoteEntry> entries_;
};

}  // namespace pelk
