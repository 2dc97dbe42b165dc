#pragma once
// Per-user directories, the files kept in them, and the installed resource
// files. Every directory function creates its directory (with parents)
// before returning it and throws std::filesystem::filesystem_error when that
// fails.
//
// Linux: $XDG_CONFIG_HOME/Pelk Drive, $XDG_DATA_HOME/Pelk Drive and
// $XDG_STATE_HOME/Pelk Drive/log, with the XDG defaults (~/.config,
// ~/.local/share, ~/.local/state) when a variable is unset, empty or relative.
// Windows: %LOCALAPPDATA%\Pelk Labs\Pelk Drive for configuration and data,
// its Logs folder for the log.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

std::filesystem::path config_dir();
std::filesystem::path data_dir();
std::filesystem::path log_dir();
// The three folders above (configuration, data, log), without creating them.
std::vector<std::filesystem::path> program_dirs();

std::filesystem::path config_file();         // config.json in config_dir
std::filesystem::path token_file();          // token.json in config_dir
std::filesystem::path account_cache_file();  // account_cache.bin in config_dir
// The OAuth client file among the resources when it exists; otherwise
// credentials.json in config_dir.
std::filesystem::path default_credentials_file();
std::filesystem::path database_file();  // pelk_drive.db in data_dir
std::filesystem::path lock_file();      // pelk_drive.lock in data_dir
std::filesystem::path log_file();       // pelk-drive.log in log_dir

// The directory that holds the `resources` folder. PELKDRIVE_APP_ROOT, when
// set, wins (tests and portable installs); otherwise the executable's folder
// or its parent, whichever holds `resources`; otherwise the source tree of
// this build when it holds one; otherwise the executable's folder.
std::filesystem::path application_root();
std::filesystem::path resources_dir();             // application_root()/resources
std::filesystem::path credentials_resource_file();  // resources/google_credentials.json
std::filesystem::path icon_file();                  // resources/pelk-drive.ico

// The user's home folder (HOME, or the password database when unset).
std::filesystem::path home_dir();
// "~" or "~/…" at the start stands for the home folder, "~name/…" for that
// user's; any other text is returned as it is.
std::filesystem::path expand_user(std::string_view path);

}  // namespace pelk
