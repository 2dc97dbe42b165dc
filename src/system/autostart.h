#pragma once
// Start with the user's log-on, hidden in the tray.
//
// Windows: the value "PelkDrive" of the current user's Run key
// (Software\Microsoft\Windows\CurrentVersion\Run) holds the quoted
// executable path followed by " --minimized".
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/pelkdrive.desktop,
// runs the executable with --minimized.
#include <filesystem>
#include <string>

namespace pelk {

// Registers the running executable (enabled) or removes the registration.
// Removing a registration that does not exist is no error. Fails with the
// system's error when the registration cannot be changed.
void set_autostart(bool enabled);

// The same for a given executable path (what set_autostart uses after it has
// found the running program's own path).
void set_autostart(bool enabled, const std::filesystem::path& executable);

// The running program's executable, absolute.
std::filesystem::path current_executable();

#ifndef _WIN32
// Where the Linux autostart entry lives.
std::filesystem::path autostart_entry_path();

// The whole .desktop file that starts `executable` hidden in the tray.
std::string autostart_desktop_entry(const std::filesystem::path& executable);

// One argument of a desktop entry's Exec key, quoted so that launchers read
// it back unchanged whatever characters the path holds, and already escaped
// as a desktop-entry string value.
std::string desktop_exec_argument(const std::string& argument);
#endif

}  // namespace pelk
