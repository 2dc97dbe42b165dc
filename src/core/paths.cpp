/*
 * Works out where the program keeps its settings, data and logs, and where its bundled resources
 * lie. The functions ending in _path only compute a folder, while config_dir, data_dir and log_dir
 * also create it through ensure_dir, so asking for a file such as config_file or log_file makes
 * its folder but not the file. Resources are found by application_root, which looks around the
 * executable. Nothing is cached: each call reads the environment again.
 */
#include "core/paths.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/constants.h"
#include "core/files.h"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelk {
namespace {

// Creates the folder and its missing parents for the owner alone (0700
// whatever the umask), as they hold tokens and keys; folders that exist keep
// their rights. Throws with the system's error.
fs::path ensure_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    std::vector<fs::path> missing;
    // Climbs from the folder to the first parent that exists. For /a/b/c with only /a present it
    // collects /a/b/c and /a/b, and the loop below runs backwards to create b before c.
    // symlink_status doesn't follow links, so a dangling link counts as existing. The root is its
    // own parent, hence the break.
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) && ec) throw fs::filesystem_error("cannot create directory", *it, ec);
        fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    fs::create_directories(dir);  // reports what is still wrong, a file in the way for instance
    return dir;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path executable_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // If the system can't name the executable, the working directory stands in for its folder,
    // here and in the branch below.
    if (n == 0) return fs::current_path();
    buf.resize(n);
    return fs::path(buf).parent_path();
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
#endif
}

#ifdef _WIN32
fs::path local_app_data() {
    PWSTR raw = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw))) {
        fs::path p(raw);
        CoTaskMemFree(raw);
        return p;
    }
    // The buffer belongs to the caller even when the call fails.
    if (raw) CoTaskMemFree(raw);
    const char* v = std::getenv("LOCALAPPDATA");
    if (v && *v) return fs::path(v);
    return home_dir() / "AppData" / "Local";
}

fs::path app_base() { return local_app_data() / std::string(APP_AUTHOR) / std::string(APP_NAME); }
#else
// An XDG base directory: the variable when it holds an absolute path,
// otherwise the default below the home folder.
fs::path xdg_base(const char* var, const char* fallback) {
    const std::string v = env_or_empty(var);
    // A relative value would point to a different folder with each working directory.
    if (!v.empty() && fs::path(v).is_absolute()) return fs::path(v);
    return home_dir() / fallback;
}
#endif

bool has_resources(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root / "resources", ec);
}

}  // namespace

fs::path home_dir() {
#ifdef _WIN32
    std::string h = env_or_empty("USERPROFILE");
    // The two parts join without a separator, as in "C:" and "\Users\me". If all three variables
    // are unset the result is an empty path.
    if (h.empty()) h = env_or_empty("HOMEDRIVE") + env_or_empty("HOMEPATH");
    return fs::path(h);
#else
    const std::string h = env_or_empty("HOME");
    if (!h.empty()) return fs::path(h);
    // Without HOME, as in some services, the user database is asked. Its record belongs to the C
    // library, so the folder is copied out at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
#endif
}

fs::path expand_user(std::string_view path) {
    if (path.empty() || path.front() != '~') return utf8_path(path);
    std::size_t end = 1;
    while (end < path.size() && path[end] != '/'
#ifdef _WIN32
           && path[end] != '\\'
#endif
    )
        ++end;
    // For "~dev/notes" the scan stops at index 4, giving the user "dev" and the rest "/notes"; for
    // "~/notes" the user is empty and means the current one.
    const std::string user(path.substr(1, end - 1));
    fs::path home;
    if (user.empty()) {
        home = home_dir();
    } else {
#ifdef _WIN32
        return utf8_path(path);
#else
        const passwd* pw = getpwnam(user.c_str());
        // An unknown user leaves the text as it was, tilde included.
        if (!pw || !pw->pw_dir) return utf8_path(path);
        home = pw->pw_dir;
#endif
    }
    // Leading separators must go: joining a path with an absolute one drops the left side, so
    // "/notes" would replace the home folder instead of extending it.
    std::string rest(path.substr(end));
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
    return rest.empty() ? home : home / utf8_path(rest);
}

namespace {
#ifdef _WIN32
fs::path config_path() { return app_base(); }
fs::path data_path() { return app_base(); }
fs::path log_path() { return app_base() / "Logs"; }
#else
fs::path config_path() { return xdg_base("XDG_CONFIG_HOME", ".config") / std::string(APP_NAME); }
fs::path data_path() { return xdg_base("XDG_DATA_HOME", ".local/share") / std::string(APP_NAME); }
fs::path log_path() { return xdg_base("XDG_STATE_HOME", ".local/state") / std::string(APP_NAME) / "log"; }
#endif
}  // namespace

fs::path config_dir() { return ensure_dir(config_path()); }
fs::path data_dir() { return ensure_dir(data_path()); }
fs::path log_dir() { return ensure_dir(log_path()); }
// Creates nothing, unlike the three functions above. On Windows the first two entries are the same
// folder and the third lies inside it.
std::vector<fs::path> program_dirs() { return {config_path(), data_path(), log_path()}; }

fs::path config_file() { return config_dir() / "config.json"; }
fs::path token_file() { return config_dir() / "token.json"; }
fs::path account_cache_file() { return config_dir() / "account_cache.bin"; }
fs::path database_file() { return data_dir() / "pelk_drive.db"; }
fs::path lock_file() { return data_dir() / "pelk_drive.lock"; }
fs::path log_file() { return log_dir() / "pelk-drive.log"; }

// The bundled file wins when it exists. Otherwise the path in the settings folder is returned
// whether or not a file is there, so the caller must be ready for a missing one.
fs::path default_credentials_file() {
    const fs::path resource = credentials_resource_file();
    std::error_code ec;
    if (fs::exists(resource, ec)) return resource;
    return config_dir() / "credentials.json";
}

fs::path application_root() {
    const std::string forced = env_or_empty("PELKDRIVE_APP_ROOT");
    // Taken as given, without looking for a resources folder in it.
    if (!forced.empty()) return fs::path(forced);
    const fs::path exe_dir = executable_dir();
    if (has_resources(exe_dir)) return exe_dir;
    // Serves a layout with a separate program folder: for /opt/app/bin/prog and /opt/app/resources
    // the root is /opt/app.
    if (has_resources(exe_dir.parent_path())) return exe_dir.parent_path();
#ifdef PELK_SOURCE_DIR
    if (has_resources(fs::path(PELK_SOURCE_DIR))) return fs::path(PELK_SOURCE_DIR);
#endif
    // With no resources folder found, the paths built on this root may name files that don't
    // exist.
    return exe_dir;
}

fs::path resources_dir() { return application_root() / "resources"; }
fs::path credentials_resource_file() { return resources_dir() / "google_credentials.json"; }
fs::path icon_file() { return resources_dir() / "pelk-drive.ico"; }

}  // namespace pelk
