#pragma once
// The decision half of reconciliation: what is on the computer (L), what is
// on Drive (R) and what was stored at the last sync (S) in, one action out.
// Nothing here touches the disk or Drive; the only file access is the local
// checksum, asked for through a callback and only where a row needs it.
#include <functional>
#include <string>
#include <string_view>

#include "models.h"

namespace pelk {

enum class SyncAction {
    NOTHING,                   // no side and no record: nothing to settle
    TYPE_CONFLICT,             // file on one side, folder on the other
    SAVE_STATE,                // store L and R as synced (adopt); nothing counted
    CONFLICT_FIRST_SYNC,       // both differ and no record: keep two versions
    CONFLICT,                  // both changed since the record: keep two versions
    UPDATE_REMOTE,             // replace Drive's content with the local one
    DOWNLOAD_OVERWRITE,        // write Drive's version over the local one
    SKIP,                      // unchanged, or a Google document left aside
    MOVE_TO_LOCAL_TRASH,       // gone on Drive, deletes propagated
    UPLOAD,                    // create the local item on Drive
    TRASH_REMOTE,              // gone on the computer, deletes propagated
    DOWNLOAD,                  // write Drive's item without overwriting
    DROP_RECORD,               // gone on both sides: forget the record
    PRESERVE_LOCAL_AND_EXPORT, // local file beside a document with no record
    PRESERVE_EDIT_AND_EXPORT,  // edited export of a read-only document
};

std::string_view to_text(SyncAction action);

struct Decision {
    SyncAction action = SyncAction::NOTHING;
    std::string_view row;  // the table row that decided: "1".."17", "G1".."G6"
};

struct DecisionOptions {
    bool propagate_deletes = false;
    bool download_google_docs = true;
};

// Returns L's MD5 (computed at most once by the caller).
using LocalMd5 = std::function<std::string(const LocalEntry&)>;

// Change tests. local_changed reads the checksum only when size or time
// differ from the record and a checksum is stored.
bool local_changed(const LocalEntry& local, const FileRecord* record, const LocalMd5& md5);
bool remote_changed(const RemoteEntry& remote, const FileRecord* record);
bool is_google_native(const RemoteEntry& remote);

Decision decide(const LocalEntry* local, const RemoteEntry* remote, const FileRecord* record,
                const DecisionOptions& options, const LocalMd5& md5);

}  // namespace pelk
