/*
 * Picks one action for one path from its local entry, its remote entry and the record of the last
 * sync, a null pointer meaning that the part is absent. decide runs through its cases in a fixed
 * order and the first match returns, so moving a row can change the outcome of those after it. The
 * change tests tell an edit from an untouched side. Nothing is stored here; the md5 callback is
 * the costly step and is reached only when cheaper facts do not settle the matter.
 */
#include "sync/reconcile_decision.h"

#include "core/constants.h"

namespace pelk {

std::string_view to_text(SyncAction action) {
    switch (action) {
        case SyncAction::NOTHING: return "nothing";
        case SyncAction::TYPE_CONFLICT: return "type_conflict";
        case SyncAction::SAVE_STATE: return "save_state";
        case SyncAction::CONFLICT_FIRST_SYNC: return "conflict_first_sync";
        case SyncAction::CONFLICT: return "conflict";
        case SyncAction::UPDATE_REMOTE: return "update_remote";
        case SyncAction::DOWNLOAD_OVERWRITE: return "download_overwrite";
        case SyncAction::SKIP: return "skip";
        case SyncAction::MOVE_TO_LOCAL_TRASH: return "move_to_local_trash";
        case SyncAction::UPLOAD: return "upload";
        case SyncAction::TRASH_REMOTE: return "trash_remote";
        case SyncAction::DOWNLOAD: return "download";
        case SyncAction::DROP_RECORD: return "drop_record";
        case SyncAction::PRESERVE_LOCAL_AND_EXPORT: return "preserve_local_and_export";
        case SyncAction::PRESERVE_EDIT_AND_EXPORT: return "preserve_edit_and_export";
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new action lacks a name.
    return "?";
}

// With a record of 10 bytes at time 100 and a stored checksum, a file of 10 bytes at time 200 is
// changed only if its checksum differs. Without a stored checksum, the new time alone makes it
// changed.
bool local_changed(const LocalEntry& local, const FileRecord* record, const LocalMd5& md5) {
    if (!record) return true;
    if (record->local_size != local.size || record->local_modified_ns != local.modified_ns) {
        // A touched file with the same bytes is not a change.
        if (record->local_md5) return md5(local) != *record->local_md5;
        return true;
    }
    // Size and time prove nothing for a file last read within a tick of its
    // writing ("pending"): its content decides.
    if (record->status == to_text(SyncStatus::PENDING) && record->local_md5) return md5(local) != *record->local_md5;
    return false;
}

bool remote_changed(const RemoteEntry& remote, const FileRecord* record) {
    if (!record) return true;
    // When both checksums are known they decide alone, so a new modified time over the same bytes
    // is no change.
    if (remote.md5 && record->remote_md5) return *remote.md5 != *record->remote_md5;
    // A value the record lacks reads as 0 or as empty text, so a remote size of 5 against no
    // stored size counts as changed.
    return remote.size != record->remote_size.value_or(0) ||
           remote.modified_time != record->remote_modified_time.value_or("");
}

bool is_google_native(const RemoteEntry& remote) {
    // Drive folders also carry an application/vnd.google-apps type, so they are ruled out first.
    return !remote.is_folder && remote.mime_type.starts_with(GOOGLE_NATIVE_PREFIX);
}

namespace {

Decision decide_google_native(const LocalEntry* local, const RemoteEntry& remote, const FileRecord* record,
                              const DecisionOptions& options, const LocalMd5& md5) {
    if (!options.download_google_docs) return {SyncAction::SKIP, "G1"};
    // A missing local export is written again whatever propagate_deletes says: deleting it does
    // not trash the document.
    if (!local) return {SyncAction::DOWNLOAD, "G2"};
    if (!record) return {SyncAction::PRESERVE_LOCAL_AND_EXPORT, "G3"};
    // Tested before the remote side, so a local edit is preserved even when the document changed
    // too; G5 overwrites only an unedited export.
    if (local_changed(*local, record, md5)) return {SyncAction::PRESERVE_EDIT_AND_EXPORT, "G4"};
    if (remote_changed(remote, record)) return {SyncAction::DOWNLOAD_OVERWRITE, "G5"};
    return {SyncAction::SKIP, "G6"};
}

}  // namespace

Decision decide(const LocalEntry* local, const RemoteEntry* remote, const FileRecord* record,
                const DecisionOptions& options, const LocalMd5& md5) {
    // Has to come first: the rows for two present sides look only at the local is_folder.
    if (local && remote && local->is_folder != remote->is_folder) return {SyncAction::TYPE_CONFLICT, "1"};
    if (remote && is_google_native(*remote)) return decide_google_native(local, *remote, record, options, md5);
    if (local && remote) {
        if (local->is_folder) return {SyncAction::SAVE_STATE, "3"};
        // Without a remote checksum this is false and the local file is not read.
        auto md5_equal = [&] { return remote->md5 && *remote->md5 == md5(*local); };
        if (!record) {
            if (md5_equal()) return {SyncAction::SAVE_STATE, "4"};
            return {SyncAction::CONFLICT_FIRST_SYNC, "5"};
        }
        const bool l_changed = local_changed(*local, record, md5);
        const bool r_changed = remote_changed(*remote, record);
        if (l_changed && r_changed) {
            // Record "a" and both sides now "b" is the same edit made twice, so it is adopted;
            // local "b" against remote "c" is row 7.
            if (md5_equal()) return {SyncAction::SAVE_STATE, "6"};
            return {SyncAction::CONFLICT, "7"};
        }
        if (l_changed) return {SyncAction::UPDATE_REMOTE, "8"};
        if (r_changed) return {SyncAction::DOWNLOAD_OVERWRITE, "9"};
        return {SyncAction::SKIP, "10"};
    }
    if (local) {
        // A stored Drive ID shows that the item was once there, so its absence means a deletion on
        // Drive. Without one the item is new and goes up in row 13, whatever the options say.
        if (record && record->drive_file_id) {
            if (options.propagate_deletes) return {SyncAction::MOVE_TO_LOCAL_TRASH, "11"};
            return {SyncAction::UPLOAD, "12"};
        }
        return {SyncAction::UPLOAD, "13"};
    }
    if (remote) {
        // The mirror of the case above: a stored local time shows that the computer once had the
        // item.
        if (record && record->local_modified_ns) {
            if (options.propagate_deletes) return {SyncAction::TRASH_REMOTE, "14"};
            return {SyncAction::DOWNLOAD, "15"};
        }
        return {SyncAction::DOWNLOAD, "16"};
    }
    if (record) return {SyncAction::DROP_RECORD, "17"};
    return {SyncAction::NOTHING, ""};
}

}  // namespace pelk
