// Project paths: resolving against the project folder with the inside/outside verdict, the bounded walk over the
// project's files, and the folders no walk enters.
#include "agent/tools/project_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/project_tree.h"

namespace fs = std::filesystem;

namespace {

// Gathers what list_project_files returns for root as forward-slash strings, sorted, so the
// expectations hold whatever order the directory iteration yields; max defaults to 5000 files and
// boundary to an empty path.
std::vector<std::string> walk(const fs::path& root, size_t max = 5000, const fs::path& boundary = {}) {
    std::vector<std::string> out;
    for (const fs::path& rel : list_project_files(root, max, boundary)) out.push_back(rel.generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ProjectPaths, ResolveTellsInsideFromOutside) {
    project_tree project;
    project.folder("sub");
    project.folder("..cache");
    const fs::path root = project.root;
    struct row {
        std::string path;
        fs::path expected;
        bool inside;
    };
    // Paths are resolved lexically before judging: "sub/../a.txt" becomes root/a.txt though no
    // such file exists, "..cache/x" stays inside because "..cache" is a name and not "..", and
    // "sub/../../project2/f" climbs above root into a sibling folder, which is outside.
    const row rows[] = {
        {".", root, true},
        {"", root, true},
        {root.string(), root, true},
        {root.string() + "/", root, true},
        {"sub/../a.txt", root / "a.txt", true},
        {"sub/./new/file.txt", root / "sub/new/file.txt", true},
        {"..cache/x", root / "..cache/x", true},
        {"..", project.dir.path, false},
        {"../elsewhere/f", project.outside / "f", false},
        {"sub/../../project2/f", project.dir / "project2/f", false},
        {project.outside.string(), project.outside, false},
        {"/etc/passwd", "/etc/passwd", false},
        {"/", "/", false},
    };
    for (const row& r : rows) {
        // Starts as the opposite of the expected verdict, so the check fails if resolve_in_project
        // leaves the flag unset.
        bool inside = !r.inside;
        EXPECT_EQ(resolve_in_project(r.path, inside), r.expected) << r.path;
        EXPECT_EQ(inside, r.inside) << r.path;
    }
}

TEST(ProjectPaths, ResolveFollowsLinksBeforeJudging) {
    project_tree project;
    fs::create_directory_symlink(project.outside, project.root / "out");
    // This link is dangling until the folder it names is made on the next line.
    fs::create_directory_symlink(project.root / "real", project.root / "alias");
    project.folder("real");
    bool inside = true;
    // The verdict follows the link's target: the returned path lies in the outside folder, so
    // inside turns false although the given path starts with a name in the project.
    EXPECT_EQ(resolve_in_project("out/secret.txt", inside), project.outside / "secret.txt");
    EXPECT_FALSE(inside);
    EXPECT_EQ(resolve_in_project("alias/a.txt", inside), project.root / "real/a.txt");
    EXPECT_TRUE(inside);

    // A project folder reached through a link is compared in its real form too.
    fs::create_directory_symlink(project.root, project.dir / "link-to-project");
    // The project folder itself is now given through a link; a.txt is still judged inside and
    // comes back under the real root.
    project_override = (project.dir / "link-to-project").string();
    EXPECT_EQ(resolve_in_project("a.txt", inside), project.root / "a.txt");
    EXPECT_TRUE(inside);
}

TEST(ProjectPaths, ResolveRefusesANulByte) {
    project_tree project;
    bool inside = false;
    try {
        // The explicit length 14 keeps the NUL and the text after it; without it the string would
        // end at "a.txt".
        resolve_in_project(std::string("a.txt\0/../../x", 14), inside);
        FAIL() << "a NUL byte was accepted";
    } catch (const fs::filesystem_error& error) {
        // The refusal surfaces as the filesystem_error of the weakly_canonical call, whose message
        // names that function.
        EXPECT_NE(std::string(error.what()).find("weakly_canonical"), std::string::npos) << error.what();
    }
}

TEST(ProjectPaths, SkippedFoldersAreExactNames) {
    for (const char* name : {".git", "node_modules", "__pycache__", ".venv", "venv", ".mivra", ".next", ".cache",
                             ".idea", ".vs"}) {
        EXPECT_TRUE(is_skipped_folder(fs::path("/p/a") / name)) << name;
    }
    // Near misses are not skipped: other letter case, a missing dot, extra characters, or a
    // similar editor folder.
    for (const char* name : {"Node_Modules", ".GIT", "git", ".gitx", "venv2", ".vscode", "src"}) {
        EXPECT_FALSE(is_skipped_folder(fs::path("/p/a") / name)) << name;
    }
}

TEST(ProjectPaths, TheWalkSkipsSkippedFoldersButNotSuchFiles) {
    project_tree project;
    project.file("a.txt");
    project.file("src/b.cpp");
    project.file("src/deep/c.h");
    project.file(".git/config");
    project.file("node_modules/x/index.js");
    project.file("src/__pycache__/m.pyc");
    project.file("Node_Modules/kept.js");
    // Only folders are skipped by name, so this file named .git is listed, while the empty folder
    // adds nothing.
    project.file("sub/.git", "gitdir: elsewhere");  // a file named .git, as in a work tree
    project.folder("empty");
    EXPECT_EQ(walk(project.root), (std::vector<std::string>{"Node_Modules/kept.js", "a.txt", "src/b.cpp",
                                                            "src/deep/c.h", "sub/.git"}));
    // max caps the number of paths: 2 yields exactly 2 of the 5 files, 0 yields none.
    EXPECT_EQ(walk(project.root, 2).size(), 2u);
    EXPECT_EQ(walk(project.root, 0).size(), 0u);
    // A root that does not exist, or that is a file, gives an empty list rather than an error.
    EXPECT_TRUE(walk(project.root / "missing").empty());
    EXPECT_TRUE(walk(project.root / "a.txt").empty());
}

TEST(ProjectPaths, TheWalkFollowsOnlyLinksThatStayInTheProject) {
    project_tree project;
    write_text(project.outside / "secret.txt", "s");
    fs::create_directories(project.outside / "inner");
    write_text(project.outside / "inner" / "deep.txt", "d");
    project.file("src/a.txt");
    project.file("lib/real.txt");
    fs::create_directory_symlink(project.outside, project.root / "out");                // leaves: skipped
    fs::create_symlink(project.outside / "secret.txt", project.root / "secret-link");  // leaves: skipped
    fs::create_directory_symlink(project.root / "lib", project.root / "src/lib-link");   // stays: walked
    fs::create_symlink(project.root / "lib/real.txt", project.root / "real-link");       // stays: listed
    fs::create_directory_symlink(project.root, project.root / "src/loop");               // a loop: not entered
    // A link whose target is missing is neither listed nor an error.
    fs::create_symlink(project.root / "gone.txt", project.root / "dangling");
    // Of the links, only real-link and the files under src/lib-link appear; out, secret-link, loop
    // and dangling leave no entry.
    EXPECT_EQ(walk(project.root),
              (std::vector<std::string>{"lib/real.txt", "real-link", "src/a.txt", "src/lib-link/real.txt"}));

    // A walk of a folder outside the project that the user approved keeps to that folder.
    fs::create_directory_symlink(project.outside / "inner", project.outside / "inner-link");
    fs::create_directory_symlink(project.root, project.outside / "to-project");
    // Walking the outside folder takes it as the boundary: inner-link stays within it and is
    // followed, while to-project leads out of it into the project and is skipped.
    EXPECT_EQ(walk(project.outside),
              (std::vector<std::string>{"inner-link/deep.txt", "inner/deep.txt", "secret.txt"}));
    EXPECT_EQ(walk_boundary(project.outside), project.outside);
    // A folder inside the project is bounded by the project root, not by itself, so links to
    // elsewhere in the project are followed.
    EXPECT_EQ(walk_boundary(project.root / "src"), project.root);
}
