/*
 * Builds two callbacks over the database: one asks whether it holds records, the other whether a
 * path on disk still matches its record. The root and ignore patterns are captured once, so a
 * changed configuration needs a new call.
 */
#include "sync/service_options.h"

#include "core/files.h"
#include "core/paths.h"
#include "sync/engine_internal.h"
#include "sync/ignore_matcher.h"

namespace fs = std::filesystem;

namespace pelk {

SyncService::StoredState stored_state_for(std::shared_ptr<Database> database, const AppConfig& config) {
    SyncService::StoredState options;
    options.root_has_records = [database] { return database->has_records(); };
    const fs::path root = expand_user(config.local_root);
    auto matcher = std::make_shared<IgnoreMatcher>(config.ignore_patterns);
    options.already_synced = [database, root, matcher](const std::string& absolute_path) {
        const fs::path path = utf8_path(absolute_path);
        // Compares text only and resolves no links, so the path must spell the root as the
        // configuration does.
        const fs::path inside = path.lexically_relative(root);
        if (inside.empty() || inside == "." || *inside.begin() == "..") return false;  // the root or outside it
        const std::string relative = generic_path_utf8(inside);
        if (matcher->matches(relative)) return true;  // no pass reads it
        const auto record = database->get_record(relative);
        const sync_detail::FileState now = sync_detail::stat_path(path);
        // Gone with no record left is settled; a remaining record means the deletion is still to
        // be synced.
        if (!now.exists) return !record;
        if (!record) return false;
        if (now.is_folder) return record->is_folder;  // its content reports its own changes
        // Content is not read: a 10-byte file rewritten with 10 other bytes counts as changed only
        // through its new time.
        return !record->is_folder && record->local_size == now.size && record->local_modified_ns == now.modified_ns;
    };
    return options;
}

}  // namespace pelk
