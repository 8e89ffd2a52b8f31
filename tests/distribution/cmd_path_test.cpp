// `mivra path on|off` run as the real program with its own HOME, checked through a login shell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/test_support.h"
#include "fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// canonical resolves links and relative parts, so the expected PathDir and the path the login
// shell finds are compared in the same form.
const std::string program_dir = fs::canonical(MIVRA_BIN_DIR).string();
const std::string mivra = program_dir + "/mivra";
const std::string done_on = "  Done. In a new terminal window, `mivra start` now works from any folder.\n";
const std::string done_off = "  Done. `mivra` is no longer on your PATH; run it as ./mivra from its folder.\n";
const std::string usage =
    "usage: mivra path on    let `mivra` work in any terminal, from any folder\n"
    "       mivra path off   take this Mivra folder out of your PATH\n";

// A fresh temporary HOME for each test, so .profile and the settings file start out absent and the
// real user's files are never touched.
struct home_env {
    temp_folder home;
    // PATH holds only system folders by default, so mivra is found only when the login profile
    // adds its folder.
    std::vector<std::string> env(const std::string& path = "/usr/bin:/bin") const {
        std::vector<std::string> e = {"HOME=" + home.path.string(), "PATH=" + path};
        for (const std::string& s : sanitizer_environment()) e.push_back(s);
        return e;
    }
    child_result path(const std::string& word, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        std::vector<std::string> argv = {mivra, "path"};
        if (!word.empty()) argv.push_back(word);
        return run_child(argv, e);
    }
    // What a new login shell of this user finds as `mivra`.
    std::string login_shell_finds() const {
        return run_child({"/bin/bash", "-l", "-c", "command -v mivra"}, env()).out;
    }
    // Throws when the settings file is missing or is not JSON, which fails the calling test.
    nlohmann::json settings() const {
        return nlohmann::json::parse(read_text(home.path / ".config" / "mivra" / "mivra.json"));
    }
};

}  // namespace

TEST(CmdPath, OnAndOffThroughALoginShell) {
    home_env user;
    EXPECT_EQ(user.login_shell_finds(), "");

    auto on = user.path("on");
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(on.out, done_on);
    EXPECT_EQ(user.login_shell_finds(), mivra + "\n");
    // Both settings are stored as strings, and PathOff is "0" after on.
    EXPECT_EQ(user.settings(), nlohmann::json({{"PathDir", program_dir}, {"PathOff", "0"}}));

    // A second `on` adds nothing.
    const std::string profile = read_text(user.home / ".profile");
    EXPECT_EQ(user.path("on").out, done_on);
    EXPECT_EQ(read_text(user.home / ".profile"), profile);

    auto off = user.path("off");
    EXPECT_EQ(off.exit_code, 0) << off.err;
    EXPECT_EQ(off.out, done_off);
    EXPECT_EQ(user.login_shell_finds(), "");
    // The managed line was the profile's only content, so after off the file is left empty, not
    // deleted.
    EXPECT_EQ(read_text(user.home / ".profile"), "");
    EXPECT_EQ(user.settings(), nlohmann::json({{"PathDir", ""}, {"PathOff", "1"}}));
}

TEST(CmdPath, AutomaticCallRespectsOff) {
    home_env user;
    const std::string driver = program_dir + "/distribution_driver";
    // auto-path prints 1 when it added the folder and 0 when it did nothing. The second call finds
    // the folder already there, and after path off it must not add the folder back.
    EXPECT_EQ(run_child({driver, "auto-path"}, user.env()).out, "1\n");
    EXPECT_EQ(user.login_shell_finds(), mivra + "\n");
    EXPECT_EQ(run_child({driver, "auto-path"}, user.env()).out, "0\n");

    EXPECT_EQ(user.path("off").exit_code, 0);
    EXPECT_EQ(run_child({driver, "auto-path"}, user.env()).out, "0\n");
    EXPECT_EQ(user.login_shell_finds(), "");
    EXPECT_EQ(user.settings()["PathOff"], "1");

    EXPECT_EQ(user.path("on").exit_code, 0);
    EXPECT_EQ(user.settings()["PathOff"], "0");
}

TEST(CmdPath, StaleSessionPathDoesNotCount) {
    // A terminal opened before `path off` still has the folder on its PATH; `path on` run there must still put it
    // back for new logins.
    home_env user;
    // The program folder, with a trailing slash, is already on this session's PATH. path on must
    // still write the profile rather than take the folder as present.
    const std::vector<std::string> stale = user.env("/usr/bin:/bin:" + program_dir + "/");
    EXPECT_EQ(run_child({mivra, "path", "on"}, stale).out, done_on);
    EXPECT_EQ(run_child({mivra, "path", "off"}, stale).out, done_off);
    EXPECT_EQ(user.login_shell_finds(), "");
    EXPECT_EQ(run_child({mivra, "path", "on"}, stale).out, done_on);
    EXPECT_EQ(user.login_shell_finds(), mivra + "\n");
}

TEST(CmdPath, SettingsFollowXdgConfigHome) {
    home_env user;
    auto r = user.path("off", {"XDG_CONFIG_HOME=" + (user.home / "xdg").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_text(user.home / "xdg" / "mivra" / "mivra.json"))["PathOff"], "1");
    // The settings go only under XDG_CONFIG_HOME; ~/.config is never created.
    EXPECT_FALSE(fs::exists(user.home / ".config"));
}

TEST(CmdPath, FailedWritesAreReported) {
    {
        home_env user;
        fs::create_directory(user.home / ".profile");  // cannot be read, so it must not be rewritten
        auto r = user.path("on");
        // The read failure gives exit 1 and empty stdout, yet the settings file is still written.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: cannot read " + (user.home / ".profile").string() + ": Is a directory\n");
        EXPECT_EQ(user.settings()["PathOff"], "0");  // the remaining steps still ran
    }
    {
        home_env user;
        write_text(user.home / "xdg-file", "");
        // XDG_CONFIG_HOME names a regular file, so no mivra folder can be made under it. Only the
        // start of the message is fixed; the system's reason follows it.
        auto r = user.path("off", {"XDG_CONFIG_HOME=" + (user.home / "xdg-file").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: cannot write " + (user.home / "xdg-file" / "mivra" / "mivra.json").string(), 0),
                  0u)
            << r.err;
    }
}

TEST(CmdPath, Usage) {
    home_env user;
    // With no word, usage is printed and the exit code is 0. Unknown words, including ON in
    // capitals, print the same usage on stdout and exit with 1, so matching is case-sensitive.
    for (const auto& [word, code] : {std::pair<std::string, int>{"", 0}, {"sideways", 1}, {"ON", 1}}) {
        auto r = user.path(word);
        EXPECT_EQ(r.exit_code, code) << word;
        EXPECT_EQ(r.out, usage) << word;
    }
    // None of these calls writes a settings file.
    EXPECT_FALSE(fs::exists(user.home / ".config"));
}
