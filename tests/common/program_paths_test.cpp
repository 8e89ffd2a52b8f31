#include "common/program_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/temp_folder.h"
#include "platform/folders.h"
#include "platform/user_dirs.h"

namespace {

// Checks that program_folder is the build's binary folder, that env_path_or_default falls back
// when a variable is empty or unset, and how the Linux folders are derived from HOME and the XDG
// variables.
TEST(ProgramPaths, ProgramFolderHoldsThisTest) {
    EXPECT_TRUE(std::filesystem::exists(program_folder() / "common_tests"));
    EXPECT_EQ(program_folder(), std::filesystem::path(MIVRA_BIN_DIR));
}

TEST(ProgramPaths, EnvPathOrDefault) {
    // An empty value counts as unset, so the default is returned.
    setenv("MIVRA_TEST_ENV_PATH", "", 1);
    EXPECT_EQ(env_path_or_default("MIVRA_TEST_ENV_PATH", "fallback"), "fallback");
    setenv("MIVRA_TEST_ENV_PATH", "/x/ü", 1);
    EXPECT_EQ(env_path_or_default("MIVRA_TEST_ENV_PATH", "fallback"), "/x/ü");
    unsetenv("MIVRA_TEST_ENV_PATH");
    EXPECT_EQ(env_path_or_default("MIVRA_TEST_ENV_PATH", "fallback"), "fallback");
}

TEST(Folders, XdgFoldersAndPrivateCreation) {
    temp_folder dir;
    const std::string root = dir.path.string();
    // HOME is saved here and restored at the end, because the getters below resolve against
    // whatever it holds.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    EXPECT_EQ(app_data_folder_path(), dir.path / "data" / "Mivra");
    // The application data folder is created with owner-only permissions (0700).
    EXPECT_EQ(std::filesystem::status(dir.path / "data" / "Mivra").permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(local_app_data_folder_path(), dir.path / "state" / "Mivra");
    EXPECT_EQ(config_folder_path(), dir.path / "config" / "mivra");
    std::filesystem::create_directories(dir.path / "config");
    // The documents folder comes from user-dirs.dirs in the config folder, with $HOME expanded
    // against the current HOME.
    write_text(dir.path / "config" / "user-dirs.dirs", "# x\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(documents_folder_path(), home_folder() / "Dokumente");
    setenv("XDG_DATA_HOME", "relative/path", 1); // not absolute: ignored
    // With XDG_DATA_HOME ignored, the path falls back to HOME/.local/share, and that folder is
    // created as well.
    EXPECT_EQ(app_data_folder_path(), dir.path / "home/.local/share/Mivra");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "home/.local/share/Mivra"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", old_home.c_str(), 1);
}

} // namespace
