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
#include "sync/ignore_matcher.h"
#include "sync/reconcile_decision.h"

namespace pelk {

using namespace sync_detail;

namespace {

std::string relative_to(const fs::path& root, const fs::path& path) {
    return generic_path_utf8(path.lexically_relative(root));
}

// `st`: the item's state as read earlier (the caller's own write).
LocalEntry entry_for(const fs::path& root, const fs::path& path, FileState st) {
    if (!st.exists) throw PelkError("Não foi possível ler " + path_utf8(path));
    LocalEntry e;
    e.relative_path = relative_to(root, path);
    e.absolute_path = path_utf8(path);
    e.name = path_utf8(path.filename());
    e.is_folder = st.is_folder;
    e.size = st.size;
    e.modified_ns = st.modified_ns;
    e.identity = file_identity(path);
    e.observed_ns = system_now_ns();
    return e;
}

LocalEntry entry_for(const fs::path& root, const fs::path& path) { return entry_for(root, path, stat_path(path)); }

}  // namespace

namespace {

bool same_device(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    return fs::absolute(a).root_name() == fs::absolute(b).root_name();
#else
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
    return sa.st_dev == sb.st_dev;
#endif
}

}  // namespace

// The free-name candidates of a new local name; where the file system folds
// case, names that another spelling in the folder already holds are passed
// over, as the file system itself would refuse them.
static std::function<fs::path(int)> new_name_candidates(std::function<fs::path(int)> plain, bool folds_case) {
    if (!folds_case) return plain;
    std::set<std::u32string> held;
    std::error_code ec;
    for (auto it = fs::directory_iterator(plain(1).parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        held.insert(fold_case(path_utf8(it->path().filename())));
    return [plain, held](int n) {
        for (int k = 1, seen = 0;; ++k) {
            fs::path candidate = plain(k);
            if (held.count(fold_case(path_utf8(candidate.filename()))) && k < 1000) continue;
            if (++seen == n) return candidate;
        }
    };
}

namespace {
// Names for the local version of a file kept beside Drive's: "name (conflito
// local {stamp}).ext", then numbered.
std::function<fs::path(int)> local_conflict_names(const LocalEntry& local, bool folds_case) {
    const std::string stamp = local_stamp("%Y-%m-%d_%H-%M-%S");
    const NameParts parts = split_name(local.name);
    const fs::path original = utf8_path(local.absolute_path);
    return new_name_candidates(
        numbered_candidates(original.parent_path() /
                            utf8_path(parts.stem + " (conflito local " + stamp + ")" + parts.extension)),
        folds_case);
}

// Size and time as scanned prove the content unchanged only for a file
// written well before now: within a time stamp's tick a save can keep both,
// and then only the content tells.
// Without a checksum from the decision, `take_baseline` takes today's
// content as the one the pass goes on from (the checks before a replace
// then compare against it); otherwise nothing is known and it counts as
// changed.
bool same_as_scanned(const fs::path& path, const FileState& now, const LocalEntry& scanned, bool take_baseline) {
    if (!now.exists || now.is_folder || now.size != scanned.size || now.modified_ns != scanned.modified_ns) return false;
    if (system_now_ns() - now.modified_ns >= RACY_TIME_WINDOW_NS) return true;
    if (!scanned.md5) {
        if (!take_baseline) return false;
        scanned.md5 = md5_file(path);
        return true;
    }
    return md5_file(path) == *scanned.md5;
}
}  // namespace

bool SyncEngine::_unchanged_since_scan(const LocalEntry& local) {
    if (local.is_folder) return true;
    const fs::path path = utf8_path(local.absolute_path);
    if (same_as_scanned(path, stat_path(path), local, true)) return true;
    _impl->log->info("{} mudou durante a sincronização; fica para a próxima", local.relative_path);
    return false;
}

std::optional<std::string> SyncEngine::_name_if_unchanged_on_drive(const RemoteEntry& remote) {
    // The listing may be seconds old (read beside the scan, then the queue):
    // someone's edit on Drive since then would be overwritten unseen. The
    // next pass sees both sides' changes and keeps both.
    DriveItem now;
    try {
        now = _impl->gateway().get_file_details(remote.file_id);
    } catch (const DriveApiError& e) {
        if (e.status() != 404) throw;
        now = DriveItem{{"trashed", true}};  // gone meanwhile
    }
    const bool same = !now.value("trashed", false) &&
                      (remote.md5 ? now.value("md5Checksum", std::string()) == *remote.md5 &&
                                        now.value("size", std::string()) == std::to_string(remote.size)
                                  : now.value("modifiedTime", std::string()) == remote.modified_time);
    if (!same) {
        _impl->log->info("{} mudou no Google Drive durante a sincronização; fica para a próxima",
                         remote.relative_path);
        return std::nullopt;
    }
    return now.value("name", remote.name);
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
                record->remote_md5 == remote->md5 && !record->local_md5 && record->status == "synced" &&
                record->local_identity.value_or("") == local->identity)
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
            // Content compared equal where size and time were no proof (a
            // touched file, or one written just before it was last read):
            // the record takes today's size and time, so that later passes
            // need not read the file again.
            if (local && remote && record && !local->is_folder && !is_google_native(*remote) &&
                (record->status != to_text(SyncStatus::SYNCED) || record->local_size != local->size ||
                 record->local_modified_ns != local->modified_ns))
                _save_record(*local, *remote, _local_md5(*local));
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
    _download(local_root, *remote, result, true, local);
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
            // The copy is taken right before the export replaces the file.
            s.transfer([this, &s, local_root, local, remote, &result, initial = d.action ==
                                                                        SyncAction::PRESERVE_LOCAL_AND_EXPORT] {
                if (!_unchanged_since_scan(*local)) return;
                fs::path copy = _preserve_local_edit(utf8_path(local->absolute_path));
                const std::string copy_name = path_utf8(copy.filename());
                const std::string message =
                    initial ? "Arquivo local preservado como " + copy_name + "; documento Google exportado novamente"
                            : "Edição local preservada como " + copy_name +
                                  "; documentos Google são espelhos somente leitura";
                s.note(ActivityKind::CONFLICT, local->relative_path, message);
                ++result.conflicts;
                _download(local_root, remote, result, true, local);
            });
            return;
        }
        case SyncAction::DOWNLOAD_OVERWRITE:
            if (!_unchanged_since_scan(*local)) return;
            _download(local_root, remote, result, true, local);
            return;
        default:
            throw PelkError("Decisão inesperada para documento Google: " + std::string(to_text(d.action)));
    }
}

fs::path SyncEngine::_preserve_local_edit(const fs::path& path) {
    const std::string stamp = local_stamp("%Y-%m-%d_%H-%M-%S");
    const NameParts parts = split_name(path_utf8(path.filename()));
    return copy_to_free_name(path, new_name_candidates(
                                       [&](int n) {
                                           const std::string number = n == 1 ? "" : " " + std::to_string(n);
                                           return path.parent_path() / utf8_path(parts.stem + " (edição local " +
                                                                                 stamp + number + ")" + parts.extension);
                                       },
                                       _impl->folds_case));
}

void SyncEngine::_upload_missing(LocalEntry& local, LocalMap& local_map, RemoteMap& remote_map,
                                 SyncResult& result) {
    Impl& s = *_impl;
    const std::string parent_id = _ensure_remote_parent(local.relative_path, local_map, remote_map);
    s.status("Enviando " + local.relative_path);
    auto finish = [this, &s, &local, &remote_map, &result](const DriveItem& answer,
                                                           const std::optional<std::string>& md5) {
        RemoteEntry created = _remote_from_data(local.relative_path, answer);
        _save_record(local, created, md5);
        s.after_path([&remote_map, created] { remote_map[created.relative_path] = created; });
        s.note(ActivityKind::UPLOAD, local.relative_path, "Enviado ao Google Drive");
        ++result.uploaded;
    };
    if (local.is_folder) {
        // Here and now: what lies below it is queued only after it exists.
        finish(s.gateway().create_folder(local.name, parent_id), std::nullopt);
        return;
    }
    s.transfer([this, &s, &local, parent_id, finish] {
        // The checksum of what is about to be sent; a change during the upload
        // shows up as a local change on the next pass.
        const std::string md5 = _local_md5(local);
        finish(s.gateway().upload_file(utf8_path(local.absolute_path), local.name, parent_id,
                                       s.transfer_progress(local.relative_path)),
               md5);
    });
}

void SyncEngine::_update_remote(LocalEntry& local, const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    s.status("Atualizando no Drive: " + local.relative_path);
    s.transfer([this, &s, &local, remote, &result] {
        const auto drive_name = _name_if_unchanged_on_drive(remote);
        if (!drive_name) return;
        const std::string md5 = _local_md5(local);
        // New content under the name the file has on Drive: the local name may
        // be a stand-in (a name Windows refuses) or another Unicode form of it.
        DriveItem answer = s.gateway().update_file(remote.file_id, utf8_path(local.absolute_path), *drive_name,
                                                   s.transfer_progress(local.relative_path));
        _save_record(local, _remote_from_data(local.relative_path, answer), md5);
        s.note(ActivityKind::UPDATE, local.relative_path, "Arquivo remoto atualizado");
        ++result.updated;
    });
}

void SyncEngine::_download(const fs::path& local_root, const RemoteEntry& remote, SyncResult& result,
                           bool overwrite, const LocalEntry* replacing) {
    Impl& s = *_impl;
    fs::path destination = _local_path(local_root, remote.relative_path);
    s.status("Baixando " + remote.relative_path);
    const fs::path root = fs::weakly_canonical(local_root);
    if (remote.is_folder) {
        fs::create_directories(destination);
        LocalEntry folder = entry_for(root, destination);
        folder.relative_path = remote.relative_path;
        folder.name = last_component(remote.relative_path);
        if (!folder.is_folder) throw PelkError("Não foi possível criar a pasta " + path_utf8(destination));
        _save_record(folder, remote, std::nullopt);
        s.note(ActivityKind::DOWNLOAD, remote.relative_path, "Baixado do Google Drive");
        ++result.downloaded;
        return;
    }
    // The transfer lands in the program's own folder: its partial file never
    // wakes the watcher, never counts against the name's length, and the
    // user's folder sees only the finished file.
    const fs::path staging = root / PELK_FOLDER / STAGING_FOLDER;
    fs::create_directories(staging);
    // The extension tells an export apart; one that is most of a long name
    // would push the staged name (and its ".part") past the name limit.
    std::string extension = name_extension(path_utf8(destination.filename()));
    if (extension.size() > 32) extension.clear();
    const std::string staged_name = "d" + std::to_string(++s.staged_count) + extension;
    if (!overwrite) replacing = nullptr;
    s.transfer([this, &s, root, remote, destination, staging, staged_name, replacing, &result] {
        _finish_download(root, remote, destination, staging / staged_name, replacing, result);
    });
}

void SyncEngine::_keep_late_save(const fs::path& swapped, const LocalEntry& scanned, const std::string& path,
                                 SyncResult& result) {
    Impl& s = *_impl;
    if (same_as_scanned(swapped, stat_path(swapped), scanned, false)) {
        std::error_code ignored;
        fs::remove(swapped, ignored);
        return;
    }
    const fs::path kept = move_to_free_name(swapped, local_conflict_names(scanned, s.folds_case));
    flush_folder(kept.parent_path());
    s.note(ActivityKind::CONFLICT, path,
           "Arquivo alterado no fim do download; sua versão foi preservada como " + path_utf8(kept.filename()));
    ++result.conflicts;
}

void SyncEngine::_finish_download(const fs::path& root, const RemoteEntry& remote, fs::path destination,
                                  const fs::path& staging_path, const LocalEntry* replacing, SyncResult& result) {
    Impl& s = *_impl;
    const std::string staged_name = path_utf8(staging_path.filename());
    const DownloadedFile downloaded =
        s.gateway().download_file_hashed(remote, staging_path, s.transfer_progress(remote.relative_path));
    fs::path staged = downloaded.path;
    struct Discard {
        fs::path p;
        ~Discard() {
            std::error_code ignored;
            if (!p.empty()) fs::remove(p, ignored);
        }
    } discard{staged};
    // An export extension the client added belongs to the final name too;
    // an export that replaces a file keeps that file's name (the user may
    // have renamed it without the extension), so the checks below look at
    // the file being replaced and at no other.
    if (!replacing) destination += utf8_path(path_utf8(staged.filename()).substr(staged_name.size()));
    if (!same_device(staged, destination.parent_path())) {
        // A folder below the root that is another file system (a mount
        // point): a rename cannot get there, so the file is first copied
        // beside its destination under a name the scan ignores.
        fs::path beside = copy_to_free_name(
            staged, numbered_candidates(destination.parent_path() / (".pelk-" + staged_name + ".part")));
        std::error_code ignored;
        fs::remove(staged, ignored);
        staged = beside;
        discard.p = beside;
    }

    fs::path written;
    const FileState now = stat_path(destination);
    if (replacing && now.exists && !same_as_scanned(destination, now, *replacing, false)) {
        // Saved (or replaced) while Drive's version was on its way: the user's
        // file stays as it is and Drive's version is kept beside it. The
        // record takes Drive's state and the scanned local one, so the next
        // pass sends the user's save to Drive as a change.
        const std::string stamp = local_stamp("%Y-%m-%d_%H-%M-%S");
        const NameParts parts = split_name(path_utf8(destination.filename()));
        written = move_to_free_name(
            staged, new_name_candidates(numbered_candidates(destination.parent_path() /
                                                            utf8_path(parts.stem + " (conflito do Drive " + stamp +
                                                                      ")" + parts.extension)),
                                        s.folds_case));
        discard.p.clear();
        flush_folder(written.parent_path());
        RemoteEntry stored = remote;
        stored.parents.clear();
        stored.shared = false;
        stored.web_view_link.clear();
        _save_record(*replacing, stored, replacing->md5);
        s.note(ActivityKind::CONFLICT, remote.relative_path,
                                "Arquivo alterado durante o download; versão do Google Drive preservada como " +
                                    path_utf8(written.filename()));
        ++result.conflicts;
        return;
    }
    // The record describes the file as written: read before it takes its
    // name, since the user may save over it at any moment after that (the
    // next pass then sees that save as a local change).
    const FileState placed = stat_path(staged);
    // Hashed as it was written, when the gateway did: not read a second time.
    const std::string placed_md5 = downloaded.md5.empty() ? md5_file(staged) : downloaded.md5;
    if (replacing && now.exists) {
        // Drive's version replaces the unchanged file and keeps its
        // permissions (an executable stays executable).
        std::error_code ec;
        const auto perms = fs::status(destination, ec).permissions();
        if (!ec) fs::permissions(staged, perms, ec);
        // Swapped rather than replaced: a save that came in since the check
        // above is then found at the staged name, and kept.
        if (exchange_files(staged, destination, ec)) {
            written = destination;
            discard.p.clear();  // the staged name now holds the user's file
            _keep_late_save(staged, *replacing, remote.relative_path, result);
        } else {
            fs::rename(staged, destination);
            written = destination;
        }
    } else {
        // Nothing may be replaced: a file that appeared meanwhile keeps its
        // name and the download takes the next free one.
        written = move_to_free_name(staged, new_name_candidates(numbered_candidates(destination), s.folds_case));
    }
    discard.p.clear();
    flush_folder(written.parent_path());
    LocalEntry file = entry_for(root, written, placed);
    RemoteEntry stored = remote;
    stored.relative_path = file.relative_path;
    stored.name = file.name;
    stored.parents.clear();
    stored.shared = false;
    stored.web_view_link.clear();
    _save_record(file, stored, placed_md5);
    s.note(ActivityKind::DOWNLOAD, remote.relative_path, "Baixado do Google Drive");
    ++result.downloaded;
}

void SyncEngine::_delete_local(const fs::path& local_root, const LocalEntry& local, SyncResult& result) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    // Two moves within one second share a stamp; where the item's place
    // below it is taken (or a file holds a folder's name), the next stamp
    // folder ("-2", "-3", …) takes it.
    const fs::path trash_root = local_root / PELK_FOLDER / "lixeira";
    const std::string stamp = local_stamp("%Y%m%d-%H%M%S");
    const fs::path from = utf8_path(local.absolute_path);
    for (int n = 1;; ++n) {
        fs::path target = trash_root / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
        for (const auto& part : utf8_path(local.relative_path)) target /= part;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (!ec && rename_no_replace(from, target, ec)) break;
        if (n > 1000) throw fs::filesystem_error("rename", from, target, ec);
        if (ec && ec != std::errc::file_exists && ec != std::errc::not_a_directory &&
            ec != std::errc::directory_not_empty && ec != std::errc::is_a_directory)
            throw fs::filesystem_error("rename", from, target, ec);
    }
    if (local.is_folder) s.moved_aside.insert(local.relative_path);
    s.database.delete_record(local.relative_path);
    s.note(ActivityKind::DELETE, local.relative_path, "Movido para a lixeira local");
    ++result.deleted;
}

void SyncEngine::_trash_remote(const std::string& path, const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    s.gateway().trash_file(remote.file_id);
    if (remote.is_folder) s.gone_remote.insert(path);
    s.database.delete_record(path);
    s.note(ActivityKind::DELETE, path, "Movido para a lixeira no Drive");
    ++result.deleted;
}

void SyncEngine::_resolve_conflict(const fs::path& local_root, LocalEntry& local, const RemoteEntry& remote,
                                   SyncResult& result, bool initial) {
    // The copy, the download over the file and the copy's upload follow one
    // another as one transfer.
    _impl->transfer([this, local_root, &local, remote, &result, initial] {
        _keep_both_versions(local_root, local, remote, result, initial);
    });
}

void SyncEngine::_keep_both_versions(const fs::path& local_root, LocalEntry& local, const RemoteEntry& remote,
                                     SyncResult& result, bool initial) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    const fs::path original = utf8_path(local.absolute_path);
    // Never over an earlier copy (two conflicts within one second) nor a
    // folder of that name; on disk before the original is replaced.
    const fs::path copy = copy_to_free_name(original, local_conflict_names(local, s.folds_case));
    _download(local_root, remote, result, true, &local);

    const std::string parent_id = _parent_id_for(remote.relative_path);
    // Read before the upload, like any upload: a save to the copy meanwhile
    // is a local change for the next pass.
    const fs::path root = fs::weakly_canonical(local_root);
    const LocalEntry copy_entry = entry_for(root, copy);
    const std::string copy_md5 = md5_file(copy);
    DriveItem answer = s.gateway().upload_file(copy, path_utf8(copy.filename()), parent_id);
    RemoteEntry copy_remote = _remote_from_data(copy_entry.relative_path, answer);
    _save_record(copy_entry, copy_remote, copy_md5);

    s.note(ActivityKind::CONFLICT, local.relative_path,
                            std::string("Conflito preservado em duas versões") +
                                (initial ? " durante a primeira sincronização" : ""));
    ++result.conflicts;
}

void SyncEngine::_resolve_type_conflict(const fs::path& local_root, const std::string& path, const LocalEntry& local,
                                        const RemoteEntry& remote, SyncResult& result) {
    Impl& s = *_impl;
    if (!_unchanged_since_scan(local)) return;
    const fs::path original = utf8_path(local.absolute_path);
    const fs::path aside = move_to_free_name(
        original,
        new_name_candidates(
            numbered_candidates(original.parent_path() / utf8_path(local.name + " (conflito de tipo local)")),
            s.folds_case));
    if (local.is_folder) s.moved_aside.insert(path);
    // The records of the path describe what stood there; the item moved aside
    // is new to the next pass, and a failed download below must not leave
    // them to read the Drive item as deleted on the computer.
    s.database.delete_record_prefix(path);
    {
        // The download is part of this step: its activity comes before the conflict's.
        ActionContext* here = current_action;
        const bool before = here && std::exchange(here->transfers_here, true);
        _download(local_root, remote, result, false);
        if (here) here->transfers_here = before;
    }
    s.note(ActivityKind::CONFLICT, path, "Arquivo e pasta tinham o mesmo caminho");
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
        DriveItem answer = s.gateway().create_folder(component, current);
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
