/*
 * Checks the desktop entry that starts the program at login, by reading it back as a session's
 * launcher would. Tests switch autostart on or off in a temporary home, then launcher_argv turns
 * the entry's Exec value into the argument list, which is compared with the executable's path and
 * "--minimized". Comparing arguments rather than the file's text leaves the quoting free, as long
 * as it survives the three decoding steps. The remaining tests cover repeated calls, the file's
 * place and mode, and write failures.
 */
#include "system/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace fs = std::filesystem;
using pelk::testing::TestHome;

namespace {

// Reads an autostart file the way desktop sessions do: GLib's key-file
// parser for the value, "%%" back to "%", then GLib's shell-style splitting.
std::vector<std::string> launcher_argv(const fs::path& desktop_file) {
    // A failure at a step is recorded without ending the test and gives an empty list, so the
    // caller's comparison fails too.
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    std::vector<std::string> argv;
    if (!g_key_file_load_from_file(kf, desktop_file.c_str(), G_KEY_FILE_NONE, &err)) {
        ADD_FAILURE() << "key file: " << err->message;
        g_error_free(err);
        g_key_file_free(kf);
        return argv;
    }
    // This undoes the key file's own escapes, such as "\\" for one backslash, before the other two
    // layers are decoded.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    g_key_file_free(kf);
    if (!exec) {
        ADD_FAILURE() << "no Exec: " << err->message;
        g_error_free(err);
        return argv;
    }
    std::string expanded;
    for (const char* p = exec; *p; ++p) {
        // "/tmp/100%%/pelk" becomes "/tmp/100%/pelk". A lone "%" would be a field code that a
        // launcher replaces or drops, so it counts as a failure.
        if (*p == '%') {
            if (p[1] != '%') {
                ADD_FAILURE() << "field code in Exec: " << exec;
                break;
            }
            ++p;
        }
        expanded += *p;
    }
    g_free(exec);
    gint argc = 0;
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &parsed, &err)) {
        ADD_FAILURE() << "shell parse: " << err->message;
        g_error_free(err);
        return argv;
    }
    for (int i = 0; i < argc; ++i) argv.emplace_back(parsed[i]);
    g_strfreev(parsed);
    return argv;
}

}  // namespace

TEST(Autostart, EnableWritesEntryThatRunsTheExecutableMinimized) {
    TestHome home;
    pelk::set_autostart(true);
    const fs::path entry = home.path("home/.config/autostart/pelkdrive.desktop");
    ASSERT_EQ(pelk::autostart_entry_path(), entry);
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::vector<std::string> expected{pelk::current_executable().string(), "--minimized"};
    EXPECT_EQ(launcher_argv(entry), expected);
    const std::string text = pelk::testing::read_file(entry);
    // rfind with position 0 can match just at the start, so the group header must be the first
    // line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // Reading and writing for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may stay beside the entry.
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

TEST(Autostart, EnablingTwiceKeepsOneEntryWithTheCurrentPath) {
    TestHome home;
    pelk::set_autostart(true, "/old/place/pelkdrive");
    pelk::set_autostart(true, "/new place/pelkdrive");
    const fs::path dir = home.path("home/.config/autostart");
    int files = 0;
    // The whole folder is counted, so an entry left under another name would show as well.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1);
    const std::vector<std::string> expected{"/new place/pelkdrive", "--minimized"};
    EXPECT_EQ(launcher_argv(pelk::autostart_entry_path()), expected);
}

TEST(Autostart, DisableRemovesTheEntryAndIsSilentWhenNoneExists) {
    TestHome home;
    // Nothing has been enabled in this home yet, so there is no entry to remove.
    EXPECT_NO_THROW(pelk::set_autostart(false));
    pelk::set_autostart(true);
    ASSERT_TRUE(fs::exists(pelk::autostart_entry_path()));
    pelk::set_autostart(false);
    EXPECT_FALSE(fs::exists(pelk::autostart_entry_path()));
    EXPECT_NO_THROW(pelk::set_autostart(false));
}

TEST(Autostart, RelativeXdgConfigHomeIsIgnored) {
    TestHome home;
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // The XDG base directory specification treats relative values as invalid, so the default below
    // the home folder applies.
    EXPECT_EQ(pelk::autostart_entry_path(), home.path("home/.config/autostart/pelkdrive.desktop"));
}

TEST(Autostart, FailureToWriteReachesTheCaller) {
    TestHome home;
    // The autostart folder's place is taken by a file.
    pelk::testing::write_file(home.path("home/.config/autostart"), "x");
    // A regular file cannot hold the entry, and the error must not be swallowed.
    EXPECT_THROW(pelk::set_autostart(true), std::exception);
}

// Every path must come back from the launcher exactly as written.
TEST(Autostart, ExecutablePathSurvivesLauncherParsing) {
    const std::vector<std::string> paths = {
        "/usr/bin/pelkdrive",
        "/opt/Pelk Drive/pelkdrive",
        "/home/joão/Área de Trabalho/pelk drive",
        "/tmp/a\"quote/pelk",
        "/tmp/it's/pelk",
        "/tmp/$HOME/pelk",
        "/tmp/`id`/pelk",
        "/tmp/back\\slash/pelk",
        "/tmp/100%/pelk %f %u",
        "/tmp/semi;colon&amp|pipe>(x)*?#~/pelk",
        "/tmp/tab\there/line\nbreak/pelk",
    };
    for (const auto& p : paths) {
        // A new home for each path, so an entry left by the previous one cannot be read by
        // mistake.
        TestHome home;
        pelk::set_autostart(true, p);
        const std::vector<std::string> expected{p, "--minimized"};
        EXPECT_EQ(launcher_argv(pelk::autostart_entry_path()), expected) << p;
    }
}
