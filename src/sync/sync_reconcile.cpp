// The action half of reconciliation: the decision comes from decide(); each
// action below touches the disk or Drive, saves the state and writes its
// activity.
#include <system_error>

#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/md5.h"
#include "core/text.h"
#include "sync/engine_internal.h"
#include "sync/reconcile_decision.h"

namespace pelk {

using namespace sync_detail;

namespace {

std::string relative_to(const fs::path& root, const fs::path& path) {
    return generic_path_utf8(path.lexically_relative(root));
}

LocalEntry entry_for(const fs::path& root, const fs::path& path) {
    FileState st = stat_path(path);
    if (!st.exists) throw PelkError("Não foi possível ler " + path_utf8(path));
    LocalEntry e;
    e.relative_path = relative_to(root, path);
    e.absolute_path = path_utf8(path);
    e.name = path_utf8(path.filename());
    e.is_folder = st.is_folder;
    e.size = st.size;
    e.modified_ns = st.modified_ns;
    return e;
}

}  // namespace

bool SyncEngine::_unchanged_since_scan(const LocalEntry& local) {
    if (local.is_folder) return true;
    FileState now = stat_path(utf8_path(local.absolute_path));
    if (now.exists && !now.is_folder && now.size == local.size && now.modified_ns == local.modified_ns) return true;
    _impl->log->info("{} mudou durante a sincronização; fica para a próxima", local.relative_path);
    return false;
}

void SyncEngine::_reconcile(const fs::path& local_root, const std::string& relative_path, LocalEntry* local,
                            const RemoteEntry* remote, const FileRecord* record, LocalMap& local_map,
                            RemoteMap& remote_map, SyncResult& result) {
    Impl& s = *_impl;
    DecisionOptions options{s.config.propagate_deletes && !s.hold_deletes, s.config.download_google_docs};
    LocalMd5 md5 = [&](const LocalEntry&) { return _local_md5(*local); };
    const Decision d = decide(local, remote, record, options, md5);
    switch (d.action) {
        case SyncAction::NOTHING:
            return;
        case SyncAction::TYPE_CONFLICT:
            _resolve_type_conflict(local_root, relative_path, *local, *remote, result);
            return;
        case SyncAction::SAVE_STATE:
            // A folder unchanged on both sides already has this state; writing
            // it again would only renew its time stamp, at one transaction
            // per folder on every pass.
            if (local->is_folder && record && record->is_folder && record->drive_file_id == remote->file_id &&
                record->local_size == local->size && record->local_modified_ns == local->modified_ns &&
                record->remote_size == remote->size && record->remote_modified_time == remote->modified_time &&
                record->remote_md5 == remote->md5 && !record->local_md5 && record->status == "synced")
                return;
            _save_record(*local, *remote,
                         local->is_folder ? std::nullopt : std::optional<std::string>(_local_md5(*local)));
            return;
        case SyncAction::CONFLICT_FIRST_SYNC:
            _resolve_conflict(local_root, *local, *remote, result, true);
            return;
        case SyncAction::CONFLICT:
            _resolve_conflict(local_root, *local, *remote, result, false);
            return;
        case SyncAction::UPDATE_REMOTE:
            _update_remote(*local, *remote, result);
            return;
        case SyncAction::SKIP:
            ++result.skipped;
            return;
        case SyncAction::MOVE_TO_LOCAL_TRASH:
            _delete_local(local_root, *local, result);
            return;
        case SyncAction::UPLOAD:
            _upload_missing(*local, local_map, remote_map, result);
            return;
        case SyncAction::TRASH_REMOTE:
            _trash_remote(relative_path, *remote, result);
            return;
        case SyncAction::DOWNLOAD:
            _download(local_root, *remote, result, false);
            return;
        case SyncAction::DROP_RECORD:
            s.database.delete_record(relative_path);
            return;
        case SyncAction::DOWNLOAD_OVERWRITE:
        case SyncAction::PRESERVE_LOCAL_AND_EXPORT:
        case SyncAction::PRESERVE_EDIT_AND_EXPORT:
            break;
    }
    if (is_google_native(*remote)) {
        _reconcile_google_native(local_root, local, *remote, record, result);
        return;
    }
    // Row 9: Drive's version replaces an unchanged local file.
    if (!_unchanged_since_scan(*local)) return;
    _download(local_root, *remote, result, true);
}

void SyncEngine::_reconcile_google_native(const fs::path& local_root, LocalEntry* local, const RemoteEntry& remote,
                                          const FileRecord* record, SyncResult& result) {
    Impl& s = *_impl;
    DecisionOptions options{s.config.propagate_deletes && !s.hold_deletes, s.config.download_google_docs};
    LocalMd5 md5 = [&](const LocalEntry&) { return _local_md5(*local); };
    const Decision d = decide(local, &remote, record, options, md5);
    switch (d.action) {
        case SyncAction::SKIP:
            ++result.skipped;
            return;
        case SyncAction::DOWNLOAD:
            _download(local_root, remote, result, false);
            return;
        case SyncAction::PRESERVE_LOCAL_AND_EXPORT:
        case SyncAction::PRESERVE_EDIT_AND_EXPORT: {
            if (!_unchanged_since_scan(*local)) return;
            fs::path copy = _preserve_local_edit(utf8_path(local->absolute_path));
            const std::string copy_name = path_utf8(copy.filename());
            const std::string message =
                d.action == SyncAction::PRESERVE_LOCAL_AND_EXPORT
                    ? "Arquivo local preservado como " + copy_name + "; documento Google exportado novamente"
                    : "Edição local preservada como " + copy_name + "; documentos Google são espelhos somente leitura";
            s.database.add_activity(ActivityKind::CONFLICT, local->relative_path, message);
            ++result.conflicts;
            _download(local_root, remote, result, true);
            return;
        }
        case SyncAction::DOWNLOAD_OVERWRITE:
            if (!_unchanged_since_scan(*local)) return;
            _download(local_root, remote, result, true);
            return;
        default:
            throw PelkError("Decisão inesperada para documento Google: " + std::string(to_text(d.action)));
    }
}

fs::path SyncEngine::_preserve_local_edit(const fs::path& path) {
    const std::string stamp = local_stamp("%Y-%m-%d_%H-%M-%S");
    const NameParts parts = split_name(path_utf8(path.filename()));
    fs::path copy = path.parent_path() / (parts.stem + " (edição local " + stamp + ")" + parts.extension);
    for (int n = 2; fs::exists(fs::symlink_status(copy)); ++n)
        copy = path.parent_path() /
               (parts.stem + " (edição local " + stamp + " " + std::to_string(n) + ")" + parts.extension);
    copy_with_times(path, copy);
    return copy;
}

void SyncEngine::_upload_missing(LocalEntry& local, LocalMap& local_map, RemoteMap& remote_map,
                                 SyncResult& result) {
    Impl& s = *_impl;
    const std::string parent_id = _ensure_remote_parent(local.relative_path, local_map, remote_map);
    s.status("Enviando " + local.relative_path);
    DriveItem answer;
    std::optional<std::string> md5;
    if (local.is_folder) {
        answer = s.drive.create_folder(local.name, parent_id);
    } else {
        // The checksum of what is about to be sent; a change during the upload
        // shows up as a local change on the next pass.
        md5 = _local_md5(local);
        const std::string path = local.relative_path;
        answer = s.drive.upload_file(utf8_path(local.absolute_path), local.name, parent_id,
                                     s.transfer_progress(path));
    }
    RemoteEntry created = _remote_from_data(local.relative_path, answer);
    _save_record(local, created, md5);
    remote_map[local.relative_path] = created;
    s.database.add_activity(ActivityKind::UPLOAD, local.relative_path, "Enviado ao Google Drive");
    ++result.uploaded;
}

void SyncEngine::_update_remote(LocalEntry& local, const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    s.status("Atualizando no Drive: " + local.relative_path);
    const std::string md5 = _local_md5(local);
    const std::string path = local.relative_path;
    DriveItem answer =
        s.drive.update_file(remote.file_id, utf8_path(local.absolute_path), local.name, s.transfer_progress(path));
    _save_record(local, _remote_from_data(local.relative_path, answer), md5);
    s.database.add_activity(ActivityKind::UPDATE, local.relative_path, "Arquivo remoto atualizado");
    ++result.updated;
}

void SyncEngine::_download(const fs::path& local_root, const RemoteEntry& remote, SyncResult& result,
                           bool overwrite) {
    Impl& s = *_impl;
    fs::path destination = _safe_local_path(local_root, remote.relative_path);
    s.status("Baixando " + remote.relative_path);
    const fs::path root = fs::weakly_canonical(local_root);
    if (remote.is_folder) {
        fs::create_directories(destination);
        LocalEntry folder = entry_for(root, destination);
        folder.relative_path = remote.relative_path;
        folder.name = last_component(remote.relative_path);
        if (!folder.is_folder) throw PelkError("Não foi possível criar a pasta " + path_utf8(destination));
        _save_record(folder, remote, std::nullopt);
    } else {
        if (!overwrite) destination = _unique_path(destination);
        const std::string path = remote.relative_path;
        fs::path written = s.drive.download_file(remote, destination, s.transfer_progress(path));
        LocalEntry file = entry_for(root, written);
        RemoteEntry stored = remote;
        stored.relative_path = file.relative_path;
        stored.name = file.name;
        stored.parents.clear();
        stored.shared = false;
        stored.web_view_link.clear();
        _save_record(file, stored, md5_file(written));
    }
    s.database.add_activity(ActivityKind::DOWNLOAD, remote.relative_path, "Baixado do Google Drive");
    ++result.downloaded;
}

void SyncEngine::_delete_local(const fs::path& local_root, const LocalEntry& local, SyncResult& result) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    fs::path trash = local_root / PELK_FOLDER / "lixeira" / local_stamp("%Y%m%d-%H%M%S");
    for (const auto& part : utf8_path(local.relative_path)) trash /= part;
    trash = _unique_path(trash);
    fs::create_directories(trash.parent_path());
    fs::rename(utf8_path(local.absolute_path), trash);
    if (local.is_folder) s.moved_aside.insert(local.relative_path);
    s.database.delete_record(local.relative_path);
    s.database.add_activity(ActivityKind::DELETE, local.relative_path, "Movido para a lixeira local");
    ++result.deleted;
}

void SyncEngine::_trash_remote(const std::string& path, const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    s.drive.trash_file(remote.file_id);
    if (remote.is_folder) s.gone_remote.insert(path);
    s.database.delete_record(path);
    s.database.add_activity(ActivityKind::DELETE, path, "Movido para a lixeira no Drive");
    ++result.deleted;
}

void SyncEngine::_resolve_conflict(const fs::path& local_root, LocalEntry& local, const RemoteEntry& remote,
                                   SyncResult& result, bool initial) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    const std::string stamp = local_stamp("%Y-%m-%d_%H-%M-%S");
    const NameParts parts = split_name(local.name);
    const fs::path original = utf8_path(local.absolute_path);
    const fs::path copy = original.parent_path() / (parts.stem + " (conflito local " + stamp + ")" + parts.extension);
    copy_with_times(original, copy);

    _download(local_root, remote, result, true);

    const std::string parent_id = _parent_id_for(remote.relative_path);
    DriveItem answer = s.drive.upload_file(copy, path_utf8(copy.filename()), parent_id);
    const fs::path root = fs::weakly_canonical(local_root);
    LocalEntry copy_entry = entry_for(root, copy);
    RemoteEntry copy_remote = _remote_from_data(copy_entry.relative_path, answer);
    _save_record(copy_entry, copy_remote, md5_file(copy));

    s.database.add_activity(ActivityKind::CONFLICT, local.relative_path,
                            std::string("Conflito preservado em duas versões") +
                                (initial ? " durante a primeira sincronização" : ""));
    ++result.conflicts;
}

void SyncEngine::_resolve_type_conflict(const fs::path& local_root, const std::string& path, const LocalEntry& local,
                                        const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    const fs::path original = utf8_path(local.absolute_path);
    const fs::path aside = _unique_path(original.parent_path() / (local.name + " (conflito de tipo local)"));
    fs::rename(original, aside);
    if (local.is_folder) s.moved_aside.insert(path);
    _download(local_root, remote, result, false);
    s.database.add_activity(ActivityKind::CONFLICT, path, "Arquivo e pasta tinham o mesmo caminho");
    ++result.conflicts;
}

std::string SyncEngine::_ensure_remote_parent(const std::string& path, LocalMap& local_map, RemoteMap& remote_map) {
    Impl& s = *_impl;
    const std::string parent = parent_of(path);
    std::string current = root_id();
    if (parent.empty()) return current;
    std::string partial;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= parent.size(); ++i) {
        if (i != parent.size() && parent[i] != '/') continue;
        const std::string component = parent.substr(start, i - start);
        start = i + 1;
        partial = partial.empty() ? component : partial + "/" + component;
        auto found = remote_map.find(partial);
        if (found != remote_map.end() && found->second.is_folder) {
            current = found->second.file_id;
            continue;
        }
        DriveItem answer = s.drive.create_folder(component, current);
        RemoteEntry created = _remote_from_data(partial, answer);
        remote_map[partial] = created;
        current = created.file_id;
        auto l = local_map.find(partial);
        if (l != local_map.end()) _save_record(l->second, created, std::nullopt);
    }
    return current;
}

std::string SyncEngine::_parent_id_for(const std::string& path) {
    const std::string parent = parent_of(path);
    if (parent.empty()) return root_id();
    auto rec = _impl->database.get_record(parent);
    if (!rec || !rec->drive_file_id || rec->drive_file_id->empty()) return root_id();
    return *rec->drive_file_id;
}

fs::path SyncEngine::_unique_path(const fs::path& path) { return free_local_path(path); }

}  // namespace pelk
