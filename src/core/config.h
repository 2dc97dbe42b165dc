#pragma once
// The user's settings (config.json) and the rules a saved configuration meets.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelk {

// One configuration; every instance is an independent value. The field order
// is the key order of the file.
struct AppConfig {
    std::string local_root;          // "~" at the start stands for the home folder; empty: none chosen
    std::string remote_folder_id;    // empty: found or created by name
    std::string remote_folder_name;  // DEFAULT_REMOTE_FOLDER
    bool sync_to_drive_root = false;
    std::string credentials_path;  // default_credentials_file()
    int sync_interval_seconds = 30;
    bool start_with_system = false;
    bool minimize_to_tray = true;
    bool launch_minimized = false;
    bool sync_enabled = true;
    bool propagate_deletes = false;
    bool download_google_docs = true;
    int max_workers = 3;  // transfers of files at once in a sync pass
    int chunk_size_mb = 8;
    std::vector<std::string> ignore_patterns;  // a fresh copy of DEFAULT_IGNORES
    std::string server_url;                    // DISTRIBUTION_SERVER_URL

    // Every default. Computing the credentials default may create the
    // configuration folder.
    AppConfig();

    // One Portuguese message per broken rule, in rule order; empty when valid.
    std::vector<std::string> validate() const;

    // The file form: the 16 keys in field order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const AppConfig&) const = default;
};

// The texts of the validation rules.
inline constexpr const char* MSG_SYNC_INTERVAL = "O intervalo de sincronização deve estar entre 5 e 3600 segundos.";
inline constexpr const char* MSG_MAX_WORKERS = "max_workers deve estar entre 1 e 8.";
inline constexpr const char* MSG_CHUNK_SIZE = "chunk_size_mb deve estar entre 1 e 128.";
inline constexpr const char* MSG_REMOTE_FOLDER_EMPTY = "Informe a pasta remota ou selecione a raiz do Meu Drive.";
inline constexpr const char* MSG_REMOTE_FOLDER_INVALID = "O nome da pasta remota é inválido.";
inline constexpr const char* MSG_REMOTE_ID_INVALID = "O ID da pasta remota é inválido.";
inline constexpr const char* MSG_SERVER_URL_INVALID = "A URL do servidor Pelk é inválida.";
inline constexpr const char* MSG_SERVER_URL_HTTPS = "O servidor Pelk precisa usar HTTPS fora do computador local.";
inline constexpr const char* MSG_LOCAL_ROOT_NOT_DIR = "A pasta local configurada não é um diretório.";
inline constexpr const char* MSG_LOCAL_ROOT_UNSAFE =
    "A pasta local não pode ser a raiz de um disco nem ser, conter ou ficar dentro das pastas de configuração, "
    "dados ou registros do Pelk Drive.";
inline constexpr const char* MSG_CREDENTIALS_NOT_FILE = "credentials.json precisa ser um arquivo.";
inline constexpr const char* MSG_IGNORES_INVALID = "A lista de padrões ignorados é inválida.";

// True when a sync root at `root` ("~" expanded) would be a file-system root
// or would be, hold or lie inside the program's own folders: a pass would
// upload the token and the key that decrypts it.
bool local_root_is_unsafe(const std::filesystem::path& root);

// A configuration file larger than this is read as broken.
inline constexpr std::uintmax_t CONFIG_FILE_MAX_BYTES = 1024 * 1024;

// Reads and writes one configuration file.
class ConfigStore {
public:
    ConfigStore();  // config_file()
    explicit ConfigStore(std::filesystem::path path);

    // Never fails. A missing file yields the defaults, saved at once; an
    // unreadable, non-UTF-8, non-JSON or non-object file is moved aside as
    // "{stem}.broken.json" and replaced by the defaults; unknown keys are
    // dropped; a key whose JSON type is wrong takes its default with a logged
    // warning. `server_url` is always the build's value; a credentials path
    // that does not exist gives way to default_credentials_file() when that
    // exists. Rule-breaking values are returned unchanged.
    AppConfig load();

    // Validates, then writes atomically (temporary file, 0600, one rename).
    // Throws PelkError with the rule messages joined by single blanks when
    // invalid (nothing written); a write or rename failure reaches the caller.
    void save(const AppConfig& config);

    const std::filesystem::path& path() const { return path_; }

private:
    AppConfig _defaults_saved();
    std::filesystem::path path_;
};

}  // namespace pelk
