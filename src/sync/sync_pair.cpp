/*
 * Keeps the link between one local folder and one Drive folder, so that sync records are applied
 * only to the pair they describe. The pair is stored as JSON in a database setting and also rests
 * on a marker file inside the local folder. A pass first opens the local root, then has check
 * compare the configuration, marker and Drive folder with the stored pair. When records exist
 * without a readable pair, check only prepares one, and adopt stores it once both listed trees
 * match enough of the records. A mismatch is thrown as SyncPairChanged, and accept_new_sync_pair
 * sets the old state aside for a fresh start.
 */
#include "sync/sync_pair.h"

#include <algorithm>
#include <random>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/system_text.h"
#include "core/text.h"
#include "database.h"
#include "drive/drive_names.h"

namespace fs = std::filesystem;

namespace pelk {
namespace {

// Starts with a space because it is appended straight after a finished sentence. It tells the user
// that nothing was altered, so a mismatch using it has to be thrown before the pass changes files.
constexpr const char* CONFIRM_HINT =
    " A sincronização parou sem alterar nada. Confirme a troca para recomeçar com as pastas configuradas; o "
    "registro da sincronização anterior será guardado.";

// Carries no confirmation hint: a missing folder is reported as a plain PelkError, and the remedy
// is to reconnect the disk or choose the folder again.
std::string msg_vanished(const fs::path& root) {
    return "A pasta sincronizada não foi encontrada: " + path_utf8(root) +
           ". Conecte o disco onde ela está ou escolha a pasta novamente nas configurações.";
}

std::string msg_local_root(const fs::path& root, const std::string& kept) {
    return "A pasta local configurada (" + path_utf8(root) + ") não é a que vinha sendo sincronizada (" + kept +
           ")." + CONFIRM_HINT;
}

std::string msg_marker(const fs::path& root) {
    return "A pasta " + path_utf8(root) +
           " não é a mesma que vinha sendo sincronizada: falta a identificação dela ou o conteúdo não confere "
           "(outro disco ou uma pasta substituída?). Nada foi apagado." +
           CONFIRM_HINT;
}

std::string msg_target(const std::string& configured, const std::string& kept) {
    return "O destino no Google Drive mudou nas configurações (agora " + describe_drive_target(configured) +
           "; antes " + describe_drive_target(kept) + ")." + CONFIRM_HINT;
}

constexpr const char* MSG_DRIVE_GONE =
    "A pasta do Google Drive que vinha sendo sincronizada não existe mais ou está na lixeira. Restaure-a no "
    "Google Drive ou confirme a troca para recomeçar com uma pasta nova; nada foi alterado e o registro da "
    "sincronização anterior será guardado.";

constexpr const char* MSG_OTHER_ACCOUNT =
    "A conta do Google conectada não é a que vinha sendo sincronizada com o Meu Drive. A sincronização parou "
    "sem alterar nada. Conecte a conta anterior ou confirme a troca para recomeçar com esta conta; o registro "
    "da sincronização anterior será guardado.";

constexpr const char* MSG_DRIVE_NOT_RECOGNISED =
    "A pasta do Google Drive encontrada não contém o que vinha sendo sincronizado (foi renomeada ou "
    "substituída?). A sincronização parou sem alterar nada. Informe o ID da pasta certa nas configurações ou "
    "confirme a troca para recomeçar com a pasta encontrada.";

fs::path marker_path(const fs::path& root) { return root / utf8_path(PELK_FOLDER) / ROOT_MARKER_FILE; }

// Builds 32 hexadecimal digits, one per draw: a draw of 26 gives 26 % 16 = 10, which picks 'a'.
std::string new_token() {
    std::random_device device;
    std::string token;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += hex[device() % 16];
    return token;
}

// Counts separators, so "a.txt" has depth 0 and "docs/a.txt" depth 1.
std::size_t depth_of(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

std::optional<SyncPair> load_sync_pair(Database& database) {
    const std::string text = database.get_setting(SYNC_PAIR_KEY);
    if (text.empty()) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value that is not an object. It
    // therefore counts as no stored pair, the same as an empty setting.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    // A missing or non-string field becomes an empty string, so a pair stored without my_drive_id
    // still loads. An empty root_marker is later refused by check.
    auto field = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; };
    return SyncPair{field("local_root"), field("drive_folder_id"), field("drive_target"), field("root_marker"),
                    field("my_drive_id")};
}

namespace {
std::string pair_json(const SyncPair& pair) {
    nlohmann::ordered_json j{{"local_root", pair.local_root},
                             {"drive_folder_id", pair.drive_folder_id},
                             {"drive_target", pair.drive_target},
                             {"root_marker", pair.root_marker}};
    // Left out when empty; load_sync_pair reads the absent key back as empty, so nothing is lost
    // in the round trip.
    if (!pair.my_drive_id.empty()) j["my_drive_id"] = pair.my_drive_id;
    return j.dump();
}
}  // namespace

void save_sync_pair(Database& database, const SyncPair& pair) { database.set_setting(SYNC_PAIR_KEY, pair_json(pair)); }

// The root switch wins over the ID, and the ID over the name. An ID of " Root " gives "root", "
// abc " gives "id:abc", and a blank ID with the name " Docs " gives "name:Docs". The prefixes keep
// an ID and a name with the same text apart.
std::string drive_target_of(const AppConfig& config) {
    const std::string id = trim_whitespace(config.remote_folder_id);
    if (config.sync_to_drive_root || ascii_lower(id) == "root") return "root";
    if (!id.empty()) return "id:" + id;
    return "name:" + trim_whitespace(config.remote_folder_name);
}

std::string describe_drive_target(const std::string& target) {
    if (target == "root") return "Meu Drive (raiz)";
    if (target.rfind("id:", 0) == 0) return "pasta de ID " + target.substr(3);
    if (target.rfind("name:", 0) == 0) return "pasta \"" + target.substr(5) + "\" no Meu Drive";
    return target;
}

// A missing, unreadable or blank marker gives an empty string. _ensure_marker answers that by
// writing a new token, while check, once records exist, treats it as a mismatch.
std::string read_root_marker(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_regular_file(marker_path(root), ec)) return "";
    try {
        return trim_whitespace(read_file_bytes(marker_path(root)));
    } catch (const std::exception&) {
        return "";
    }
}

// The stored pair text is handed on as it is, without parsing, together with its key. The returned
// key, which ends in the current time, names where the old state was put.
std::string accept_new_sync_pair(Database& database) {
    const std::string key = SYNC_PAIR_ASIDE_PREFIX + FileRecord::now_iso();
    database.set_sync_state_aside(key, database.get_setting(SYNC_PAIR_KEY), SYNC_PAIR_KEY);
    get_logger("sync.engine")->warn("Registros da sincronização anterior guardados em {}", key);
    return key;
}

// ------------------------------------------------------------------ guard

SyncPairGuard::SyncPairGuard(Database& database, DriveGateway& drive, const AppConfig& config)
    : database_(database), drive_(drive), config_(config) {}

// Must run before adopt, which uses root_ for the marker. The canonical path is the one to pass to
// check, since check compares roots as text and another spelling of the same folder would look
// like a change.
fs::path SyncPairGuard::open_local_root(const fs::path& root) {
    // The file may have been edited by hand, past the settings' validation.
    if (local_root_is_unsafe(root)) throw PelkError(MSG_LOCAL_ROOT_UNSAFE);
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        // With records present, a folder created here would be empty, and each recorded file would
        // look deleted on the computer. Creation is therefore kept for a database without records.
        if (database_.has_records()) throw PelkError(msg_vanished(root));
        fs::create_directories(root, ec);
        if (ec)
            throw PelkError("Não foi possível criar a pasta sincronizada " + path_utf8(root) + ": " +
                            system_error_text(ec) + ".");
    }
    if (!fs::is_directory(root, ec)) throw PelkError(std::string(MSG_LOCAL_ROOT_NOT_DIR));
    root_ = fs::canonical(root, ec);
    if (ec)
        throw PelkError("Não foi possível abrir a pasta sincronizada " + path_utf8(root) + ": " +
                        system_error_text(ec) + ".");
    return root_;
}

// An existing token is kept, so a folder that is already marked keeps its identity.
std::string SyncPairGuard::_ensure_marker(const fs::path& root) {
    std::string token = read_root_marker(root);
    if (!token.empty()) return token;
    token = new_token();
    try {
        // The trailing newline does no harm to comparisons, because read_root_marker trims what it
        // reads.
        save_file_atomically(marker_path(root), token + "\n");
    } catch (const fs::filesystem_error& e) {
        throw PelkError("Não foi possível gravar a identificação da pasta sincronizada em " +
                        path_utf8(marker_path(root)) + ": " + system_error_text(e.code()) + ".");
    }
    return token;
}

std::string SyncPairGuard::_my_drive_id() {
    const DriveItem item = drive_.get_file_details("root");
    return item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : "";
}

// Confirms that the stored Drive folder can still be used and returns its ID, setting identity_ on
// the way. `name` is filled only for an ordinary folder, never for "root", which check relies on
// when it compares names.
std::string SyncPairGuard::_resolve_kept(const SyncPair& pair, std::string* name) {
    if (pair.drive_folder_id == "root") {
        // "root" is every account's own: only the real ID shows that the
        // records' account is the one signed in.
        const std::string mine = _my_drive_id();
        if (!pair.my_drive_id.empty() && !mine.empty() && mine != pair.my_drive_id)
            throw SyncPairChanged(PairMismatch::DRIVE_FOLDER, MSG_OTHER_ACCOUNT);
        // Adds the account ID to a pair stored without one, but only while the database still
        // holds exactly this pair, so a different stored pair is not overwritten.
        if (pair.my_drive_id.empty() && !mine.empty() && load_sync_pair(database_) == pair) {
            SyncPair known = pair;  // kept before the account was part of it
            known.my_drive_id = mine;
            save_sync_pair(database_, known);
        }
        identity_ = "root:" + mine;
        // The answer that gave the ID already showed My Drive reachable: an
        // unchanged pass costs no second request for it.
        if (!mine.empty()) return "root";
        return drive_.ensure_root_folder("", "", true);
    }
    identity_ = pair.drive_folder_id;
    DriveItem item;
    try {
        item = drive_.get_file_details(pair.drive_folder_id);
    } catch (const DriveApiError& e) {
        // Only a 404 means the folder is gone. Other API errors pass through unchanged, so a
        // temporary failure does not ask the user to give up the pair.
        if (e.status() == 404) throw SyncPairChanged(PairMismatch::DRIVE_FOLDER, MSG_DRIVE_GONE);
        throw;
    }
    const bool trashed = item.contains("trashed") && item["trashed"].is_boolean() && item["trashed"].get<bool>();
    // An answer without a mimeType counts as not being a folder and is refused like a trashed one.
    const bool folder = item.contains("mimeType") && item["mimeType"] == GOOGLE_FOLDER_MIME;
    if (trashed || !folder) throw SyncPairChanged(PairMismatch::DRIVE_FOLDER, MSG_DRIVE_GONE);
    if (name && item.contains("name") && item["name"].is_string()) *name = item["name"].get<std::string>();
    return pair.drive_folder_id;
}

// With a stored pair, the local path and marker are compared first, so a wrong local folder is
// refused before any Drive request.
std::string SyncPairGuard::check(const fs::path& root) {
    const std::string root_text = path_utf8(root);
    const std::string target = drive_target_of(config_);
    const std::optional<SyncPair> kept = load_sync_pair(database_);
    // Drops a pair left pending by an earlier call, so adopt can only store what this check
    // prepared.
    adopting_.reset();

    if (!database_.has_records()) {
        // Nothing to protect: the configured pair becomes the records' pair.
        // A folder found or created by an earlier attempt is used again.
        std::string id;
        // The stored folder is reused only if the settings still name the same target. A
        // SyncPairChanged leaves id empty, and the configured folder is then looked up instead;
        // other errors end the check.
        if (kept && kept->drive_target == target) {
            try {
                id = _resolve_kept(*kept);
            } catch (const SyncPairChanged&) {
            }
        }
        if (id.empty()) {
            id = drive_.ensure_root_folder(config_.remote_folder_id, config_.remote_folder_name,
                                           config_.sync_to_drive_root);
            identity_ = id;
        }
        // The marker is written only after the Drive folder is known, so a failure on Drive leaves
        // no new marker behind.
        SyncPair made{root_text, id, target, _ensure_marker(root), ""};
        if (id == "root") {
            made.my_drive_id = _my_drive_id();
            identity_ = "root:" + made.my_drive_id;
        }
        save_sync_pair(database_, made);
        return id;
    }

    if (!kept) {
        // Records from before pairs were kept: the pair is adopted once both
        // trees are read and shown to hold what the records describe.
        const std::string id = drive_.ensure_root_folder(config_.remote_folder_id, config_.remote_folder_name,
                                                         config_.sync_to_drive_root);
        // Nothing is stored yet and the marker stays empty. If the pass ends before adopt
        // succeeds, the next check starts the adoption again.
        adopting_ = SyncPair{root_text, id, target, "", ""};
        identity_ = id;
        if (id == "root") {
            adopting_->my_drive_id = _my_drive_id();
            identity_ = "root:" + adopting_->my_drive_id;
        }
        return id;
    }
    if (kept->local_root != root_text)
        throw SyncPairChanged(PairMismatch::LOCAL_ROOT, msg_local_root(root, kept->local_root));
    if (kept->root_marker.empty() || read_root_marker(root) != kept->root_marker)
        throw SyncPairChanged(PairMismatch::ROOT_MARKER, msg_marker(root));
    std::string name;
    const std::string id = _resolve_kept(*kept, &name);
    if (kept->drive_target != target) {
        // The settings may now name the same folder another way: its new
        // name after a rename on Drive, or its ID.
        const bool same = target == "root" ? id == "root"
                                           : target == "id:" + id || (id != "root" && target == "name:" + name);
        if (!same) throw SyncPairChanged(PairMismatch::DRIVE_TARGET, msg_target(target, kept->drive_target));
        // Only the wording of the target changes. If the stored target was "name:Docs" and the
        // settings now give that folder's ID "abc", "id:abc" matches the resolved ID and replaces
        // the old text.
        SyncPair renamed = *kept;
        renamed.drive_target = target;
        save_sync_pair(database_, renamed);
    }
    return id;
}

// Does nothing unless check left a pair pending. Both maps must be complete listings taken before
// the pass changes anything, since they are the evidence for the match.
void SyncPairGuard::adopt(const std::map<std::string, LocalEntry>& local,
                          const std::map<std::string, RemoteEntry>& remote,
                          const std::map<std::string, FileRecord>& records) {
    if (!adopting_) return;
    // The shallowest records stand for the tree: at least half of them, and
    // at least one, must still be there.
    std::size_t top = SIZE_MAX;
    // Finds the smallest depth in use, which need not be 0: with only "a/b" and "a/c/d" recorded,
    // top is 1 and "a/b" alone is judged.
    for (const auto& [path, _] : records) top = std::min(top, depth_of(path));
    std::set<std::string> remote_ids;
    for (const auto& [_, entry] : remote) remote_ids.insert(entry.file_id);
    std::size_t shallow = 0, here = 0, with_id = 0, on_drive = 0;
    for (const auto& [path, rec] : records) {
        if (depth_of(path) != top) continue;
        ++shallow;
        auto l = local.find(path);
        // On the computer, both path and kind must match; a file where a folder was recorded does
        // not count.
        if (l != local.end() && l->second.is_folder == rec.is_folder) ++here;
        if (rec.drive_file_id) {
            ++with_id;
            // Drive items are matched by ID at any path, so one renamed or moved on Drive still
            // counts.
            if (remote_ids.count(*rec.drive_file_id)) ++on_drive;
        }
    }
    // Of 5 shallow records, 2 present fail (4 < 5) and 3 pass (6 >= 5); of 4, exactly 2 pass. The
    // zero test also refuses an empty record set.
    if (here == 0 || here * 2 < shallow) throw SyncPairChanged(PairMismatch::ROOT_MARKER, msg_marker(root_));
    // Records without a Drive ID are left out of this count, and if none has one the Drive side is
    // not judged.
    if (with_id > 0 && (on_drive == 0 || on_drive * 2 < with_id))
        throw SyncPairChanged(PairMismatch::DRIVE_FOLDER, MSG_DRIVE_NOT_RECOGNISED);
    // Written only after both sides passed, so a folder that was not recognised never receives a
    // marker that would identify it later.
    adopting_->root_marker = _ensure_marker(root_);
    save_sync_pair(database_, *adopting_);
    adopting_.reset();
}

}  // namespace pelk
