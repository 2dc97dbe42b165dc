/*
 * Carries out the user's actions on Drive items (listing, renaming, sharing, moving, copying,
 * uploading and downloading) by checking the input and handing the request to a DriveGateway.
 * Progress goes out through two optional callbacks, one for status text and one for labeled byte
 * counts. Folder transfers recurse depth first and append to one result list shared by the whole
 * call. On the way down, remote names are turned into valid local names and given a free path
 * before anything is written. Failed checks throw PelkError.
 */
#include "cloud/cloud_manager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "drive/drive_names.h"
#include "sync/ignore_matcher.h"

namespace pelk {

namespace {

// Upper case on purpose: safe_file_name raises the stem to upper case before it searches here.
constexpr std::array<std::string_view, 22> RESERVED_WINDOWS_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Used when an item's details carry no webViewLink.
constexpr std::string_view DRIVE_WEB_HOST = "https://drive.google.com";

// Bytes from 0x80 up are accepted, so multibyte UTF-8 characters pass through intact. Both slashes
// are refused, which keeps a remote name from adding folder levels to a local path.
bool invalid_windows_char(unsigned char c) {
    if (c <= 0x1F) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        default: return false;
    }
}

bool has_slash(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

// A missing key and a value that is not a string both give an empty string, so callers need a
// single test for "not provided".
std::string text_of(const DriveItem& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Names compared without letter case, for the order of a folder's entries.
bool name_before(const std::string& a, const std::string& b) { return fold_case(a) < fold_case(b); }

// The path as the user typed it, made absolute with "~" expanded.
std::filesystem::path absolute_input(const std::filesystem::path& path) {
    // The "~" has to be expanded first; absolute() would treat it as an ordinary folder name under
    // the current directory.
    return std::filesystem::absolute(expand_user(path_utf8(path)));
}

}  // namespace

// Turns a remote name into one Windows accepts, byte by byte. "a:b?.txt" becomes "a_b_.txt",
// "notes. " loses its trailing space and then its dot, and "..." is stripped to nothing and
// becomes "arquivo". The order matters: the reserved-name test runs on the name as it will be
// stored, after the trimming.
std::string safe_file_name(std::string_view name) {
    std::string result(name);
    for (char& c : result)
        if (invalid_windows_char(static_cast<unsigned char>(c))) c = '_';
    while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
    if (result.empty()) return "arquivo";
    std::string stem = name_stem(result);
    // toupper is undefined for negative values, so the cast to unsigned char is needed where char
    // is signed.
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Device names are matched in any letter case, and the prefix keeps the rest of the name
    // readable: a stem of "con" matches CON, so "con.txt" becomes "_con.txt".
    if (std::find(RESERVED_WINDOWS_NAMES.begin(), RESERVED_WINDOWS_NAMES.end(), stem) != RESERVED_WINDOWS_NAMES.end())
        result.insert(0, "_");
    return result;
}

// The extension is appended rather than swapped in, so a document named "plan.v2" exported as
// ".pdf" becomes "plan.v2.pdf", while "plan.PDF" is left alone because the comparison ignores
// case. The free path is looked up last, since the extension changes which existing file the name
// could collide with.
std::filesystem::path _unique_path(const std::filesystem::path& path, std::string_view export_extension) {
    std::filesystem::path target = path;
    if (!export_extension.empty() &&
        ascii_lower(name_extension(path_utf8(path.filename()))) != ascii_lower(export_extension))
        target += std::string(export_extension);
    return free_local_path(target);
}

// A shape check, not a full address parser. The split is at the first "@", so a second one lands
// in the domain and fails the plain test, as does whitespace on either side.
bool _is_email(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const auto local = text.substr(0, at);
    const auto domain = text.substr(at + 1);
    auto plain = [](std::string_view part) {
        return std::none_of(part.begin(), part.end(), [](char c) {
            return c == '@' || std::isspace(static_cast<unsigned char>(c));
        });
    };
    if (!plain(local) || !plain(domain) || domain.size() < 3) return false;
    const auto dot = domain.find('.', 1);
    return dot != std::string_view::npos && dot + 1 < domain.size();
}

// The gateway is held by reference and not owned, so it must outlive the manager.
CloudManager::CloudManager(DriveGateway& drive, StatusCallback status_callback,
                           LabeledProgressCallback progress_callback)
    : drive_(drive), status_callback_(std::move(status_callback)), progress_callback_(std::move(progress_callback)) {}

void CloudManager::_status(const std::string& text) const {
    if (status_callback_) status_callback_(text);
}

// The label is copied into the returned function but the manager is captured by pointer, so the
// function must not be called after the manager is gone.
ProgressCallback CloudManager::_relay(const std::string& label) const {
    return [this, label](std::int64_t done, std::int64_t total) {
        if (progress_callback_) progress_callback_(label, done, total);
    };
}

std::vector<RemoteEntry> CloudManager::list_children(const std::string& parent_id) {
    _status("Lendo arquivos da nuvem…");
    return drive_.list_children(parent_id);
}

DriveItem CloudManager::rename(const RemoteEntry& entry, const std::string& new_name) {
    // The checks run on the trimmed name, which is also the one sent, so a name of blanks is
    // refused as empty.
    const std::string name = trim_whitespace(new_name);
    if (name.empty()) throw PelkError(MSG_NAME_EMPTY);
    if (has_slash(name)) throw PelkError(MSG_NAME_SLASHES);
    _status("Renomeando " + entry.name + "…");
    return drive_.rename_file(entry.file_id, name);
}

void CloudManager::trash(const RemoteEntry& entry) {
    _status("Movendo " + entry.name + " para a lixeira da nuvem…");
    drive_.trash_file(entry.file_id);
}

void CloudManager::restore(const RemoteEntry& entry) {
    _status("Restaurando " + entry.name + "…");
    drive_.restore_file(entry.file_id);
}

// Prefers the address Drive reports and otherwise builds one from the file id. Folders and files
// have different address forms, and either the entry or the fetched MIME type is enough to mark a
// folder.
std::string CloudManager::_link_from(const DriveItem& details, const RemoteEntry& entry) const {
    std::string link = trim_whitespace(text_of(details, "webViewLink"));
    if (!link.empty()) return link;
    const bool folder = entry.is_folder || text_of(details, "mimeType") == GOOGLE_FOLDER_MIME;
    return std::string(DRIVE_WEB_HOST) + (folder ? "/drive/folders/" + entry.file_id : "/file/d/" + entry.file_id + "/view");
}

std::string CloudManager::view_link(const RemoteEntry& entry) {
    _status("Preparando visualização de " + entry.name + "…");
    return _link_from(drive_.get_file_details(entry.file_id), entry);
}

// Blocks sharing just when Drive explicitly reports canShare as false. If the field is absent or
// not a boolean, the request goes ahead and Drive decides. The details are returned so that a
// caller can build a link without fetching them again.
DriveItem CloudManager::_shareable_details(const std::string& file_id) {
    DriveItem details = drive_.get_file_details(file_id);
    auto caps = details.find("capabilities");
    if (caps != details.end() && caps->is_object()) {
        auto can_share = caps->find("canShare");
        if (can_share != caps->end() && can_share->is_boolean() && !can_share->get<bool>())
            throw PelkError(MSG_CANNOT_SHARE);
    }
    return details;
}

// Reuses an existing "anyone" permission instead of adding another, so repeated calls give the
// same kind of result. The created field tells the caller which case happened, and a reused link
// keeps its own role, which may be wider than reader.
ShareLink CloudManager::create_public_link(const RemoteEntry& entry) {
    _status("Criando link público para " + entry.name + "…");
    const DriveItem details = _shareable_details(entry.file_id);
    for (const auto& permission : drive_.list_permissions(entry.file_id)) {
        if (text_of(permission, "type") != "anyone") continue;
        ShareLink link;
        link.url = _link_from(details, entry);
        const std::string id = text_of(permission, "id");
        // permission_id stays unset when Drive gives no id, so an empty string is not mistaken for
        // a usable one.
        if (!id.empty()) link.permission_id = id;
        const std::string role = text_of(permission, "role");
        link.role = role.empty() ? "reader" : role;
        link.created = false;
        return link;
    }
    const DriveItem body = {{"type", "anyone"}, {"role", "reader"}, {"allowFileDiscovery", false}};
    const DriveItem created = drive_.create_permission(entry.file_id, body, false);
    // The web address may only be valid after the change.
    const DriveItem fresh = drive_.get_file_details(entry.file_id);
    ShareLink link;
    link.url = _link_from(fresh, entry);
    const std::string id = text_of(created, "id");
    if (!id.empty()) link.permission_id = id;
    const std::string role = text_of(created, "role");
    link.role = role.empty() ? "reader" : role;
    link.created = true;
    return link;
}

DriveItem CloudManager::share_with_email(const RemoteEntry& entry, const std::string& address,
                                         const std::string& role) {
    const std::string cleaned = ascii_lower(trim_whitespace(address));
    if (!_is_email(cleaned)) throw PelkError(MSG_EMAIL_INVALID);
    if (role != "reader" && role != "writer") throw PelkError(MSG_ROLE_INVALID);
    // Called for its exception; the returned details are not needed here.
    _shareable_details(entry.file_id);
    _status("Compartilhando " + entry.name + " com " + cleaned + "…");
    const DriveItem body = {{"type", "user"}, {"role", role}, {"emailAddress", cleaned}};
    return drive_.create_permission(entry.file_id, body, true);
}

// Returns how many permissions were deleted, which is 0 when the item has no direct public link.
int CloudManager::remove_public_link(const RemoteEntry& entry) {
    _shareable_details(entry.file_id);
    int removed = 0;
    for (const auto& permission : drive_.list_permissions(entry.file_id)) {
        if (text_of(permission, "type") != "anyone") continue;
        // A link inherited from a folder stays; it is removed on that folder.
        auto details = permission.find("permissionDetails");
        // One inherited entry in permissionDetails is enough to keep the whole permission, even if
        // other entries are direct.
        bool inherited = false;
        if (details != permission.end() && details->is_array())
            for (const auto& d : *details)
                if (d.is_object() && d.value("inherited", false) == true) inherited = true;
        if (inherited) continue;
        const std::string id = trim_whitespace(text_of(permission, "id"));
        if (id.empty()) continue;
        drive_.delete_permission(entry.file_id, id);
        ++removed;
    }
    return removed;
}

DriveItem CloudManager::create_folder(const std::string& name, const std::string& parent_id) {
    const std::string cleaned = trim_whitespace(name);
    // "." and ".." are refused because they mean the current and parent folder in a local path.
    if (cleaned.empty() || cleaned == "." || cleaned == "..") throw PelkError(MSG_FOLDER_NAME_INVALID);
    if (has_slash(cleaned)) throw PelkError(MSG_FOLDER_NAME_SLASHES);
    _status("Criando pasta " + cleaned + "…");
    return drive_.create_folder(cleaned, parent_id);
}

std::vector<RemoteEntry> CloudManager::search(const std::string& query, const std::optional<std::string>& parent_id) {
    const std::string cleaned = trim_whitespace(query);
    // A blank query gives an empty result without contacting Drive or changing the status text.
    if (cleaned.empty()) return {};
    _status("Procurando por " + cleaned + "…");
    return drive_.search_files(cleaned, parent_id);
}

std::vector<RemoteEntry> CloudManager::shared_with_me() {
    _status("Lendo arquivos compartilhados comigo…");
    return drive_.list_shared_with_me();
}

std::vector<RemoteEntry> CloudManager::trashed() {
    _status("Lendo a lixeira…");
    return drive_.list_trashed();
}

DriveItem CloudManager::move(const RemoteEntry& entry, const std::string& destination_id) {
    // Compared by id, since different Drive items may share a name.
    if (destination_id == entry.file_id) throw PelkError(MSG_MOVE_INTO_ITSELF);
    _status("Movendo " + entry.name + "…");
    return drive_.move_file(entry.file_id, destination_id);
}

DriveItem CloudManager::copy(const RemoteEntry& entry, const std::string& destination_id,
                             const std::optional<std::string>& new_name) {
    // Refused before the request because Drive's copy call works on files and not on folders.
    if (entry.is_folder) throw PelkError(MSG_COPY_FOLDER);
    const std::string name = trim_whitespace(new_name ? *new_name : "Cópia de " + entry.name);
    _status("Copiando " + entry.name + "…");
    return drive_.copy_file(entry.file_id, name, destination_id);
}

// Handles the paths in the given order and returns what was created, with a folder listed ahead of
// its contents. An exception ends the call, and items already uploaded by then stay in Drive.
std::vector<DriveItem> CloudManager::upload_paths(const std::vector<std::filesystem::path>& paths,
                                                  const std::string& destination_id) {
    std::vector<DriveItem> created;
    for (const auto& given : paths) {
        const auto absolute = absolute_input(given);
        std::error_code ec;
        if (!std::filesystem::exists(absolute, ec)) throw PelkError(MSG_LOCAL_NOT_FOUND + path_utf8(absolute));
        // canonical() needs an existing path, hence the check above. It also removes a trailing
        // slash, so "docs/" still yields the name "docs", and it resolves links: a link given
        // directly is followed and uploaded under its target's name.
        const auto path = std::filesystem::canonical(absolute);
        const std::string name = path_utf8(path.filename());
        if (std::filesystem::is_directory(path)) {
            DriveItem folder = create_folder(name, destination_id);
            // The id has to be read before the item is moved into the list, because it is the
            // parent for everything uploaded below it.
            const std::string folder_id = text_of(folder, "id");
            created.push_back(std::move(folder));
            _upload_directory(path, folder_id, name, created);
        } else {
            _status("Enviando " + name + "…");
            created.push_back(drive_.upload_file(path, name, destination_id, _relay(name)));
        }
    }
    return created;
}

// Uploads one folder level, subfolders first and then files, both in case-insensitive order so
// that runs do not depend on the order the file system returns. parent_id must name a Drive folder
// that already exists. display_path is used just for labels such as "docs/a/x.txt"; the uploaded
// name is the last part.
void CloudManager::_upload_directory(const std::filesystem::path& folder, const std::string& parent_id,
                                     const std::string& display_path, std::vector<DriveItem>& created) {
    std::vector<std::string> folders, files;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        // This test must come before is_directory(), which follows links: a link to a parent
        // folder would otherwise make the recursion run in a loop.
        if (item.is_symlink()) continue;  // links to files and folders alike
        const std::string name = path_utf8(item.path().filename());
        (item.is_directory() ? folders : files).push_back(name);
    }
    std::stable_sort(folders.begin(), folders.end(), name_before);
    std::stable_sort(files.begin(), files.end(), name_before);
    for (const auto& name : folders) {
        // Goes to the gateway directly, so subfolder names are sent exactly as they are on disk,
        // without the trimming and checks of create_folder.
        DriveItem sub = drive_.create_folder(name, parent_id);
        const std::string sub_id = text_of(sub, "id");
        created.push_back(std::move(sub));
        _upload_directory(folder / utf8_path(name), sub_id, display_path + "/" + name, created);
    }
    for (const auto& name : files) {
        const std::string label = display_path + "/" + name;
        _status("Enviando " + label + "…");
        created.push_back(drive_.upload_file(folder / utf8_path(name), name, parent_id, _relay(label)));
    }
}

std::filesystem::path CloudManager::_download_file(const RemoteEntry& entry, const std::filesystem::path& directory,
                                                   const std::string& label) {
    // Stays empty for ordinary files and for Google types without an export format, and
    // _unique_path then keeps the name as it is.
    std::string_view extension;
    if (entry.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0)
        if (auto format = export_format(entry.mime_type)) extension = format->extension;
    const auto path = _unique_path(directory / utf8_path(safe_file_name(entry.name)), extension);
    _status("Baixando " + label + "…");
    return drive_.download_file(entry, path, _relay(label));
}

// Returns the files written and not the folders made, so downloading an empty folder gives an
// empty list. A missing destination is created along with its parents.
std::vector<std::filesystem::path> CloudManager::download(const RemoteEntry& entry,
                                                          const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination);
    std::vector<std::filesystem::path> written;
    if (!entry.is_folder) {
        written.push_back(_download_file(entry, destination, entry.name));
        return written;
    }
    const auto folder = _unique_path(destination / utf8_path(safe_file_name(entry.name)));
    // create_directory returns false if the path already exists. The path was chosen as free, so
    // false means something took it in between, and stopping avoids mixing two folders' contents.
    if (!std::filesystem::create_directory(folder))
        throw PelkError("Falha ao gravar o arquivo local: " + path_utf8(folder));
    _download_folder(entry.file_id, folder, entry.name, written);
    return written;
}

// Walks the remote folder in the order Drive lists it. The local path uses cleaned names while
// display_path keeps the original ones, so the two may differ.
void CloudManager::_download_folder(const std::string& folder_id, const std::filesystem::path& directory,
                                    const std::string& display_path, std::vector<std::filesystem::path>& written) {
    _status("Lendo " + display_path + "…");
    for (const auto& child : drive_.list_children(folder_id)) {
        const std::string child_path = display_path + "/" + child.name;
        if (child.is_folder) {
            // Drive allows siblings with the same name. Creating this folder before the next child
            // is handled lets the following free-path lookup see it.
            const auto sub = _unique_path(directory / utf8_path(safe_file_name(child.name)));
            if (!std::filesystem::create_directory(sub))
                throw PelkError("Falha ao gravar o arquivo local: " + path_utf8(sub));
            _download_folder(child.file_id, sub, child_path, written);
        } else {
            written.push_back(_download_file(child, directory, child_path));
        }
    }
}

}  // namespace pelk
