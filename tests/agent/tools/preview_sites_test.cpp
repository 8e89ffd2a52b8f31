// The preview sites' file: keys and the listener's port kept in a private file across loads (a restart), the sites
// another process added kept beside ours, unusable files and entries left out, and a key that cannot be kept never
// handed out.
#include "agent/tools/preview_sites.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/gate/tool_executor.h"
#include "agent/project_tree.h"
#include "common/process_state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A project tree whose preview sites are kept in a file of its own; in memory again when it ends.
struct kept_previews {
    project_tree project;
    fs::path file = project.dir / "data" / "Mivra" / "previews.json";
    kept_previews() {
        ::setenv("XDG_DATA_HOME", (project.dir / "data").c_str(), 1);  // write_file's backups go there too
        load_preview_sites(file);
    }
    ~kept_previews() {
        load_preview_sites({});
        ::unsetenv("XDG_DATA_HOME");
    }
};

std::string key_of(const std::string& url) {
    const size_t at = url.find("/preview/") + 9;
    return url.substr(at, url.find('/', at) - at);
}

}  // namespace

TEST(PreviewSites, KeysAndPortSurviveALoad) {
    kept_previews k;
    const fs::path site = fs::canonical(k.project.folder("site"));
    const fs::path other = fs::canonical(k.project.folder("other"));
    EXPECT_EQ(kept_preview_port(), 0);
    const std::string key = preview_site_key(site);
    EXPECT_EQ(preview_site_key(site), key);
    const std::string other_key = preview_site_key(other);
    EXPECT_NE(other_key, key);
    keep_preview_port(41234);

    struct stat st {};
    ASSERT_EQ(::stat(k.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(read_text(k.file)),
              (json{{"port", 41234}, {"sites", {{key, site.string()}, {other_key, other.string()}}}}));
    EXPECT_FALSE(fs::exists(k.file.string() + ".tmp"));

    load_preview_sites(k.file);  // as the next start does
    EXPECT_EQ(kept_preview_port(), 41234);
    EXPECT_EQ(preview_site_folder(key), site);
    EXPECT_EQ(preview_site_key(site), key);
    EXPECT_EQ(preview_site_folder(std::string(32, '0')), fs::path());
    EXPECT_EQ(preview_site_folder(""), fs::path());

    // Another serve of this user kept a site meanwhile: a save keeps it too.
    json document = json::parse(read_text(k.file));
    const std::string theirs(32, 'a');
    document["sites"][theirs] = "/elsewhere/site";
    write_text(k.file, document.dump());
    const std::string third = preview_site_key(fs::canonical(k.project.folder("third")));
    document = json::parse(read_text(k.file));
    EXPECT_EQ(document["sites"].size(), 4u) << document;
    EXPECT_EQ(document["sites"][theirs], "/elsewhere/site");
    EXPECT_EQ(document["sites"].contains(third), true);
}

TEST(PreviewSites, UnusableFilesAndEntriesAreLeftOut) {
    kept_previews k;
    fs::create_directories(k.file.parent_path());
    const std::string key(32, 'c');
    const std::string files[] = {
        "not json",
        "[]",
        R"({"port": "80", "sites": []})",
        R"({"port": 70000, "sites": {"short": "/a", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB": "/b", ")" + key +
            R"(": "relative/c", ")" + std::string(32, 'd') + R"(": 5}})",
    };
    for (const std::string& text : files) {
        write_text(k.file, text);
        load_preview_sites(k.file);
        EXPECT_EQ(kept_preview_port(), 0) << text;
        for (const char* probe : {"short", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB"}) {
            EXPECT_EQ(preview_site_folder(probe), fs::path()) << text;
        }
        EXPECT_EQ(preview_site_folder(key), fs::path()) << text;
        EXPECT_EQ(preview_site_folder(std::string(32, 'd')), fs::path()) << text;
    }
    write_text(k.file, R"({"port": 5000, "sites": {")" + key + R"(": "/some/site"}})");
    load_preview_sites(k.file);
    EXPECT_EQ(kept_preview_port(), 5000);
    EXPECT_EQ(preview_site_folder(key), "/some/site");
}

// A file that does not parse is kept aside, as an unusable settings file is, before the first save replaces it;
// one that parses is replaced in place.
TEST(PreviewSites, AFileThatDoesNotParseIsKeptAsideBeforeASave) {
    kept_previews k;
    fs::create_directories(k.file.parent_path());
    const fs::path site = fs::canonical(k.project.folder("site"));
    const struct {
        const char* text;
        bool kept_aside;
    } rows[] = {
        {"{\"port\": 4000, \"sites\": {", true},  // cut short by an editor
        {"[1, 2]", true},
        {"{\"port\": 4000, \"sites\": {}}", false},
    };
    for (const auto& row : rows) {
        for (const auto& entry : fs::directory_iterator(k.file.parent_path())) fs::remove(entry.path());
        write_text(k.file, row.text);
        load_preview_sites(k.file);
        const std::string key = preview_site_key(site);
        EXPECT_EQ(json::parse(read_text(k.file))["sites"][key], site.string()) << row.text;
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(k.file.parent_path())) {
            if (entry.path().filename().string().starts_with("previews.json.bad-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), row.kept_aside ? 1u : 0u) << row.text;
        if (row.kept_aside) {
            EXPECT_EQ(read_text(aside[0]), row.text);
        }
    }
}

// A key that cannot be written is never handed out: preview_url fails with the reason, and write_file, whose file
// is written all the same, leaves its "preview" out.
TEST(PreviewSites, AKeyThatCannotBeKeptIsNotHandedOut) {
    kept_previews k;
    k.project.file("site/index.html", "<p>");
    fs::create_directories(k.file);  // a folder where the file should be: the rename over it fails
    try {
        execute_agent_tool("preview_url", {{"path", "site/index.html"}});
        ADD_FAILURE() << "preview_url gave an address";
    } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot keep the preview addresses in " + k.file.string() +
                                                      ": "))
            << e.what();
    }
    const json written = execute_agent_tool("write_file", {{"path", "site/page.html"}, {"content", "<p>"}});
    EXPECT_FALSE(written.contains("preview")) << written;
    EXPECT_TRUE(written.value("note", "").starts_with("no preview address: cannot keep the preview addresses in " +
                                                      k.file.string() + ": "))
        << written;
    EXPECT_EQ(read_text(k.project.root / "site" / "page.html"), "<p>");

    fs::remove(k.file);
    const std::string url = execute_agent_tool("preview_url", {{"path", "site/index.html"}})["url"];
    EXPECT_EQ(preview_site_folder(key_of(url)), fs::canonical(k.project.root / "site"));
    EXPECT_EQ(json::parse(read_text(k.file))["sites"].size(), 1u);
}

// An earlier version kept a key for the subfolder of a project that is itself a website (pages/, its top-level
// folder). That address keeps leading to pages/; a new address for its page carries the project's key, under which
// ../style.css is within reach, and the save keeps the old entry beside it.
TEST(PreviewSites, KeysOfEarlierVersionsStayBesideTheSitesKey) {
    kept_previews k;
    k.project.file("index.html", "<p>home");
    k.project.file("style.css");
    k.project.file("pages/about.html", "<link rel=stylesheet href=../style.css>");
    const fs::path root = fs::canonical(k.project.root);
    const std::string old_key(32, 'e');
    fs::create_directories(k.file.parent_path());
    write_text(k.file, json{{"port", 41234}, {"sites", {{old_key, (root / "pages").string()}}}}.dump(2));
    load_preview_sites(k.file);

    const std::string url = execute_agent_tool("preview_url", {{"path", "pages/about.html"}})["url"];
    EXPECT_TRUE(url.ends_with("/pages/about.html")) << url;
    EXPECT_NE(key_of(url), old_key);
    EXPECT_EQ(preview_site_folder(key_of(url)), root);
    EXPECT_EQ(preview_site_folder(old_key), root / "pages");
    EXPECT_EQ(json::parse(read_text(k.file)),
              (json{{"port", 41234}, {"sites", {{old_key, (root / "pages").string()}, {key_of(url), root.string()}}}}));
}
