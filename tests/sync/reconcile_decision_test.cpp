// The reconciliation decision as one table: every row of both tables, with
// the local checksum read only where a row needs it.
#include "sync/reconcile_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelk {
namespace {

enum class Side { NONE, FILE, FOLDER, GDOC };

struct Case {
    const char* name;
    Side local;
    std::string local_md5;       // content of L when a file
    bool local_touched;          // L's size/time differ from the record
    Side remote;
    std::string remote_md5;      // empty: Drive gives none
    bool remote_time_changed;    // only read without checksums
    bool has_record;
    std::optional<std::string> record_local_md5;
    std::optional<std::string> record_remote_md5;
    bool record_has_drive_id;
    bool record_has_local_time;
    bool propagate;
    bool docs;
    SyncAction expected;
    const char* row;
    bool md5_may_be_read;
};

constexpr SyncAction S_TYPE = SyncAction::TYPE_CONFLICT;

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // name, L, Lmd5, touched, R, Rmd5, Rtime, S, S.lmd5, S.rmd5, id, ltime, prop, docs, action, row, md5?
        {"file_here_folder_there", Side::FILE, "a", false, Side::FOLDER, "", false, false, {}, {}, false, false, false, true, S_TYPE, "1", false},
        {"folder_here_file_there", Side::FOLDER, "", false, Side::FILE, "a", false, true, "a", "a", true, true, false, true, S_TYPE, "1", false},
        {"folder_here_document_there", Side::FOLDER, "", false, Side::GDOC, "", false, false, {}, {}, false, false, false, true, S_TYPE, "1", false},
        {"folders_both_sides", Side::FOLDER, "", false, Side::FOLDER, "", false, false, {}, {}, false, false, false, true, SyncAction::SAVE_STATE, "3", false},
        {"same_file_first_sync_adopted", Side::FILE, "a", false, Side::FILE, "a", false, false, {}, {}, false, false, false, true, SyncAction::SAVE_STATE, "4", true},
        {"different_file_first_sync", Side::FILE, "a", false, Side::FILE, "b", false, false, {}, {}, false, false, false, true, SyncAction::CONFLICT_FIRST_SYNC, "5", true},
        {"first_sync_remote_without_md5", Side::FILE, "a", false, Side::FILE, "", false, false, {}, {}, false, false, false, true, SyncAction::CONFLICT_FIRST_SYNC, "5", true},
        {"both_edited_to_same_content", Side::FILE, "c", true, Side::FILE, "c", false, true, "a", "a", true, true, false, true, SyncAction::SAVE_STATE, "6", true},
        {"both_edited_differently", Side::FILE, "c", true, Side::FILE, "d", false, true, "a", "a", true, true, false, true, SyncAction::CONFLICT, "7", true},
        {"edited_locally", Side::FILE, "c", true, Side::FILE, "a", false, true, "a", "a", true, true, false, true, SyncAction::UPDATE_REMOTE, "8", true},
        {"edited_locally_no_stored_md5", Side::FILE, "c", true, Side::FILE, "a", false, true, std::nullopt, "a", true, true, false, true, SyncAction::UPDATE_REMOTE, "8", false},
        {"edited_on_drive", Side::FILE, "a", false, Side::FILE, "d", false, true, "a", "a", true, true, false, true, SyncAction::DOWNLOAD_OVERWRITE, "9", false},
        {"edited_on_drive_time_only_without_md5", Side::FILE, "a", false, Side::FILE, "", true, true, "a", std::nullopt, true, true, false, true, SyncAction::DOWNLOAD_OVERWRITE, "9", false},
        {"unchanged", Side::FILE, "a", false, Side::FILE, "a", false, true, "a", "a", true, true, false, true, SyncAction::SKIP, "10", false},
        {"touched_same_content", Side::FILE, "a", true, Side::FILE, "a", false, true, "a", "a", true, true, false, true, SyncAction::SKIP, "10", true},
        {"gone_on_drive_propagated", Side::FILE, "a", false, Side::NONE, "", false, true, "a", "a", true, true, true, true, SyncAction::MOVE_TO_LOCAL_TRASH, "11", false},
        {"folder_gone_on_drive_propagated", Side::FOLDER, "", false, Side::NONE, "", false, true, {}, {}, true, true, true, true, SyncAction::MOVE_TO_LOCAL_TRASH, "11", false},
        {"gone_on_drive_restored", Side::FILE, "a", false, Side::NONE, "", false, true, "a", "a", true, true, false, true, SyncAction::UPLOAD, "12", false},
        {"new_local_file", Side::FILE, "a", false, Side::NONE, "", false, false, {}, {}, false, false, true, true, SyncAction::UPLOAD, "13", false},
        {"record_without_drive_id", Side::FILE, "a", false, Side::NONE, "", false, true, "a", {}, false, true, true, true, SyncAction::UPLOAD, "13", false},
        {"gone_locally_propagated", Side::NONE, "", false, Side::FILE, "a", false, true, "a", "a", true, true, true, true, SyncAction::TRASH_REMOTE, "14", false},
        {"gone_locally_restored", Side::NONE, "", false, Side::FILE, "a", false, true, "a", "a", true, true, false, true, SyncAction::DOWNLOAD, "15", false},
        {"folder_gone_locally_restored", Side::NONE, "", false, Side::FOLDER, "", false, true, {}, {}, true, true, false, true, SyncAction::DOWNLOAD, "15", false},
        {"new_on_drive", Side::NONE, "", false, Side::FILE, "a", false, false, {}, {}, false, false, true, true, SyncAction::DOWNLOAD, "16", false},
        {"record_without_local_time", Side::NONE, "", false, Side::FILE, "a", false, true, {}, "a", true, false, true, true, SyncAction::DOWNLOAD, "16", false},
        {"gone_on_both_sides", Side::NONE, "", false, Side::NONE, "", false, true, "a", "a", true, true, true, true, SyncAction::DROP_RECORD, "17", false},
        // Google-native documents
        {"document_with_docs_off", Side::FILE, "a", true, Side::GDOC, "", true, false, {}, {}, false, false, true, false, SyncAction::SKIP, "G1", false},
        {"document_missing_locally", Side::NONE, "", false, Side::GDOC, "", false, true, "a", {}, true, true, true, true, SyncAction::DOWNLOAD, "G2", false},
        {"document_beside_unrecorded_local_file", Side::FILE, "a", false, Side::GDOC, "", false, false, {}, {}, false, false, false, true, SyncAction::PRESERVE_LOCAL_AND_EXPORT, "G3", false},
        {"document_export_edited", Side::FILE, "c", true, Side::GDOC, "", true, true, "a", {}, true, true, false, true, SyncAction::PRESERVE_EDIT_AND_EXPORT, "G4", true},
        {"document_changed_on_drive", Side::FILE, "a", false, Side::GDOC, "", true, true, "a", {}, true, true, false, true, SyncAction::DOWNLOAD_OVERWRITE, "G5", false},
        {"document_unchanged", Side::FILE, "a", false, Side::GDOC, "", false, true, "a", {}, true, true, false, true, SyncAction::SKIP, "G6", false},
        {"document_export_touched_only", Side::FILE, "a", true, Side::GDOC, "", false, true, "a", {}, true, true, false, true, SyncAction::SKIP, "G6", true},
    };
    return table;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecisionTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecisionTable, DecidesTheRowsAction) {
    const Case& c = GetParam();
    std::optional<LocalEntry> local;
    if (c.local != Side::NONE) {
        local = LocalEntry{};
        local->relative_path = "x";
        local->is_folder = c.local == Side::FOLDER;
        local->size = local->is_folder ? 0 : 10;
        local->modified_ns = c.local_touched ? 2000 : 1000;
    }
    std::optional<RemoteEntry> remote;
    if (c.remote != Side::NONE) {
        remote = RemoteEntry{};
        remote->file_id = "id1";
        remote->relative_path = "x";
        remote->is_folder = c.remote == Side::FOLDER;
        remote->mime_type = c.remote == Side::FOLDER ? "application/vnd.google-apps.folder"
                            : c.remote == Side::GDOC ? "application/vnd.google-apps.document"
                                                     : "text/plain";
        remote->size = c.remote == Side::FILE ? 10 : 0;
        remote->modified_time = c.remote_time_changed ? "2024-02-01T00:00:00.000Z" : "2024-01-01T00:00:00.000Z";
        if (!c.remote_md5.empty()) remote->md5 = c.remote_md5;
    }
    std::optional<FileRecord> record;
    if (c.has_record) {
        record = FileRecord{};
        record->relative_path = "x";
        if (c.record_has_drive_id) record->drive_file_id = "id1";
        record->is_folder = c.local == Side::FOLDER || c.remote == Side::FOLDER;
        record->local_size = record->is_folder ? 0 : 10;
        if (c.record_has_local_time) record->local_modified_ns = 1000;
        record->local_md5 = c.record_local_md5;
        record->remote_size = c.remote == Side::FILE ? 10 : 0;
        record->remote_modified_time = "2024-01-01T00:00:00.000Z";
        record->remote_md5 = c.record_remote_md5;
    }
    int md5_reads = 0;
    LocalMd5 md5 = [&](const LocalEntry&) {
        ++md5_reads;
        return c.local_md5;
    };
    DecisionOptions options{c.propagate, c.docs};
    Decision d = decide(local ? &*local : nullptr, remote ? &*remote : nullptr, record ? &*record : nullptr,
                        options, md5);
    EXPECT_EQ(to_text(d.action), to_text(c.expected));
    EXPECT_EQ(d.row, std::string_view(c.row));
    if (!c.md5_may_be_read) {
        EXPECT_EQ(md5_reads, 0) << "checksum read where no row needs it";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteChanged, DocumentsCompareOnlyTheirTime) {
    RemoteEntry r;
    r.mime_type = "application/vnd.google-apps.spreadsheet";
    r.modified_time = "t1";
    FileRecord s;
    s.remote_modified_time = "t1";
    EXPECT_FALSE(remote_changed(r, &s));
    r.modified_time = "t2";
    EXPECT_TRUE(remote_changed(r, &s));
    EXPECT_TRUE(remote_changed(r, nullptr));
}

TEST(RemoteChanged, ChecksumsWinOverTime) {
    RemoteEntry r;
    r.md5 = "a";
    r.modified_time = "new";
    r.size = 3;
    FileRecord s;
    s.remote_md5 = "a";
    s.remote_modified_time = "old";
    s.remote_size = 3;
    EXPECT_FALSE(remote_changed(r, &s));
    r.md5 = "b";
    EXPECT_TRUE(remote_changed(r, &s));
}

}  // namespace
}  // namespace pelk
