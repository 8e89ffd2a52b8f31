/*
 * Checks the managed PATH line that write_login_path puts into a login profile and read_login_path
 * reads back, and the parsers for environment-file text and ENV_PATH/ENV_SUPATH definitions. The
 * line must work when sourced by a POSIX shell. Every other byte of the profile must stay as it
 * was, and the file's mode and any symbolic link must be kept. Failures must surface as
 * std::runtime_error messages that start with what failed and the path. Each test works in its own
 * temporary folder.
 */
#include "platform/login_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures/test_support.h"
#include "fixtures/temp_folder.h"

namespace fs = std::filesystem;

namespace {

const std::string mark = "  # added by mivra: \"mivra path off\" removes this line";

// The exact line the writer must produce. ${PATH:+$PATH:} expands to the old PATH plus a colon
// only when PATH is set and non-empty, so an empty PATH gains no leading colon. quoted is the
// folder list already quoted for the shell.
std::string managed(const std::string& quoted) { return "PATH=\"${PATH:+$PATH:}\"" + quoted + "; export PATH" + mark; }

// st starts zeroed, so a failed stat returns inode 0.
ino_t inode_of(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(LoginPath, LineWorksInAShell) {
    temp_folder tmp;
    const fs::path profile = tmp / ".profile";
    const std::string dir = "/opt/my 'odd' $dir";
    write_login_path(profile, dir + ":/second");
    // Single quotes keep $dir literal, and each embedded quote becomes '\'' (close, escaped quote,
    // reopen): my 'odd' turns into my '\''odd'\''.
    EXPECT_EQ(read_text(profile), managed("'/opt/my '\\''odd'\\'' $dir:/second'") + "\n");
    EXPECT_EQ(read_login_path(profile), dir + ":/second");

    // Sourced by a POSIX shell, with and without a PATH to extend.
    for (const char* path_text : {"/usr/bin:/bin", ""}) {
        const std::string path = path_text;
        // The profile path arrives as $1, so the script needs no quoting of its own; the loop's
        // empty PATH checks that no colon is left in front.
        auto r = run_child({"/bin/sh", "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", profile.string()},
                           {"PATH=" + path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, (path.empty() ? "" : path + ":") + dir + ":/second");
    }
}

TEST(LoginPath, OnlyTheManagedLineChanges) {
    temp_folder tmp;
    const fs::path profile = tmp / ".profile";
    const std::string mine = "# my settings\r\nexport EDITOR=vi\n\nalias ll='ls -l'";  // no final line end

    write_text(profile, mine);
    write_login_path(profile, "/a");
    // The user's text ends without a line end, so one is added before the managed line; the CRLF
    // inside it is kept as it is.
    EXPECT_EQ(read_text(profile), mine + "\n" + managed("'/a'") + "\n");

    // Replaced in place; a second managed line is folded into the first.
    write_text(profile, "one\n" + managed("'/old'") + "\ntwo\n" + managed("'/more'") + "\nthree");
    // Both managed lines are read, and their values are joined with a colon.
    EXPECT_EQ(read_login_path(profile), "/old:/more");
    write_login_path(profile, "/new");
    EXPECT_EQ(read_text(profile), "one\n" + managed("'/new'") + "\ntwo\nthree");

    // An empty value takes the line out; the rest stays byte for byte.
    write_login_path(profile, "");
    EXPECT_EQ(read_text(profile), "one\ntwo\nthree");
    EXPECT_EQ(read_login_path(profile), "");

    // A line edited out of shape still counts as ours and is replaced.
    write_text(profile, "x\nPATH=$PATH:/hand  # added by mivra: \"mivra path off\" removes this line\n");
    // The hand-edited line is recognised by its trailing mark alone. Its value is not in the
    // managed form, so reading it gives an empty string.
    EXPECT_EQ(read_login_path(profile), "");
    write_login_path(profile, "/b");
    EXPECT_EQ(read_text(profile), "x\n" + managed("'/b'") + "\n");
}

TEST(LoginPath, FileHandling) {
    temp_folder tmp;
    const fs::path profile = tmp / ".profile";

    // Nothing to remove: no file is created.
    write_login_path(profile, "");
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(read_login_path(profile), "");

    // The same value again leaves the file alone.
    write_login_path(profile, "/a");
    ino_t first = inode_of(profile);
    write_login_path(profile, "/a");
    // An unchanged value must not rewrite the file; a replaced file would carry a new inode.
    EXPECT_EQ(inode_of(profile), first);

    // The mode is kept.
    chmod(profile.c_str(), 0600);
    write_login_path(profile, "/b");
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A profile that is a link to a dotfiles folder is written through the link.
    fs::create_directory(tmp / "dotfiles");
    write_text(tmp / "dotfiles" / "profile", "keep\n");
    fs::create_symlink("dotfiles/profile", tmp / "linked");
    // The writer follows the link to its target instead of replacing the link with a plain file.
    write_login_path(tmp / "linked", "/c");
    EXPECT_TRUE(fs::is_symlink(tmp / "linked"));
    EXPECT_EQ(read_text(tmp / "dotfiles" / "profile"), "keep\n" + managed("'/c'") + "\n");
}

TEST(LoginPath, Failures) {
    temp_folder tmp;
    const struct {
        const char* what;
        fs::path profile;
        std::string value;
        std::string error;
    } cases[] = {
        {"profile that cannot be read", tmp / "folder", "/a", "cannot read "},
        {"folder that does not exist", tmp / "missing" / ".profile", "/a", "cannot write "},
        {"line break in a folder name", tmp / "p", "/a\nrm -rf ~", "cannot write "},
    };
    // A folder at a profile's name cannot be read as a file; p holds text that must survive the
    // rejected value.
    fs::create_directory(tmp / "folder");
    write_text(tmp / "p", "keep\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            write_login_path(c.profile, c.value);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Only the start of the message is fixed: the prefix, the path, then ": " and the
            // system's reason.
            EXPECT_EQ(std::string(e.what()).rfind(c.error + c.profile.string() + ": ", 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(read_login_path(tmp / "folder"), std::runtime_error);
    EXPECT_EQ(read_text(tmp / "p"), "keep\n");
    // The value with a line break is refused before anything is written, and no temporary file is
    // left next to the profile.
    EXPECT_FALSE(fs::exists(tmp / "p.mivra.tmp"));
}

TEST(LoginPath, EnvironmentFile) {
    const struct {
        const char* text;
        std::vector<std::string> entries;
    } cases[] = {
        {"PATH=\"/usr/local/bin:/usr/bin\"\n", {"/usr/local/bin", "/usr/bin"}},
        {"# PATH=/no\nLANG=C\nexport PATH='/a::/b'  \r\n", {"/a", "/b"}},
        {"  PATH=/first\nPATH=/last\n", {"/last"}},
        {"MYPATH=/no\nPATHX=/no\n", {}},
        {"", {}},
    };
    // Only an exact PATH key counts, optionally after export or leading spaces, and the last
    // assignment wins. Quotes, trailing blanks and CR are dropped, empty entries from :: are
    // skipped, and commented lines never count.
    for (const auto& c : cases) EXPECT_EQ(environment_file_path_entries(c.text), c.entries) << c.text;
}

TEST(LoginPath, LoginDefs) {
    const std::string defs =
        "# ENV_PATH PATH=/commented\n"
        "ENV_SUPATH\tPATH=/usr/local/sbin:/usr/sbin:/sbin\n"
        "ENV_PATHX  /other\n"
        "ENV_PATH   /usr/local/bin::/usr/bin  \r\n";
    // false reads ENV_PATH and true reads ENV_SUPATH. An optional PATH= prefix is removed, tabs or
    // spaces separate the key from its value, and ENV_PATHX does not match.
    EXPECT_EQ(login_defs_path_entries(defs, false), (std::vector<std::string>{"/usr/local/bin", "/usr/bin"}));
    EXPECT_EQ(login_defs_path_entries(defs, true),
              (std::vector<std::string>{"/usr/local/sbin", "/usr/sbin", "/sbin"}));
    EXPECT_TRUE(login_defs_path_entries("UMASK 022\n", false).empty());
    // This depends on the machine running the test: its system files must yield at least one
    // entry.
    EXPECT_FALSE(system_path_entries().empty());
}
