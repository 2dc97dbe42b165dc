#include "system/autostart.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#endif

namespace pelk {

#ifdef _WIN32

namespace {
constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t RUN_VALUE[] = L"PelkDrive";
}  // namespace

std::filesystem::path current_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

void set_autostart(bool enabled, const std::filesystem::path& executable) {
    HKEY key = nullptr;
    // The Run key always exists for a logged-on user; it is not created here.
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) throw std::system_error(static_cast<int>(rc), std::system_category());
    if (enabled) {
        std::wstring command = L"\"" + executable.wstring() + L"\" --minimized";
        rc = RegSetValueExW(key, RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
        rc = RegDeleteValueW(key, RUN_VALUE);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw std::system_error(static_cast<int>(rc), std::system_category());
}

#else

namespace {

// A relative or empty XDG_CONFIG_HOME is invalid and must be ignored.
std::filesystem::path xdg_config_home() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    if (value && *value) {
        std::filesystem::path p(value);
        if (p.is_absolute()) return p;
    }
    return home_dir() / ".config";
}

}  // namespace

std::filesystem::path current_executable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::filesystem::path autostart_entry_path() {
    return xdg_config_home() / "autostart" / "pelkdrive.desktop";
}

std::string desktop_exec_argument(const std::string& argument) {
    // Quoting rules of the Exec key: inside double quotes, '"', '`', '$' and
    // '\' take a backslash; '%' is doubled so it is never read as a field
    // code. The result is then escaped as a string value (backslash, line
    // breaks, tabs), which launchers undo before they split the arguments.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string autostart_desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelk Drive\n"
           "Exec=" + desktop_exec_argument(path_utf8(executable)) + " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void set_autostart(bool enabled, const std::filesystem::path& executable) {
    const auto entry = autostart_entry_path();
    if (enabled) {
        // Atomic: a desktop session reading the folder never sees half an entry.
        save_file_atomically(entry, autostart_desktop_entry(std::filesystem::absolute(executable)));
    } else {
        std::filesystem::remove(entry);  // false when missing: no error
    }
}

#endif

void set_autostart(bool enabled) {
    set_autostart(enabled, current_executable());
}

}  // namespace pelk
