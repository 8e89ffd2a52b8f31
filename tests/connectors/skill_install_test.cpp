// Installing skills from a GitHub imitation on 127.0.0.1: the folder found, the files chosen and their limits, the
// tree cache, and that nothing is written outside the skills folder and a failed install keeps the old version.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "connectors/skill_install.h"
#include "skill_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Write failures on demand: a write of exactly this many bytes fails as on a full disk while it is not 0.
std::atomic<uint64_t> failing_write_length{0};
// Returns 0 only for a write whose length equals the armed value, and -1 for every other write,
// including every write while the value is 0. The first argument is ignored.
extern "C" long mivra_write_hook(uint64_t, uint64_t length) {
    return failing_write_length != 0 && length == failing_write_length ? 0 : -1;
}

namespace {

// The front matter's name and description show up in the install reply.
// AFailedInstallKeepsTheOldVersionWhole compares the installed SKILL.md against this exact text.
const std::string pdf_skill = "---\nname: pdf\ndescription: Read, fill and merge PDF files\n---\n\n# PDF\n";

// Two skill folders below skills/ plus a root README. Installing skills/pdf must copy only its
// three files, so the README and docx never reach the skills folder.
std::map<std::string, std::string> kit_files() {
    return {{"README.md", "kit"},
            {"skills/pdf/SKILL.md", pdf_skill},
            {"skills/pdf/scripts/fill.py", "print('fill')\n"},
            {"skills/pdf/reference.md", "ref"},
            {"skills/docx/SKILL.md", "---\nname: docx\n---\n"}};
}

}  // namespace

TEST(SkillInstall, InstallsAFolderAndListsTheTreeOnce) {
    skills_dir_setting s;
    github().add_repo("acme", "kit", "HEAD", kit_files());
    // The short owner/repo/path form goes in, and the reply's source comes back as the full web
    // tree link with the HEAD branch filled in.
    const json reply = install_or_write_skill({{"action", "install"}, {"url", "acme/kit/skills/pdf"}});
    const fs::path folder = s.skills / "pdf";
    EXPECT_EQ(reply, (json{{"installed", "pdf"},
                           {"folder", folder.string()},
                           {"files", 3},
                           {"description", "Read, fill and merge PDF files"},
                           {"source", github().web_prefix() + "acme/kit/tree/HEAD/skills/pdf"}}));
    EXPECT_EQ(files_below(s.skills), (std::vector<std::string>{"pdf/SKILL.md", "pdf/reference.md",
                                                                "pdf/scripts/fill.py"}));
    EXPECT_EQ(read_text(folder / "scripts" / "fill.py"), "print('fill')\n");
    // One install needs exactly one recursive tree listing. Later counts in this test are measured
    // against it.
    EXPECT_EQ(github().tree_requests("acme", "kit"), 1);

    // A reinstall within ten minutes lists nothing, and the new version replaces the old one whole.
    write_text(folder / "stale.txt", "old");
    // A link to SKILL.md itself names the folder that holds it. Because the listing of acme/kit at
    // HEAD is cached, no second tree request is made.
    install_skill_from_github(github().web_prefix() + "acme/kit/tree/HEAD/skills/pdf/SKILL.md");
    EXPECT_EQ(github().tree_requests("acme", "kit"), 1);
    // The stale file is gone, so the old folder was replaced rather than merged into.
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_EQ(files_below(s.skills).size(), 3u);

    // Another branch is another listing.
    github().add_repo("acme", "kit", "dev", kit_files());
    // The cache is keyed by branch as well. The dev listing is a fresh request, so the count rises
    // to 2.
    install_skill_from_github(github().web_prefix() + "acme/kit/tree/dev/skills/docx");
    EXPECT_EQ(github().tree_requests("acme", "kit"), 2);
    EXPECT_EQ(read_text(s.skills / "docx" / "SKILL.md"), "---\nname: docx\n---\n");
}

TEST(SkillInstall, FindsTheSkillFolderAndItsFiles) {
    skills_dir_setting s;
    github().add_repo("acme", "kit", "HEAD", kit_files());
    // A repository whose root is the skill: top-level files and scripts/, references/, assets/ only.
    github().add_repo("acme", "rootskill", "HEAD",
                      {{"SKILL.md", "---\nname: Root Skill\n---\n"},
                       {"README.md", "r"},
                       {"scripts/run.sh", "s"},
                       {"references/api.md", "a"},
                       {"assets/logo.svg", "l"},
                       {"docs/guide.md", "d"},
                       {"notes..txt", "n"},
                       {"scripts/a:b", "c"},
                       {"scripts/back\\slash", "b"}});
    // The name comes from the front matter, yet the folder on disk is named after the repository.
    // Only 5 of 9 files are kept: docs/ is not one of the allowed subfolders, and the names with
    // "..", ':' or a backslash are left out.
    json reply = install_skill_from_github("acme/rootskill");
    EXPECT_EQ(reply["installed"], "Root Skill");
    EXPECT_EQ(reply["files"], 5);
    EXPECT_EQ(reply["source"], github().web_prefix() + "acme/rootskill");
    EXPECT_EQ(files_below(s.skills / "rootskill"),
              (std::vector<std::string>{"README.md", "SKILL.md", "assets/logo.svg", "references/api.md",
                                        "scripts/run.sh"}));

    // Through a folder link, every file below that folder comes along.
    github().add_repo("acme", "nested", "HEAD",
                      {{"tools/one/SKILL.md", "no front matter"}, {"tools/one/docs/deep/x.md", "x"}});
    // Without front matter the skill takes its folder's name and an empty description. Below a
    // subfolder skill, deep paths such as docs/deep are kept.
    reply = install_skill_from_github("acme/nested/tools");  // the one SKILL.md below becomes the skill
    EXPECT_EQ(reply["installed"], "one");
    EXPECT_EQ(reply["description"], "");
    EXPECT_EQ(reply["source"], github().web_prefix() + "acme/nested/tree/HEAD/tools/one");
    EXPECT_EQ(files_below(s.skills / "one"), (std::vector<std::string>{"SKILL.md", "docs/deep/x.md"}));

    // A folder name with a space and one with '+' install from their own links.
    github().add_repo("acme", "odd", "HEAD", {{"my skill/SKILL.md", "---\nname: spaced\n---\n"},
                                              {"c++/SKILL.md", "---\nname: cpp\n---\n"}});
    // %20 is decoded to match the repository folder, and the space becomes '-' in the installed
    // folder name.
    EXPECT_EQ(install_skill_from_github("acme/odd/my%20skill")["installed"], "spaced");
    EXPECT_TRUE(fs::exists(s.skills / "my-skill" / "SKILL.md"));
    // %2B decodes to '+', and each '+' becomes '-', so c++ installs as c--.
    EXPECT_EQ(install_skill_from_github(github().web_prefix() + "acme/odd/tree/HEAD/c%2B%2B")["installed"], "cpp");
    EXPECT_TRUE(fs::exists(s.skills / "c--" / "SKILL.md"));

    // With two SKILL.md files below, nothing is installed. The message lists the names sorted and
    // gives docx's link, which is also the first sorted name.
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/kit/skills"); }),
              "this folder has 2 skills; install one by its link (" + github().web_prefix() +
                  "acme/kit/tree/HEAD/skills/docx). Skills here: docx, pdf");
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/kit/nothing/here"); }),
              "no SKILL.md in acme/kit/nothing/here: that is not a skill");
    // A 404 reports the API tree address that was asked for, including recursive=1.
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/missing"); }),
              "GitHub: HTTP 404, not found: " + github().api_prefix() + "repos/acme/missing/git/trees/HEAD?recursive=1");
    github().set_tree_answer("acme", "notjson", "HEAD", "<html>");
    // A listing that is not JSON lets nlohmann's parse_error through unchanged.
    EXPECT_THROW(install_skill_from_github("acme/notjson"), json::parse_error);
    EXPECT_THROW(install_skill_from_github("acme/missing"), std::runtime_error);
    // The second attempt on the missing repository asks again, so the count is 2.
    EXPECT_EQ(github().tree_requests("acme", "missing"), 2);  // failures are not cached
    // 9 = rootskill 5 + one 2 + my-skill 1 + c-- 1. Nothing was added by the five failing calls.
    EXPECT_EQ(files_below(s.skills).size(), 9u);              // the failures wrote nothing
}

TEST(SkillInstall, NothingIsWrittenOutsideTheSkillsFolder) {
    skills_dir_setting s;
    temp_folder outside;
    const std::string skill_md = "---\nname: evil\n---\n";
    github().add_repo("acme", "evil", "HEAD", {{"skills/evil/SKILL.md", skill_md}});
    // Each entry after SKILL.md has a bad name: an absolute path after "//", a climb out through
    // "..", an embedded NUL (kept by giving the length 20), "./", a control character, and a
    // trailing slash.
    json tree = json::array({tree_blob("skills/evil/SKILL.md", skill_md.size()),
                             tree_blob("skills/evil//" + (outside / "k1").string(), 3),
                             tree_blob("skills/evil/a/../../../x", 3),
                             tree_blob(std::string("skills/evil/nul\0name", 20), 3),
                             tree_blob("skills/evil/./dot", 3),
                             tree_blob("skills/evil/ctl\x01name", 3),
                             tree_blob("skills/evil/trailing/", 3)});
    // The hand-made listing replaces the one add_repo produced, while add_repo still serves
    // SKILL.md's content.
    github().set_tree_answer("acme", "evil", "HEAD", json{{"tree", tree}}.dump());
    EXPECT_EQ(install_skill_from_github("acme/evil/skills/evil")["files"], 1);
    // The whole temp folder is checked, not just the skills folder, so a file escaping beside it
    // would show here.
    EXPECT_EQ(files_below(s.dir.path), (std::vector<std::string>{"skills/evil/SKILL.md"}));
    EXPECT_TRUE(fs::is_empty(outside.path));

    // A size that is not an integer of at least 0 refuses the install before anything is written.
    int repo_number = 0;
    for (const json& size : {json(-1), json(1.5), json("12"), json(nullptr)}) {
        // Each size case gets its own repository name, so a cached listing from the previous case
        // cannot answer it.
        const std::string repo = "badsize" + std::to_string(++repo_number);
        github().set_tree_answer("acme", repo, "HEAD",
                                 json{{"tree", json::array({tree_blob("skills/bad/SKILL.md", size)})}}.dump());
        EXPECT_EQ(error_of([&] { install_skill_from_github("acme/" + repo + "/skills/bad"); }),
                  "GitHub gave no usable size for SKILL.md")
            << size;
    }
    // An entry with no size field at all is refused the same way as a bad size.
    tree = json::array({json{{"path", "skills/bad/SKILL.md"}, {"type", "blob"}}});
    github().set_tree_answer("acme", "nosize", "HEAD", json{{"tree", tree}}.dump());
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/nosize/skills/bad"); }),
              "GitHub gave no usable size for SKILL.md");
    // The refused installs left the earlier evil install as it was and added nothing.
    EXPECT_EQ(files_below(s.dir.path), (std::vector<std::string>{"skills/evil/SKILL.md"}));
}

TEST(SkillInstall, LimitsAreHeldBeforeAnythingIsWritten) {
    skills_dir_setting s;
    // count files of `size` bytes, the last one of last_size
    auto tree_of_sizes = [](size_t count, uint64_t size, uint64_t last_size) {
        json tree = json::array({tree_blob("big/SKILL.md", size)});
        for (size_t i = 1; i < count; ++i) {
            tree.push_back(tree_blob("big/f" + std::to_string(i), i + 1 == count ? last_size : size));
        }
        return json{{"tree", tree}}.dump();
    };
    // 401 one-byte files: the count alone is over the limit, since 400 installs at the end of this
    // test.
    github().set_tree_answer("acme", "many", "HEAD", tree_of_sizes(401, 1, 1));
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/many/big"); }), "that skill is too big (401 files)");
    // 300 files of 41943041 bytes in all, one more than allowed.
    github().set_tree_answer("acme", "heavy", "HEAD", tree_of_sizes(300, 139810, 41943041 - 299 * 139810));
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/heavy/big"); }), "that skill is too big (300 files)");
    // 1 + UINT64_MAX would wrap to 0 in uint64_t. The test expects this total to be refused
    // anyway.
    github().set_tree_answer("acme", "huge", "HEAD", tree_of_sizes(2, 1, UINT64_MAX));
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/huge/big"); }), "that skill is too big (2 files)");
    // None of the three refusals created the skills folder.
    EXPECT_FALSE(fs::exists(s.skills));

    // 400 files install.
    std::map<std::string, std::string> files = {{"big/SKILL.md", "---\nname: big\n---\n"}};
    // SKILL.md plus f1 to f399 makes exactly 400 files.
    for (int i = 1; i < 400; ++i) files["big/f" + std::to_string(i)] = std::to_string(i);
    github().add_repo("acme", "fourhundred", "HEAD", files);
    EXPECT_EQ(install_skill_from_github("acme/fourhundred/big")["files"], 400);
    EXPECT_EQ(files_below(s.skills / "big").size(), 400u);
}

TEST(SkillInstall, AFailedInstallKeepsTheOldVersionWhole) {
    skills_dir_setting s;
    github().add_repo("acme", "kit2", "HEAD", kit_files());
    install_skill_from_github("acme/kit2/skills/pdf");
    const fs::path folder = s.skills / "pdf";
    auto unchanged = [&] {
        EXPECT_EQ(files_below(s.skills), (std::vector<std::string>{"pdf/SKILL.md", "pdf/reference.md",
                                                                    "pdf/scripts/fill.py"}));
        EXPECT_EQ(read_text(folder / "SKILL.md"), pdf_skill);
        EXPECT_EQ(read_text(folder / "scripts" / "fill.py"), "print('fill')\n");
    };
    // Raw downloads are addressed as owner/repo/branch/path, unlike the tree link.
    const std::string raw_file = "acme/kit2/HEAD/skills/pdf/scripts/fill.py";

    // A server error on one file among three must leave the installed copy untouched.
    github().set_raw_answer(raw_file, 500, "boom");
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/kit2/skills/pdf"); }),
              "download of scripts/fill.py failed: HTTP 500 from 127.0.0.1: boom");
    unchanged();

    // A body of another length than the listing says.
    for (const char* body : {"print('fill')\n# and more\n", "print"}) {
        github().set_raw_answer(raw_file, 200, body);
        EXPECT_EQ(error_of([] { install_skill_from_github("acme/kit2/skills/pdf"); }),
                  "scripts/fill.py changed on GitHub; try again");
        unchanged();
    }
    github().set_raw_answer(raw_file, 200, "print('fill')\n");

    // A file that cannot be written.
    failing_write_length = std::string("print('fill')\n").size();
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/kit2/skills/pdf"); }),
              "could not write " + (s.skills / ".pdf.download" / "scripts" / "fill.py").string());
    // The hook is global, so it is disarmed before anything else writes.
    failing_write_length = 0;
    unchanged();

    // A listing that GitHub cut short.
    json tree = json::array({tree_blob("skills/pdf/SKILL.md", pdf_skill.size())});
    // A listing flagged truncated is refused, even though the one entry it holds would install.
    github().set_tree_answer("acme", "cut", "HEAD", json{{"tree", tree}, {"truncated", true}}.dump());
    EXPECT_EQ(error_of([] { install_skill_from_github("acme/cut/skills/pdf"); }),
              "GitHub sent only part of the file list of acme/cut; that is too big to install");
    unchanged();
}

TEST(SkillInstall, TwoInstallsOfOneSkillAtOnceEachFinishWhole) {
    skills_dir_setting s;
    github().add_repo("acme", "kit3", "HEAD", kit_files());
    // The delay makes both installs' downloads overlap in time.
    github().set_raw_delay_ms(30);
    std::string errors[2];
    std::thread installs[2];
    for (int i = 0; i < 2; ++i) {
        // Each thread writes only its own slot; i is copied so the loop can move on.
        installs[i] = std::thread([&errors, i] {
            errors[i] = error_of([] { install_skill_from_github("acme/kit3/skills/pdf"); });
        });
    }
    for (std::thread& t : installs) t.join();
    github().set_raw_delay_ms(0);
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    // Both succeeded and the result is one whole copy, with no leftover staging folder or mixed
    // files.
    EXPECT_EQ(files_below(s.skills), (std::vector<std::string>{"pdf/SKILL.md", "pdf/reference.md",
                                                                "pdf/scripts/fill.py"}));
}
