// Installed skills on real folders: the front-matter reader's rules, the name rule, the listing, writing a new skill
// and removing one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "connectors/skill_folder.h"
#include "connectors/skill_install.h"
#include "skill_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Each row starts name and description as "old", so an expected "old" means the reader left that
// field alone; the "Name: upper" row keeps both because a key counts only in lower case at the
// very start of its line.
TEST(SkillFrontMatter, ReadsNameAndDescriptionByItsRules) {
    struct row {
        const char* text;
        const char* name;
        const char* description;
    };
    // A repeated key keeps its last value ("second"), a key after the closing --- line is never
    // read, a ">" block joins its indented lines with one space, and text without an opening ---
    // line changes nothing.
    const row rows[] = {
        {"---\nname: pdf\ndescription: Read PDFs\n---\nbody", "pdf", "Read PDFs"},
        {"---\r\nname: pdf\r\ndescription: Read PDFs\r\n---\r\n", "pdf", "Read PDFs"},  // CRLF
        {"---\nname: \"quoted\"\ndescription: 'single'\n---\n", "quoted", "single"},
        {"---\nname: a:b:c\n---\n", "a:b:c", "old"},  // everything after the first colon
        {"---\nname:\n---\n", "", "old"},              // an empty name line empties the name
        {"---\ndescription: >\n  first line\n  second line\n---\n", "old", "first line second line"},
        {"---\ndescription: |-\n  one\n\n  two\n---\n", "old", "one"},          // an empty line ends the block
        {"---\ndescription: >\n\t'tab'\nname: x\n  ignored\n---\n", "x", "tab"},  // a key line ends it
        {"---\ndescription: plain\n  not joined\n---\n", "old", "plain"},
        {"---\nName: upper\n description: indented\n---\n", "old", "old"},  // keys at the start, lower case
        {"---\nname: first\nname: second\n---\nname: after\n", "second", "old"},
        {"---\nname: open to the end", "open to the end", "old"},
        {"name: no front matter\n", "old", "old"},
        {"", "old", "old"},
        {"--- anything\nname: x\n--- closing line may hold text\n", "x", "old"},
    };
    for (const row& r : rows) {
        // Reset for each row, so one row's result never carries into the next.
        std::string name = "old", description = "old";
        parse_skill_front_matter(r.text, name, description);
        EXPECT_EQ(name, r.name) << r.text;
        EXPECT_EQ(description, r.description) << r.text;
    }
}

// A space, '!', '/' and each byte of a multi-byte character become '-', and leading dots are
// dropped: "../../etc" loses its first "..", leaving "/../etc", which maps to "-..-etc".
TEST(SkillName, BecomesAFolderName) {
    EXPECT_EQ(check_skill_name("My Skill!"), "My-Skill-");
    EXPECT_EQ(check_skill_name("..hidden"), "hidden");
    EXPECT_EQ(check_skill_name("a.b_c-d"), "a.b_c-d");
    EXPECT_EQ(check_skill_name("\xc3\xa9t\xc3\xa9"), "--t--");  // each byte of a UTF-8 character
    EXPECT_EQ(check_skill_name("../../etc"), "-..-etc");
    EXPECT_EQ(check_skill_name(std::string(64, 'a')), std::string(64, 'a'));
    // Sixty-five characters, only dots (nothing is left once the leading dots go) and the empty
    // name are refused rather than mapped.
    for (const std::string& bad : {std::string(65, 'a'), std::string("..."), std::string()}) {
        EXPECT_EQ(error_of([&] { check_skill_name(bad); }), "bad skill name") << bad;
    }
}

// A folder is listed when it holds a SKILL.md entry of any kind that exists; a skill without a
// usable front-matter name is listed under its folder name.
TEST(InstalledSkills, ListsFoldersThatHoldASkillFile) {
    skills_dir_setting s;
    EXPECT_TRUE(list_installed_skills().empty());  // the folder does not exist yet
    s.add("pdf", "---\nname: PDF tools\ndescription: >\n  Read and\n  fill PDFs\n---\n# PDF\n");
    s.add("bare", "no front matter\n");
    s.add("emptyname", "---\nname:\n---\n");
    s.add(".kit.download", "---\nname: leftover\n---\n");  // a dot is not special
    fs::create_directories(s.skills / "nofile");
    fs::create_directories(s.skills / "dirskill" / "SKILL.md");  // counts, and is listed under its folder name
    fs::create_directories(s.skills / "dangling");
    fs::create_symlink(s.skills / "missing-target", s.skills / "dangling" / "SKILL.md");
    write_text(s.skills / "loose.md", "---\nname: file\n---\n");

    std::vector<skill_info> skills = list_installed_skills();
    // Sorted by file path so the indexes below are fixed; ".kit.download" comes first because '.'
    // sorts before letters.
    std::sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.skill_file < b.skill_file; });
    // Of the eight entries made, the folder without a file, the dangling link and the loose
    // top-level file are left out.
    ASSERT_EQ(skills.size(), 5u);
    const std::pair<std::string, std::string> expected[] = {
        {".kit.download", "leftover"}, {"bare", "bare"}, {"dirskill", "dirskill"},
        {"emptyname", "emptyname"},    {"pdf", "PDF tools"},
    };
    for (size_t i = 0; i < skills.size(); ++i) {
        EXPECT_EQ(skills[i].skill_file, s.skills / expected[i].first / "SKILL.md");
        EXPECT_EQ(skills[i].name, expected[i].second);
    }
    // Index 4 is "pdf", whose folded block joins "Read and" and "fill PDFs" with a space.
    EXPECT_EQ(skills[4].description, "Read and fill PDFs");
    // "bare" has no front matter, so its description stays empty.
    EXPECT_EQ(skills[1].description, "");
}

// A name that climbs, holds a slash, backslash or control character, starts with a dot or exceeds
// 64 characters falls back to the folder name, while control characters in a description become
// spaces.
TEST(InstalledSkills, FrontMatterIsCutAndCleanedBeforeAnyoneSeesIt) {
    struct row {
        const char* folder;
        std::string front_name;
        std::string front_description;
        std::string name;
        std::string description;
    };
    // At exactly 1024 bytes the description is kept whole.
    const std::string long_description = std::string(1020, 'd') + "\xC3\xA9\xC3\xA9";  // 1024 bytes, 1022 letters
    // "cut" is 1025 bytes: the first 1021 end just after é, so "..." makes 1024. "split" is 1026
    // bytes: byte 1021 falls inside é, so only the 1020 d's are kept before "...".
    const row rows[] = {
        {"climb", "../../pwned", "x", "climb", "x"},
        {"huge", std::string(100000, 'n'), "x", "huge", ""},  // longer than the 16 KiB that are read
        {"longest", std::string(64, 'n'), "x", std::string(64, 'n'), "x"},
        {"over", std::string(65, 'n'), "x", "over", "x"},
        {"slash", "a/b", "x", "slash", "x"},
        {"back", "a\\b", "x", "back", "x"},
        {"dot", ".hidden", "x", "dot", "x"},
        {"control", "bell\x07", "tab\there\x7f", "control", "tab here "},
        {"plain", "Report Writer 2", long_description, "Report Writer 2", long_description},
        // Over 1024 bytes: 1021 kept and "...", fewer when the cut would split a character.
        {"cut", "cut", std::string(1019, 'd') + "\xC3\xA9xxxx", "cut", std::string(1019, 'd') + "\xC3\xA9..."},
        {"split", "split", std::string(1020, 'd') + "\xC3\xA9xxxx", "split", std::string(1020, 'd') + "..."},
    };
    skills_dir_setting s;
    for (const row& r : rows) {
        s.add(r.folder, "---\nname: " + r.front_name + "\ndescription: " + r.front_description + "\n---\nbody\n");
    }
    std::vector<skill_info> skills = list_installed_skills();
    // Every folder is listed despite its bad front matter, so the count equals the rows.
    ASSERT_EQ(skills.size(), std::size(rows));
    for (const row& r : rows) {
        // Looked up by folder name, since the listing's order is not relied on here.
        const auto found = std::find_if(skills.begin(), skills.end(), [&](const skill_info& skill) {
            return skill.skill_file.parent_path().filename() == r.folder;
        });
        ASSERT_NE(found, skills.end()) << r.folder;
        EXPECT_EQ(found->name, r.name) << r.folder;
        EXPECT_EQ(found->description, r.description) << r.folder;
    }
}

// The name maps to "My-Skill-", the CRLF in the description becomes two spaces, and a url of 3
// does not stop name plus instructions from writing the skill.
TEST(InstalledSkills, WritesANewSkillAndRemovesIt) {
    skills_dir_setting s;
    const json reply = install_or_write_skill(
        {{"name", "My Skill!"}, {"description", "when\r\nasked"}, {"instructions", "Do it."}, {"url", 3}});
    const fs::path folder = s.skills / "My-Skill-";
    EXPECT_EQ(reply, (json{{"installed", "My-Skill-"}, {"folder", folder.string()}}));
    EXPECT_EQ(read_text(folder / "SKILL.md"), "---\nname: My-Skill-\ndescription: when  asked\n---\n\nDo it.\n");
    write_text(folder / "notes.txt", "kept");
    // Writing again replaces only SKILL.md; a missing description is written empty, and other
    // files in the folder stay.
    install_or_write_skill({{"name", "My-Skill-"}, {"instructions", "Again."}});
    EXPECT_EQ(read_text(folder / "SKILL.md"), "---\nname: My-Skill-\ndescription: \n---\n\nAgain.\n");
    EXPECT_EQ(read_text(folder / "notes.txt"), "kept");

    const std::string give =
        "give url (a GitHub link to a skill folder) or name + description + instructions to write a new skill";
    // A name alone, or instructions with an empty url, is not enough for either path and gets the
    // usage message.
    EXPECT_EQ(error_of([] { install_or_write_skill({{"name", "x"}}); }), give);
    EXPECT_EQ(error_of([] { install_or_write_skill({{"instructions", "x"}, {"url", ""}}); }), give);
    EXPECT_EQ(error_of([] { install_or_write_skill({{"name", "..."}, {"instructions", "x"}}); }), "bad skill name");

    // A SKILL.md that cannot be written is reported, not answered as written.
    fs::create_directories(s.skills / "blocked" / "SKILL.md" / "inside");
    // A folder sits where SKILL.md should go, so the write fails.
    EXPECT_EQ(error_of([] { install_or_write_skill({{"name", "blocked"}, {"instructions", "x"}}); }),
              "could not write " + (s.skills / "blocked" / "SKILL.md").string());

    // The given name is mapped like a new name before lookup, so "My Skill!" removes "My-Skill-".
    EXPECT_EQ(remove_skill("My Skill!"), (json{{"removed", "My-Skill-"}}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(error_of([] { remove_skill("My Skill!"); }), "no skill named My Skill!");
    fs::create_directories(s.skills / "nofile");
    // A folder without SKILL.md is no skill, so removal refuses and leaves it in place.
    EXPECT_EQ(error_of([] { remove_skill("nofile"); }), "no skill named nofile");
    EXPECT_TRUE(fs::exists(s.skills / "nofile"));
    EXPECT_EQ(error_of([] { remove_skill(""); }), "bad skill name");
}

TEST(InstalledSkills, TheFolderComesFromTheSettings) {
    // A string skills_dir is used as given; without one the folder ends in "skills", and a
    // non-string value throws json::type_error.
    EXPECT_EQ(skills_folder_in(json{{"skills_dir", "/x/y"}}), fs::path("/x/y"));
    EXPECT_EQ(skills_folder_in(json::object()).filename(), "skills");
    EXPECT_THROW(skills_folder_in(json{{"skills_dir", 5}}), json::type_error);
}
