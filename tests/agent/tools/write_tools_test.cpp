// write_file, edit_file and their undo backups, called in-process on a real folder tree with this thread's
// project_override set and the app data folder in a temporary folder; the platform's write seam (defined here) makes
// a write fail midway.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "agent/gate/tool_executor.h"
#include "agent/project_tree.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/preview_sites.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/undo_backups.h"
#include "common/settings_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::function<long(uint64_t, uint64_t)> write_fault;  // set by a test while no write runs

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

std::string tool_failure(const std::string& name, const json& arguments) {
    return failure_of([&] { execute_agent_tool(name, arguments); });
}

size_t count_in(const fs::path& folder) {
    std::error_code ignored;
    size_t n = 0;
    for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored)) ++n;
    return n;
}

// A project tree with the app data folder (and so the backups) in its own temporary folder.
class WriteTools : public testing::Test {
protected:
    project_tree project;
    fs::path backups;
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (project.dir / "data").c_str(), 1);
        backups = backups_folder();
    }
    void TearDown() override {
        write_fault = nullptr;
        ::unsetenv("XDG_DATA_HOME");
    }
    json write(const std::string& path, const std::string& content) {
        return execute_agent_tool("write_file", {{"path", path}, {"content", content}});
    }
    json edit(const std::string& path, const std::string& old_text, const std::string& new_text) {
        return execute_agent_tool("edit_file", {{"path", path}, {"old_text", old_text}, {"new_text", new_text}});
    }
};

}  // namespace

extern "C" long mivra_write_hook(uint64_t offset, uint64_t length) {
    return write_fault ? write_fault(offset, length) : -1;
}

TEST_F(WriteTools, WriteFileCreatesFoldersRecordsTheBackupAndUndoesIt) {
    const json created = write("new/sub/notes.txt", "hello\n");
    const fs::path file = project.root / "new" / "sub" / "notes.txt";
    const std::string id = created["undo_id"];
    EXPECT_EQ(created, (json{{"path", file.string()}, {"bytes", 6}, {"created", true}, {"undo_id", id}}));
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_text(file), "hello\n");
    EXPECT_EQ(read_text(backups / (id + ".json")), R"({"existed":false,"path":")" + file.string() + R"("})");
    EXPECT_FALSE(fs::exists(backups / (id + ".bak")));

    const json replaced = write("new/sub/notes.txt", "second");
    EXPECT_EQ(replaced["created"], false);
    const std::string id2 = replaced["undo_id"];
    EXPECT_EQ(read_text(backups / (id2 + ".bak")), "hello\n");

    undo_outcome outcome = undo_change(id2);
    EXPECT_TRUE(outcome.restored);
    EXPECT_EQ(read_text(file), "hello\n");
    // The undo kept what it overwrote: undoing the undo brings the newer content back.
    EXPECT_EQ(read_text(backups / (outcome.undo_id + ".bak")), "second");
    undo_change(outcome.undo_id);
    EXPECT_EQ(read_text(file), "second");

    outcome = undo_change(id);
    EXPECT_FALSE(outcome.restored);
    EXPECT_EQ(outcome.path, file);
    EXPECT_FALSE(fs::exists(file));
    // Removed twice is no error; capitals name the same backup.
    std::string upper = id;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(undo_change(upper).restored);
}

TEST_F(WriteTools, PreviewAndWebFileHints) {
    fs::create_directories(project.outside);
    agent_state.preview_port = 41234;
    const std::string preview = write("site/index.html", "<p>hi</p>")["preview"];
    const std::string prefix = "http://127.0.0.1:41234/preview/";
    ASSERT_TRUE(preview.starts_with(prefix) && preview.ends_with("/index.html")) << preview;
    EXPECT_EQ(preview_site_folder(preview.substr(prefix.size(), 32)), fs::canonical(project.root / "site"));
    EXPECT_FALSE(write("index.HTML", "x").contains("preview"));
    EXPECT_FALSE(write((project.outside / "page.htm").string(), "x").contains("preview"));
    EXPECT_EQ(write("old.htm", "x").contains("preview"), true);
    // With an index.html at its top the project is one website: a page in a subfolder gets the project's key, so
    // its ../style.css is within reach.
    const std::string home = write("index.html", "<p>home</p>")["preview"];
    const std::string about = write("pages/about.html", "<link rel=stylesheet href=../style.css>")["preview"];
    ASSERT_TRUE(about.starts_with(prefix) && about.ends_with("/pages/about.html")) << about;
    EXPECT_EQ(about.substr(0, prefix.size() + 32), home.substr(0, prefix.size() + 32));
    EXPECT_EQ(preview_site_folder(about.substr(prefix.size(), 32)), fs::canonical(project.root));

    write("style.css", "a { }\nb { }\n");
    EXPECT_EQ(edit("style.css", "b {", "i {")["changed_web_file"], true);
    write("style.CSS", "a");
    EXPECT_FALSE(edit("style.CSS", "a", "b").contains("changed_web_file"));
    write((project.outside / "app.js").string(), "x");
    EXPECT_FALSE(edit((project.outside / "app.js").string(), "x", "y").contains("changed_web_file"));
}

TEST_F(WriteTools, EditFileFindsOneOccurrenceAndCountsItsLine) {
    const fs::path file = project.file("src/main.c", "int a;\nint b;\r\nint c;\n");
    const json result = edit("src/main.c", "int c;", "long c;");
    EXPECT_EQ(result["line"], 3);
    EXPECT_EQ(result["replaced"], true);
    EXPECT_EQ(read_text(file), "int a;\nint b;\r\nlong c;\n");
    EXPECT_EQ(edit("src/main.c", "int a;\n", "")["line"], 1);

    // Edit, edit, undo, undo: the original bytes are back.
    const std::string original = read_text(file);
    const std::string first = edit("src/main.c", "int b;", "int bb;")["undo_id"];
    const std::string second = edit("src/main.c", "long c;", "short c;")["undo_id"];
    undo_change(second);
    undo_change(first);
    EXPECT_EQ(read_text(file), original);

    // A file of exactly 4 MiB is edited whole.
    const fs::path exact = project.file("exact.txt", "needle" + std::string(4194304 - 6, 'e'));
    EXPECT_EQ(edit("exact.txt", "needle", "pin")["line"], 1);
    EXPECT_EQ(fs::file_size(exact), 4194301u);
}

TEST_F(WriteTools, RefusedEditsChangeNothing) {
    const fs::path file = project.file("a.txt", "aaa\n");
    // As much as read_file reads, and not a byte more.
    const fs::path big = project.file("big.txt", "needle" + std::string(4194304 - 6, 'b') + "!");
    ASSERT_EQ(::mkfifo((project.root / "fifo").c_str(), 0600), 0);
    const struct {
        json arguments;
        std::string failure;
    } cases[] = {
        {{{"path", "a.txt"}, {"old_text", ""}, {"new_text", "x"}}, "old_text is empty"},
        {{{"path", "a.txt"}, {"old_text", "b"}, {"new_text", "x"}},
         "old_text was not found in the file; read the file again and copy the text exactly"},
        {{{"path", "a.txt"}, {"old_text", "aa"}, {"new_text", "x"}},
         "old_text appears more than once; include more surrounding lines"},
        {{{"path", "a.txt"}, {"old_text", "a"}}, "missing \"new_text\""},
        {{{"path", "gone.txt"}, {"old_text", "a"}, {"new_text", "x"}},
         "cannot read " + (project.root / "gone.txt").string()},
        {{{"path", "fifo"}, {"old_text", "a"}, {"new_text", "x"}}, "cannot read " + (project.root / "fifo").string()},
        {{{"path", "big.txt"}, {"old_text", "needle"}, {"new_text", "x"}},
         "the file is larger than 4 MiB and edit_file changes only files up to 4 MiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_failure("edit_file", c.arguments), c.failure) << c.arguments.dump();
    EXPECT_EQ(read_text(file), "aaa\n");
    EXPECT_EQ(fs::file_size(big), 4194305u);
    EXPECT_EQ(count_in(backups), 0u);
}

TEST_F(WriteTools, UndoIdsOfTheWrongFormOrUnknown) {
    for (const char* bad : {"zz", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
        EXPECT_EQ(failure_of([&] { undo_change(bad); }), "bad undo id") << bad;
    }
    EXPECT_EQ(failure_of([] { undo_change("0123456789abcdef"); }),
              "cannot read " + (backups / "0123456789abcdef.json").string());
}

TEST_F(WriteTools, WritesNeverFollowALinkOutOfTheProject) {
    write_text(project.outside / "target.txt", "outside");
    fs::create_directories(project.root / "uploads");
    fs::create_symlink(project.outside / "planted.txt", project.root / "uploads" / "x");
    fs::create_symlink(project.outside / "target.txt", project.root / "out.txt");
    project.file("real.txt", "real");
    fs::create_symlink(project.root / "real.txt", project.root / "alias.txt");

    EXPECT_EQ(tool_failure("write_file", {{"path", "uploads/x"}, {"content", "boo"}}),
              "cannot write " + (project.root / "uploads" / "x").string());
    EXPECT_FALSE(fs::exists(project.outside / "planted.txt"));
    // A link that leads out, met in a call that the gate judged inside (it was swapped in after the gate looked).
    const std::string why = ": a symbolic link on the way leads outside the project folder";
    EXPECT_EQ(tool_failure("edit_file", {{"path", "out.txt"}, {"old_text", "outside"}, {"new_text", "in"}}),
              "cannot write " + (project.root / "out.txt").string() + why);
    EXPECT_EQ(tool_failure("write_file", {{"path", "out.txt"}, {"content", "in"}}),
              "cannot write " + (project.root / "out.txt").string() + why);
    EXPECT_EQ(read_text(project.outside / "target.txt"), "outside");
    EXPECT_EQ(count_in(backups), 0u);

    // A link to another file of the project writes that file and stays a link; the undo puts the file back.
    const json result = write("alias.txt", "changed");
    EXPECT_EQ(result["created"], false);
    EXPECT_TRUE(fs::is_symlink(project.root / "alias.txt"));
    EXPECT_EQ(read_text(project.root / "real.txt"), "changed");
    undo_change(result["undo_id"]);
    EXPECT_EQ(read_text(project.root / "real.txt"), "real");
    EXPECT_TRUE(fs::is_symlink(project.root / "alias.txt"));
}

TEST_F(WriteTools, AnApprovedOutsideCallWritesWhereTheLinkLeads) {
    write_text(project.outside / "target.txt", "outside");
    fs::create_symlink(project.outside / "target.txt", project.root / "out.txt");
    const outside_call_scope approved;
    const json edited = edit("out.txt", "outside", "edited");
    EXPECT_EQ(edited["path"], (project.outside / "target.txt").string());
    EXPECT_EQ(read_text(project.outside / "target.txt"), "edited");
    EXPECT_EQ(write("out.txt", "written")["created"], false);
    EXPECT_EQ(read_text(project.outside / "target.txt"), "written");
    EXPECT_TRUE(fs::is_symlink(project.root / "out.txt"));
    EXPECT_EQ(undo_change(edited["undo_id"]).path, project.outside / "target.txt");
    EXPECT_EQ(read_text(project.outside / "target.txt"), "outside");
}

// The recorded folder swapped for a link to an outside folder that holds files of the same names: the undo neither
// copies an outside file into a backup (which a later undo would write into the project) nor removes or changes one.
TEST_F(WriteTools, AnUndoThroughAFolderSwappedForALinkTouchesNothingOutside) {
    project.file("sub/old.txt", "old inside");
    const std::string edit_id = edit("sub/old.txt", "old", "new")["undo_id"];
    const std::string create_id = write("sub/new.txt", "created inside")["undo_id"];
    fs::rename(project.root / "sub", project.root / "sub-moved");
    write_text(project.outside / "old.txt", "OUTSIDE old");
    write_text(project.outside / "new.txt", "OUTSIDE new");
    fs::create_directory_symlink(project.outside, project.root / "sub");

    EXPECT_EQ(failure_of([&] { undo_change(edit_id); }), "cannot back up " + (project.root / "sub/old.txt").string());
    EXPECT_EQ(failure_of([&] { undo_change(create_id); }),
              "cannot back up " + (project.root / "sub/new.txt").string());
    EXPECT_EQ(read_text(project.outside / "old.txt"), "OUTSIDE old");
    EXPECT_EQ(read_text(project.outside / "new.txt"), "OUTSIDE new");
    EXPECT_EQ(read_text(project.root / "sub-moved" / "old.txt"), "new inside");
    for (const auto& entry : fs::directory_iterator(backups)) {
        EXPECT_EQ(read_text(entry.path()).find("OUTSIDE"), std::string::npos) << entry.path();
    }
}

TEST_F(WriteTools, AFailedWriteKeepsTheFileAndItsUndoRecord) {
    const fs::path file = project.file("big.txt", std::string(50000, 'o'));
    // Only the file's own write (the one of 90000 bytes) fails, after 1000 bytes; the backup copy passes.
    write_fault = [](uint64_t, uint64_t length) -> long { return length == 90000 ? 1000 : -1; };
    EXPECT_EQ(tool_failure("write_file", {{"path", "big.txt"}, {"content", std::string(90000, 'n')}}),
              "cannot write " + file.string());
    write_fault = nullptr;
    EXPECT_EQ(read_text(file), std::string(50000, 'o'));
    EXPECT_EQ(count_in(project.root), 1u);  // no temporary left beside it
    // Its record stays and is usable.
    std::string id;
    for (const auto& entry : fs::directory_iterator(backups)) {
        if (entry.path().extension() == ".json") id = entry.path().stem().string();
    }
    ASSERT_EQ(id.size(), 16u);
    write("big.txt", "later");
    EXPECT_TRUE(undo_change(id).restored);
    EXPECT_EQ(read_text(file), std::string(50000, 'o'));
}

TEST_F(WriteTools, NoWriteWithoutAWayBack) {
    const fs::path file = project.file("keep.txt", "precious");
    fs::create_directories(backups.parent_path());
    write_text(backups, "a file where the backups folder should be");
    EXPECT_EQ(tool_failure("write_file", {{"path", "keep.txt"}, {"content", "x"}}), "cannot back up " + file.string());
    EXPECT_EQ(tool_failure("edit_file", {{"path", "keep.txt"}, {"old_text", "precious"}, {"new_text", "x"}}),
              "cannot back up " + file.string());
    EXPECT_EQ(read_text(file), "precious");

    // A folder where the file should be: the backup is made, the write refused.
    fs::remove(backups);
    project.folder("dir.txt");
    EXPECT_EQ(tool_failure("write_file", {{"path", "dir.txt"}, {"content", "x"}}),
              "cannot write " + (project.root / "dir.txt").string());
}
