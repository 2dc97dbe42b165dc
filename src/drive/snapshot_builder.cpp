#include "drive/snapshot_builder.h"

#include "drive/drive_names.h"

namespace pelk {

std::string snapshot_display_name(const RemoteEntry& plain) {
    std::string display = _safe_sync_name(plain.name, plain.file_id);
    if (!plain.is_folder) {
        if (auto format = export_format(plain.mime_type)) {
            const std::string ext(format->extension);
            if (display.size() < ext.size() || ascii_lower(display.substr(display.size() - ext.size())) != ext) {
                // Room for the extension: a name that long is cut before it.
                if (display.size() + ext.size() > MAX_NAME_BYTES) display = _safe_sync_name(plain.name + ext, plain.file_id);
                else display += ext;
            }
        }
    }
    return display;
}

const RemoteEntry& SnapshotBuilder::add(const std::string& base, RemoteEntry entry) {
    std::string display = snapshot_display_name(entry);
    auto path_of = [&](const std::string& name) { return base.empty() ? name : base + "/" + name; };
    std::string path = path_of(display);
    if (entries_.count(path)) {
        const std::string plain = display;
        display = _disambiguate_name(plain, entry.file_id);
        path = path_of(display);
        // Two IDs may share their first six characters: the whole ID settles it.
        if (entries_.count(path)) {
            display = _disambiguate_name_full(plain, entry.file_id);
            path = path_of(display);
            // Only a Drive name that already carries this very marker can still collide.
            for (int n = 2; entries_.count(path); ++n) {
                display = _disambiguate_name_full(plain, entry.file_id + "-" + std::to_string(n));
                path = path_of(display);
            }
        }
    }
    entry.name = display;
    entry.relative_path = path;
    return entries_.emplace(path, std::move(entry)).first->second;
}

}  // namespace pelk
