// The read-only project file tools (list_dir, search_files, read_file, preview_url) and the executor's dispatch and
// argument rules, called in-process on a real folder tree with this thread's project_override set.
#include "agent/tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "agent/gate/tool_executor.h"
#include "agent/project_tree.h"
#include "agent/tools/preview_sites.h"
#include "agent/tools/project_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The text of the exception that running `name` with `arguments` throws ("" when it throws none).
std::string failure_of(const std::string& name, const json& arguments) {
    try {
        execute_agent_tool(name, arguments);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

std::vector<std::string> lines_of(const json& entries) { return entries.get<std::vector<std::string>>(); }

std::string numbered(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += std::to_string(n) + "\tline " + std::to_string(n) + "\n";
    return out;
}

std::string lines_file(int count) {
    std::string text;
    for (int n = 1; n <= count; ++n) text += "line " + std::to_string(n) + "\n";
    return text;
}

}  // namespace

TEST(ListDir, FoldersFirstByteOrderAndTheLineFormats) {
    project_tree project;
    project.file("b.txt", "abc");
    project.file("B.md", "12345");
    project.file("A/inner.txt", "xy");
    project.file("A/Deeper/deepest.txt", "z");
    project.file(".git/config", "never opened");
    project.file("node_modules/pkg/index.js");
    project.file("with blank.txt", "");
    project.file("a/x", "1");
    const json result = execute_agent_tool("list_dir", {{"path", "."}, {"depth", 2}});
    EXPECT_EQ(result["path"], project.root.string());
    EXPECT_EQ(lines_of(result["entries"]), (std::vector<std::string>{
                                               ".git/  (not listed)",
                                               "A/",
                                               "  Deeper/",
                                               "  inner.txt  (2 bytes)",
                                               "a/",
                                               "  x  (1 bytes)",
                                               "node_modules/  (not listed)",
                                               "B.md  (5 bytes)",
                                               "b.txt  (3 bytes)",
                                               "with blank.txt  (0 bytes)",
                                           }));
    // Without arguments: the project folder, one level.
    EXPECT_EQ(execute_agent_tool("list_dir", json::object())["entries"].size(), 7u);
    // A skipped folder named as the path is listed; only folders met inside are checked.
    EXPECT_EQ(lines_of(execute_agent_tool("list_dir", {{"path", ".git"}})["entries"]),
              (std::vector<std::string>{"config  (12 bytes)"}));
}

TEST(ListDir, DepthIsClampedToOneToFour) {
    project_tree project;
    project.file("1/2/3/4/5/f.txt", "f");
    const std::pair<json, size_t> cases[] = {{0, 1}, {-7, 1}, {1, 1}, {2, 2}, {4, 4}, {9, 4}, {1e300, 4}};
    for (const auto& [depth, lines] : cases) {
        EXPECT_EQ(execute_agent_tool("list_dir", {{"depth", depth}})["entries"].size(), lines) << depth;
    }
    EXPECT_EQ(lines_of(execute_agent_tool("list_dir", {{"depth", 9}})["entries"]),
              (std::vector<std::string>{"1/", "  2/", "    3/", "      4/"}));
}

TEST(ListDir, FourHundredLinesThenTheNote) {
    project_tree project;
    for (int i = 0; i < 1000; ++i) project.file("many/f" + std::to_string(1000 + i));
    json entries = execute_agent_tool("list_dir", {{"path", "many"}})["entries"];
    ASSERT_EQ(entries.size(), 401u);
    EXPECT_EQ(entries[0], "f1000  (0 bytes)");
    EXPECT_EQ(entries[399], "f1399  (0 bytes)");
    EXPECT_EQ(entries[400], "... more entries not shown");

    // The count runs across folders, and the note comes once.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 150; ++j) project.file("tree/d" + std::to_string(i) + "/f" + std::to_string(100 + j));
    }
    entries = execute_agent_tool("list_dir", {{"path", "tree"}, {"depth", 2}})["entries"];
    ASSERT_EQ(entries.size(), 401u);
    EXPECT_EQ(entries[302], "d2/");
    EXPECT_EQ(entries[399], "  f196  (0 bytes)");
    EXPECT_EQ(entries[400], "... more entries not shown");
}

TEST(ListDir, LinksLeavingTheProjectAreShownNotEntered) {
    project_tree project;
    write_text(project.outside / "secret.txt", "top secret");
    fs::create_directory_symlink(project.outside, project.root / "out");
    fs::create_symlink(project.outside / "secret.txt", project.root / "secret-link");
    project.file("lib/a.txt", "a");
    fs::create_directory_symlink(project.root / "lib", project.root / "lib-link");
    EXPECT_EQ(lines_of(execute_agent_tool("list_dir", {{"depth", 4}})["entries"]),
              (std::vector<std::string>{"lib/", "  a.txt  (1 bytes)", "lib-link/", "  a.txt  (1 bytes)",
                                        "out/  (not listed)", "secret-link  (10 bytes)"}));
    // Listed by its own path in a call the user approved as outside, the link's folder is listed.
    const outside_call_scope approved;
    EXPECT_EQ(lines_of(execute_agent_tool("list_dir", {{"path", "out"}})["entries"]),
              (std::vector<std::string>{"secret.txt  (10 bytes)"}));
}

TEST(ListDir, SpecialFilesShowTheSizeTheFileSystemReports) {
    project_tree project;
    ASSERT_EQ(::mkfifo((project.root / "fifo1").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", project.root / "null-link");
    fs::create_symlink(project.root / "gone.txt", project.root / "dangling");
    project.file("five.txt", "12345");
    fs::create_symlink("five.txt", project.root / "five-link");
    EXPECT_EQ(lines_of(execute_agent_tool("list_dir", json::object())["entries"]),
              (std::vector<std::string>{"dangling  (18446744073709551615 bytes)", "fifo1  (0 bytes)",
                                        "five-link  (5 bytes)", "five.txt  (5 bytes)", "null-link  (0 bytes)"}));
}

TEST(ListDir, AFileOrAMissingFolderFails) {
    project_tree project;
    project.file("f.txt", "x");
    EXPECT_NE(failure_of("list_dir", {{"path", "f.txt"}}), "");
    EXPECT_NE(failure_of("list_dir", {{"path", "missing"}}), "");
}

TEST(SearchFiles, PlainTextIgnoresCaseAndGlobsPickFiles) {
    project_tree project;
    project.file("README.md", "Hello World\nnothing\nhello again\n");
    project.file("docs/guide.md", "say HELLO\r\n");
    project.file("src/app.js", "// hello from js\n");
    project.file("src/lib/util.js", "hello util");
    project.file(".git/HEAD", "hello git");
    json result = execute_agent_tool("search_files", {{"query", "hello"}, {"glob", "*.md"}});
    std::vector<std::string> matches = lines_of(result["matches"]);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{"README.md:1: Hello World", "README.md:3: hello again",
                                                 "docs/guide.md:1: say HELLO\r"}));
    EXPECT_EQ(result["files_searched"], 2);

    // A glob with a folder matches the relative path, and "*" crosses "/".
    result = execute_agent_tool("search_files", {{"query", "HELLO"}, {"glob", "src/*.js"}});
    matches = lines_of(result["matches"]);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{"src/app.js:1: // hello from js", "src/lib/util.js:1: hello util"}));

    // "path" narrows the search; relative paths are then relative to it.
    result = execute_agent_tool("search_files", {{"query", "util"}, {"path", "src"}});
    EXPECT_EQ(lines_of(result["matches"]), (std::vector<std::string>{"lib/util.js:1: hello util"}));
    EXPECT_EQ(result["files_searched"], 2);

    // An empty query matches every line; a file as the path searches nothing.
    EXPECT_EQ(execute_agent_tool("search_files", {{"query", ""}, {"glob", "README.md"}})["matches"].size(), 3u);
    result = execute_agent_tool("search_files", {{"query", "hello"}, {"path", "README.md"}});
    EXPECT_EQ(result, (json{{"matches", json::array()}, {"files_searched", 0}}));
}

TEST(SearchFiles, BinaryLargeAndLinkedOutFilesAreSkipped) {
    project_tree project;
    project.file("binary.dat", std::string("needle\0", 7));
    project.file("late-nul.txt", std::string(8000, 'x') + std::string("\0", 1) + "\nneedle");
    project.file("limit.txt", "needle\n" + std::string(1048576 - 7, 'y'));
    project.file("over.txt", "needle\n" + std::string(1048576 - 6, 'y'));
    write_text(project.outside / "outside.txt", "needle");
    fs::create_symlink(project.outside / "outside.txt", project.root / "link.txt");
    fs::create_directory_symlink(project.outside, project.root / "out");
    const json result = execute_agent_tool("search_files", {{"query", "needle"}});
    std::vector<std::string> matches = lines_of(result["matches"]);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{"late-nul.txt:2: needle", "limit.txt:1: needle"}));
    EXPECT_EQ(result["files_searched"], 2);
}

TEST(SearchFiles, LongLinesAndTheMatchLimit) {
    project_tree project;
    project.file("long.txt", "find " + std::string(495, 'L') + "\n");
    EXPECT_EQ(execute_agent_tool("search_files", {{"query", "find"}})["matches"],
              json::array({"long.txt:1: find " + std::string(195, 'L') + "..."}));

    std::string many;
    for (int i = 0; i < 200; ++i) many += "hit " + std::to_string(i) + "\n";
    project.file("many.txt", many);
    const json result = execute_agent_tool("search_files", {{"query", "hit"}});
    EXPECT_EQ(result["matches"].size(), 150u);
    EXPECT_EQ(result["matches"][149], "many.txt:150: hit 149");
    EXPECT_EQ(result["note"], "stopped at 150 matches; search more narrowly");
    EXPECT_FALSE(result.contains("files_searched"));
}

TEST(SearchFiles, RegexIgnoresCaseAndNeverRunsAway) {
    project_tree project;
    project.file("code.cpp", "int Main() {\n  return 42;\n}\n");
    json result = execute_agent_tool("search_files", {{"query", "^INT\\s+main\\("}, {"regex", true}});
    EXPECT_EQ(result["matches"], json::array({"code.cpp:1: int Main() {"}));
    result = execute_agent_tool("search_files", {{"query", "\\d{2};$"}, {"regex", true}});
    EXPECT_EQ(result["matches"], json::array({"code.cpp:2:   return 42;"}));

    EXPECT_EQ(failure_of("search_files", {{"query", "(a"}, {"regex", true}}), "missing closing parenthesis");
    EXPECT_EQ(failure_of("search_files", {{"query", "(*UTF)a"}, {"regex", true}}).empty(), false);
    EXPECT_NE(failure_of("search_files", {{"query", "x"}, {"regex", "yes"}}).find("type must be boolean"),
              std::string::npos);

    // Exponential backtracking on a line exhausts the match limit: that line is no match, the next one is.
    project.file("trap.txt", std::string(40, 'a') + "!\naa1\n");
    const auto start = std::chrono::steady_clock::now();
    result = execute_agent_tool("search_files", {{"query", "^(a|a)*\\d"}, {"regex", true}, {"glob", "trap.txt"}});
    EXPECT_EQ(result["matches"], json::array({"trap.txt:2: aa1"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // A 1 MiB line (the largest file searched) with a pattern that std::regex would recurse through once per
    // character: matching it would take a million backtracking points, past the limit, so the line counts as no
    // match; a short line with the same pattern is found.
    project.file("big.txt", std::string(1048575, 'a') + "c");
    project.file("small.txt", "aabac");
    result = execute_agent_tool("search_files", {{"query", "(a|b)*c"}, {"regex", true}, {"glob", "*.txt"}});
    EXPECT_EQ(result["matches"], json::array({"small.txt:1: aabac"}));
}

TEST(ReadFile, OffsetLimitAndTheMoreLinesNote) {
    project_tree project;
    project.file("thousand.txt", lines_file(1000));
    json result = execute_agent_tool("read_file", {{"path", "thousand.txt"}});
    EXPECT_EQ(result["path"], (project.root / "thousand.txt").string());
    EXPECT_EQ(result["content"], numbered(1, 400));
    EXPECT_EQ(result["total_lines"], 1000);
    EXPECT_EQ(result["note"], "more lines after 400; read again with offset");

    result = execute_agent_tool("read_file", {{"path", "thousand.txt"}, {"offset", 950}});
    EXPECT_EQ(result["content"], numbered(950, 1000));
    EXPECT_FALSE(result.contains("note"));
    result = execute_agent_tool("read_file", {{"path", "thousand.txt"}, {"offset", 2000}});
    EXPECT_EQ(result["content"], "");
    EXPECT_FALSE(result.contains("note"));
    result = execute_agent_tool("read_file", {{"path", "thousand.txt"}, {"offset", -5}, {"limit", 0}});
    EXPECT_EQ(result["content"], numbered(1, 1));
    EXPECT_EQ(result["note"], "more lines after 1; read again with offset");
    result = execute_agent_tool("read_file", {{"path", "thousand.txt"}, {"offset", 10}, {"limit", 3}});
    EXPECT_EQ(result["content"], numbered(10, 12));
    EXPECT_EQ(result["note"], "more lines after 12; read again with offset");

    // At most 2000 lines, and the text cut in the middle to 24000 bytes.
    project.file("wide.txt", lines_file(3000));
    result = execute_agent_tool("read_file", {{"path", "wide.txt"}, {"limit", 99999}});
    const std::string whole = numbered(1, 2000);
    const std::string content = result["content"];
    EXPECT_EQ(content.substr(0, 12000), whole.substr(0, 12000));
    EXPECT_EQ(content.substr(content.size() - 12000), whole.substr(whole.size() - 12000));
    EXPECT_NE(content.find("\n[... " + std::to_string(whole.size() - 24000) + " characters cut ...]\n"),
              std::string::npos);
    EXPECT_EQ(result["note"], "more lines after 2000; read again with offset");
}

TEST(ReadFile, LineEndsAndFilesThatCannotBeRead) {
    project_tree project;
    project.file("crlf.txt", "one\r\ntwo\r\nlast");
    const json result = execute_agent_tool("read_file", {{"path", "crlf.txt"}});
    EXPECT_EQ(result["content"], "1\tone\r\n2\ttwo\r\n3\tlast\n");
    EXPECT_EQ(result["total_lines"], 3);
    EXPECT_EQ(execute_agent_tool("read_file", {{"path", project.file("empty.txt").string()}})["total_lines"], 0);

    project.folder("folder");
    EXPECT_EQ(failure_of("read_file", {{"path", "folder"}}), "cannot read " + (project.root / "folder").string());
    EXPECT_EQ(failure_of("read_file", {{"path", "nope.txt"}}), "cannot read " + (project.root / "nope.txt").string());
}

// A project with links that lead out of it: the folder `out` and the file `secret-link`, both to the outside.
struct linked_project : project_tree {
    linked_project() {
        write_text(outside / "secret.txt", "top secret");
        fs::create_directory_symlink(outside, root / "out");
        fs::create_symlink("out/secret.txt", root / "secret-link");
        file("lib/a.txt", "a");
        fs::create_directory_symlink("lib", root / "lib-link");
    }
};

TEST(ReadFile, APathThatALinkLeadsOutIsNotReadInACallJudgedInside) {
    linked_project project;
    // Inside as written, outside once resolved, in a call that the gate did not judge outside: the link was swapped
    // in after it looked. Each tool says so.
    const std::string out = (project.root / "out").string();
    const std::string secret = (project.root / "out" / "secret.txt").string();
    const std::string why = ": a symbolic link on the way leads outside the project folder";
    const struct {
        const char* tool;
        json arguments;
        std::string failure;
    } rows[] = {
        {"read_file", {{"path", "out/secret.txt"}}, "cannot read " + secret + why},
        {"read_file", {{"path", "secret-link"}}, "cannot read " + (project.root / "secret-link").string() + why},
        {"read_file", {{"path", "lib/../out/secret.txt"}}, "cannot read " + secret + why},
        {"read_document", {{"path", "out/secret.txt"}}, "cannot read " + secret + why},
        {"search_files", {{"path", "out"}, {"query", "secret"}}, "cannot search " + out + why},
        {"list_dir", {{"path", "out"}}, "cannot list " + out + why},
    };
    for (const auto& r : rows) EXPECT_EQ(failure_of(r.tool, r.arguments), r.failure) << r.tool << r.arguments;

    EXPECT_EQ(execute_agent_tool("read_file", {{"path", "lib-link/a.txt"}})["content"], "1\ta\n");
    // The file's own path outside the project is read (the gate asked the user for it).
    EXPECT_EQ(execute_agent_tool("read_file", {{"path", (project.outside / "secret.txt").string()}})["content"],
              "1\ttop secret\n");
}

TEST(ReadFile, AnApprovedOutsideCallReadsWhereTheLinkLeads) {
    linked_project project;
    fs::create_directories(project.outside / "deeper");
    write_text(project.outside / "deeper" / "more.txt", "another secret");
    const outside_call_scope approved;
    const std::string secret = (project.outside / "secret.txt").string();
    json result = execute_agent_tool("read_file", {{"path", "secret-link"}});
    EXPECT_EQ(result["path"], secret);
    EXPECT_EQ(result["content"], "1\ttop secret\n");
    EXPECT_EQ(execute_agent_tool("read_file", {{"path", "out/secret.txt"}})["content"], "1\ttop secret\n");
    result = execute_agent_tool("read_document", {{"path", "out/secret.txt"}});
    EXPECT_EQ(result["text"], "top secret");
    EXPECT_EQ(result["path"], secret);

    // A linked folder is searched and listed as the outside folder it is.
    result = execute_agent_tool("search_files", {{"path", "out"}, {"query", "secret"}});
    std::vector<std::string> matches = lines_of(result["matches"]);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (std::vector<std::string>{"deeper/more.txt:1: another secret", "secret.txt:1: top secret"}));
    EXPECT_EQ(result["files_searched"], 2);
    result = execute_agent_tool("list_dir", {{"path", "out"}, {"depth", 2}});
    EXPECT_EQ(result["path"], project.outside.string());
    EXPECT_EQ(lines_of(result["entries"]),
              (std::vector<std::string>{"deeper/", "  more.txt  (14 bytes)", "secret.txt  (10 bytes)"}));

    // Missing files still say what they are.
    EXPECT_EQ(failure_of("read_file", {{"path", "out/none.txt"}}),
              "cannot read " + (project.outside / "none.txt").string());
    EXPECT_EQ(failure_of("read_document", {{"path", "out/none.txt"}}),
              "no such file: " + (project.outside / "none.txt").string());
}

TEST(ReadFile, AFileLargerThanFourMiBSaysSo) {
    project_tree project;
    std::string text;
    int lines = 0;
    while (text.size() <= 4194304 + 1000) text += "row " + std::to_string(++lines) + " " + std::string(90, 'r') + "\n";
    project.file("huge.txt", text);
    json result = execute_agent_tool("read_file", {{"path", "huge.txt"}, {"offset", 40000}, {"limit", 2000}});
    const int64_t total = result["total_lines"];
    EXPECT_LT(total, lines);
    EXPECT_EQ(result["note"], "the file is larger than 4 MiB and read_file reads only its first 4 MiB, which end in "
                              "line " + std::to_string(total));
    result = execute_agent_tool("read_file", {{"path", "huge.txt"}});
    EXPECT_EQ(result["note"], "more lines after 400; read again with offset; the file is larger than 4 MiB and "
                              "read_file reads only its first 4 MiB, which end in line " + std::to_string(total));

    // Exactly 4 MiB is the whole file.
    project.file("exact.txt", std::string(4194303, 'e') + "\n");
    EXPECT_FALSE(execute_agent_tool("read_file", {{"path", "exact.txt"}}).contains("note"));
}

// An address serves the site of the file it was made for, the top-level folder of the project that holds it: every
// file of one site, in its subfolders too, shares its key; another top-level folder, the project folder (for a file
// at its top) and a chat's own project get keys of their own. A project with an index.html at its top is itself the
// site of all its files. Names are written so that an address carries them whole ("#", "?", "%", non-ASCII).
TEST(PreviewUrl, OneKeyPerSite) {
    project_tree project;
    load_preview_sites({});
    agent_state.preview_port = 8123;
    const std::regex form(R"(http://127\.0\.0\.1:8123/preview/([0-9a-f]{32})/(.*))");
    // The key and the rest of a preview address, and the folder kept under that key.
    struct address {
        std::string key, rest;
        fs::path folder;
    };
    auto preview = [&](const std::string& path) {
        const std::string url = execute_agent_tool("preview_url", {{"path", path}})["url"];
        std::smatch parts;
        EXPECT_TRUE(std::regex_match(url, parts, form)) << url;
        return address{parts[1], parts[2], preview_site_folder(std::string(parts[1]))};
    };
    project.file("site/my page.html", "<p>");
    project.file("site/other.html");
    project.file("site/sub/deeper.html");
    project.file("other/page.html");
    project.file("top.html");
    project.file("site/sub #1/seite \xC3\xBC?.html");
    project.file("site/100% & a+b=(c);d'e@f:g!.html");
    const fs::path root = fs::canonical(project.root);

    const address page = preview("site/my page.html");
    EXPECT_EQ(page.rest, "my%20page.html");
    EXPECT_EQ(page.folder, root / "site");
    const struct {
        const char* path;
        const char* rest;
        fs::path folder;
    } cases[] = {
        {"site\\my page.html", "my%20page.html", root / "site"},
        {"site/other.html", "other.html", root / "site"},
        {"site", "", root / "site"},  // a folder is a site of its own: its address shows its index.html
        {"site/sub/deeper.html", "sub/deeper.html", root / "site"},
        {"site/sub", "sub/", root / "site"},
        {"other/page.html", "page.html", root / "other"},
        {"top.html", "top.html", root},
        {".", "", root},
        {"site/sub #1/seite \xC3\xBC?.html", "sub%20%231/seite%20%C3%BC%3F.html", root / "site"},
        {"site/100% & a+b=(c);d'e@f:g!.html", "100%25%20%26%20a%2Bb%3D%28c%29%3Bd%27e%40f%3Ag%21.html", root / "site"},
    };
    for (const auto& c : cases) {
        const address a = preview(c.path);
        EXPECT_EQ(a.rest, c.rest) << c.path;
        EXPECT_EQ(a.folder, c.folder) << c.path;
        EXPECT_EQ(a.key == page.key, c.folder == root / "site") << c.path;
    }

    // A chat with a project folder of its own: the address serves that folder's file of the same name; with an
    // index.html at its top, the chat's folder is the site of its pages.
    {
        project_tree chat;
        chat.file("site/my page.html", "<p>chat");
        const address in_chat = preview("site/my page.html");
        EXPECT_EQ(in_chat.folder, fs::canonical(chat.root) / "site");
        EXPECT_NE(in_chat.key, page.key);
        chat.file("index.html");
        chat.file("pages/about.html");
        const address about = preview("pages/about.html");
        EXPECT_EQ(about.rest, "pages/about.html");
        EXPECT_EQ(about.folder, fs::canonical(chat.root));
    }
    project_override = project.root.string();

    // The project becomes a website of its own: one key for all its files. The address handed out before for the
    // site folder still leads there.
    project.file("index.html");
    project.file("pages/about.html");
    const struct {
        const char* path;
        const char* rest;
    } whole_site[] = {
        {"pages/about.html", "pages/about.html"},
        {"pages", "pages/"},
        {"index.html", "index.html"},
        {".", ""},
        {"site/my page.html", "site/my%20page.html"},
        {"site/sub", "site/sub/"},
        {"other/page.html", "other/page.html"},
    };
    for (const auto& c : whole_site) {
        const address a = preview(c.path);
        EXPECT_EQ(a.rest, c.rest) << c.path;
        EXPECT_EQ(a.folder, root) << c.path;
    }
    EXPECT_EQ(preview_site_folder(page.key), root / "site");

    EXPECT_EQ(failure_of("preview_url", {{"path", "site/missing.html"}}),
              "no such file: " + (project.root / "site/missing.html").string());
    EXPECT_EQ(failure_of("preview_url", {{"path", "../elsewhere/missing.html"}}),
              "only files inside the project folder can be previewed");
    EXPECT_EQ(failure_of("preview_url", {{"path", "site\\..\\..\\elsewhere\\missing.html"}}),
              "only files inside the project folder can be previewed");
    agent_state.preview_port = 0;
}

TEST(ToolExecutor, DispatchAndArgumentRules) {
    project_tree project;
    project.file("a.txt", "a");
    for (const char* name : {"nope", "Read_File", "read_file ", "Write_File", "Use_Connector", "mcp_srv", ""}) {
        EXPECT_EQ(failure_of(name, json::object()), std::string("unknown tool ") + name);
    }
    // use_connector and the connector tool keys reach the connector call, which checks its own arguments.
    EXPECT_EQ(failure_of("use_connector", json::object()), "missing \"connector\"");
    EXPECT_EQ(failure_of("mcp__srv__tool", json::object()), "unknown connector tool mcp__srv__tool");
    struct row {
        const char* tool;
        json arguments;
        std::string failure;  // exact, or the start of the JSON library's text after "]"
    };
    const row rows[] = {
        {"read_file", json::object(), "missing \"path\""},
        {"read_file", {{"path", 7}}, "missing \"path\""},
        {"read_file", json::array({"a.txt"}), "missing \"path\""},
        {"search_files", json::object(), "missing \"query\""},
        {"write_file", {{"path", "a.txt"}}, "missing \"content\""},
        {"edit_file", {{"path", "a.txt"}, {"old_text", "a"}}, "missing \"new_text\""},
        {"preview_url", "a.txt", "missing \"path\""},
        {"list_dir", json::array(), " cannot use value() with array"},
        {"list_dir", "x", " cannot use value() with string"},
        {"list_dir", {{"depth", "2"}}, " type must be number, but is string"},
        {"list_dir", {{"path", 1}}, " type must be string, but is number"},
        {"read_file", {{"path", "a.txt"}, {"offset", "2"}}, " type must be number, but is string"},
        {"read_file", {{"path", "a.txt"}, {"limit", true}}, " type must be number, but is boolean"},
        {"search_files", {{"query", "a"}, {"glob", 3}}, " type must be string, but is number"},
    };
    for (const row& r : rows) {
        std::string text = failure_of(r.tool, r.arguments);
        if (r.failure[0] == ' ') text = text.substr(text.find(']') + 1);
        EXPECT_EQ(text, r.failure) << r.tool << " " << r.arguments.dump();
    }
    // A whole number given as a float reads as that number.
    EXPECT_EQ(execute_agent_tool("read_file", {{"path", "a.txt"}, {"offset", 1.0}})["content"], "1\ta\n");
}
