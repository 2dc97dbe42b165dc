#pragma once
// Interactive operations on the user's Drive that do not depend on the
// synchronised folder: listings, search, trash, rename, move, copy, new
// folders, links, sharing, and uploads and downloads of whole trees.
//
// A thin, stateless layer over a DriveGateway: it checks the user's input
// and refuses locally with a Portuguese message before any remote call,
// sends a status text before each remote step, relays byte progress, and
// composes gateway calls where an operation needs several. Gateway errors
// pass through unchanged. One manager per task, used by one thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_gateway.h"
#include "models.h"

namespace pelk {

using StatusCallback = std::function<void(const std::string&)>;
// (label, bytes done, bytes total); the label is the file name, or the
// display path of a file inside a transferred folder.
using LabeledProgressCallback = std::function<void(const std::string&, std::int64_t, std::int64_t)>;

// Messages of the local checks, shown unchanged.
inline constexpr const char* MSG_NAME_EMPTY = "O nome não pode ficar vazio.";
inline constexpr const char* MSG_NAME_SLASHES = "O nome não pode conter barras.";
inline constexpr const char* MSG_FOLDER_NAME_INVALID = "Informe um nome de pasta válido.";
inline constexpr const char* MSG_FOLDER_NAME_SLASHES = "O nome da pasta não pode conter barras.";
inline constexpr const char* MSG_EMAIL_INVALID = "Informe um endereço de e-mail válido.";
inline constexpr const char* MSG_ROLE_INVALID = "Permissão de compartilhamento inválida.";
inline constexpr const char* MSG_CANNOT_SHARE = "Sua conta não tem permissão para compartilhar este item.";
inline constexpr const char* MSG_MOVE_INTO_ITSELF = "Uma pasta não pode ser movida para dentro dela mesma.";
inline constexpr const char* MSG_COPY_FOLDER = "A cópia de pastas completas ainda não é suportada pela API do Drive.";
inline constexpr const char* MSG_LOCAL_NOT_FOUND = "Arquivo ou pasta não encontrado: ";

// A Drive name as a local name that Windows accepts: invalid characters
// become "_", trailing blanks and dots go, an empty result is "arquivo", and
// a device name (CON, LPT1, …; by its upper-cased stem) gets a leading "_".
std::string safe_file_name(std::string_view name);

// `path` when nothing exists there, else "{stem} ({n}){extension}" beside it
// for n = 2, 3, … . `export_extension` (".pdf" for a Google document) is
// appended first when the name does not already end in it (letter case
// ignored), so the name tested is the one finally stored.
std::filesystem::path _unique_path(const std::filesystem::path& path, std::string_view export_extension = {});

// The whole text is an e-mail address: no blanks, one "@", a dot in the
// domain with something on both sides.
bool _is_email(std::string_view text);

class CloudManager {
public:
    explicit CloudManager(DriveGateway& drive, StatusCallback status_callback = nullptr,
                          LabeledProgressCallback progress_callback = nullptr);

    std::vector<RemoteEntry> list_children(const std::string& parent_id);
    DriveItem rename(const RemoteEntry& entry, const std::string& new_name);
    void trash(const RemoteEntry& entry);
    void restore(const RemoteEntry& entry);
    std::string view_link(const RemoteEntry& entry);
    // Reuses the first "anyone" permission (inherited ones too); otherwise
    // creates a reader link that search does not find.
    ShareLink create_public_link(const RemoteEntry& entry);
    DriveItem share_with_email(const RemoteEntry& entry, const std::string& address,
                               const std::string& role = "reader");
    // Deletes the item's own "anyone" permissions; inherited links and
    // shares with persons, groups and domains stay. Returns how many went.
    int remove_public_link(const RemoteEntry& entry);
    DriveItem create_folder(const std::string& name, const std::string& parent_id);
    std::vector<RemoteEntry> search(const std::string& query,
                                    const std::optional<std::string>& parent_id = std::nullopt);
    std::vector<RemoteEntry> shared_with_me();
    std::vector<RemoteEntry> trashed();
    DriveItem move(const RemoteEntry& entry, const std::string& destination_id);
    DriveItem copy(const RemoteEntry& entry, const std::string& destination_id,
                   const std::optional<std::string>& new_name = std::nullopt);
    // Metadata of every created folder and uploaded file, in creation order.
    // Stops at the first failure; what was created until then stays.
    std::vector<DriveItem> upload_paths(const std::vector<std::filesystem::path>& paths,
                                        const std::string& destination_id);
    // Local paths of every file written, in order. Never replaces or merges
    // into an existing local file or folder.
    std::vector<std::filesystem::path> download(const RemoteEntry& entry, const std::filesystem::path& destination);

private:
    // Reads the item's details and refuses when Drive says it cannot be shared.
    DriveItem _shareable_details(const std::string& file_id);
    std::string _link_from(const DriveItem& details, const RemoteEntry& entry) const;
    void _upload_directory(const std::filesystem::path& folder, const std::string& parent_id,
                           const std::string& display_path, std::vector<DriveItem>& created);
    std::filesystem::path _download_file(const RemoteEntry& entry, const std::filesystem::path& directory,
                                         const std::string& label);
    void _download_folder(const std::string& folder_id, const std::filesystem::path& directory,
                          const std::string& display_path, std::vector<std::filesystem::path>& written);
    void _status(const std::string& text) const;
    ProgressCallback _relay(const std::string& label) const;

    DriveGateway& drive_;
    StatusCallback status_callback_;
    LabeledProgressCallback progress_callback_;
};

}  // namespace pelk
