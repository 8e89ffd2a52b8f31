// The skill routes on a real `mivra serve` whose connector catalog names skill sources on a GitHub imitation of the
// test's own: GET /agent/skill_market and POST /agent/skill (install, write, remove) as the agent page uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "fake_github.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The environment of a server on `github` whose connector catalog (written in `dir`) holds `skill_sources`.
std::map<std::string, std::string> skill_environment(const temp_folder& dir, const fake_github& github,
                                                     const json& skill_sources) {
    // The catalog holds no connectors, so only its skill sources shape what the server lists; the
    // server finds the file through MIVRA_CONNECTORS, set below.
    const fs::path catalog = dir / "connectors.json";
    write_text(catalog, json{{"format", "mivra-connectors-1"},
                             {"connectors", json::array()},
                             {"skill_sources", skill_sources}}
                            .dump());
    // Starts from the fake's own environment, which points the server at it, and adds the catalog
    // path on top.
    std::map<std::string, std::string> env = github.environment();
    env["MIVRA_CONNECTORS"] = catalog.string();
    return env;
}

// The market and install replies take "Read PDFs" from this front matter.
const std::string pdf_skill = "---\nname: pdf\ndescription: Read PDFs\n---\n# PDF\n";

}  // namespace

TEST(SkillServe, TheMarketListsASourceAndItsSkillsInstallAndRemove) {
    fake_github github;
    // The docx SKILL.md has no name line, so the market lists it by its folder name. The pdf
    // folder holds three files, which is the "files": 3 that the install reports.
    github.add_repo("acme", "kit", "HEAD",
                    {{"skills/pdf/SKILL.md", pdf_skill},
                     {"skills/pdf/scripts/fill.py", "print(1)\n"},
                     {"skills/pdf/ref.md", "r"},
                     {"skills/docx/SKILL.md", "---\ndescription: Word files\n---\n"}});
    github.start();
    temp_folder dir;
    const fs::path skills = dir / "skills";
    // The second source names a repository the fake does not hold, so its tree request fails. It
    // carries no "by" or "license" either.
    const json sources = json::array({{{"repo", "acme/kit"}, {"path", "skills"}, {"by", "Acme"}, {"license", "MIT"}},
                                      {{"repo", "acme/nowhere"}}});
    // Installs land under the temp folder and go with it.
    agent_server s({{"skills_dir", skills.string()}}, skill_environment(dir, github, sources));

    // One failing source of two: the other's skills, status 200.
    answer a = s.get("/agent/skill_market");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    const std::string tree = github.web_prefix() + "acme/kit/tree/HEAD/skills/";
    // Skills come sorted by folder, docx before pdf. Each takes "by" and "license" from its source
    // and a url of the tree link plus its folder.
    EXPECT_EQ(json::parse(a.body),
              (json{{"skills",
                     {{{"by", "Acme"}, {"description", "Word files"}, {"folder", "docx"}, {"license", "MIT"},
                       {"name", "docx"}, {"url", tree + "docx"}},
                      {{"by", "Acme"}, {"description", "Read PDFs"}, {"folder", "pdf"}, {"license", "MIT"},
                       {"name", "pdf"}, {"url", tree + "pdf"}}}}}));
    // The repeat listing gives the same body with no new tree request, even for the failing
    // source: each count stays at 1.
    EXPECT_EQ(s.get("/agent/skill_market").body, a.body);  // from the cache
    EXPECT_EQ(github.tree_requests("acme", "kit"), 1);
    EXPECT_EQ(github.tree_requests("acme", "nowhere"), 1);

    // Install through the market's link, then remove.
    a = s.post("/agent/skill", json{{"action", "install"}, {"url", tree + "pdf"}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    // "folder" is the absolute install path and "source" the link that was given.
    const json installed = {{"description", "Read PDFs"}, {"files", 3}, {"folder", (skills / "pdf").string()},
                            {"installed", "pdf"},        {"source", tree + "pdf"}};
    EXPECT_EQ(a.body, installed.dump());
    EXPECT_EQ(read_text(skills / "pdf" / "scripts" / "fill.py"), "print(1)\n");
    EXPECT_EQ(github.tree_requests("acme", "kit"), 1);  // the listing of the market serves the install

    a = s.post("/agent/skill", R"({"action":"remove","name":"pdf"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"removed":"pdf"})");
    EXPECT_FALSE(fs::exists(skills / "pdf"));

    // Writing a skill of one's own.
    a = s.post("/agent/skill", R"({"action":"install","name":"Notes","description":"d","instructions":"Be brief."})");
    EXPECT_EQ(a.status, 200);
    const json written = {{"folder", (skills / "Notes").string()}, {"installed", "Notes"}};
    EXPECT_EQ(a.body, written.dump());
    // Name and description become front matter, followed by a blank line and the instructions with
    // a closing newline.
    EXPECT_EQ(read_text(skills / "Notes" / "SKILL.md"), "---\nname: Notes\ndescription: d\n---\n\nBe brief.\n");

    // Errors: status 400 with the text; the guard first.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"action":"Install"})", R"({"error":"unknown action"})"},
        {R"({})", R"({"error":"unknown action"})"},
        {R"({"action":"remove","name":"pdf"})", R"({"error":"no skill named pdf"})"},
        {R"({"action":"install"})",
         R"({"error":"give url (a GitHub link to a skill folder) or name + description + instructions to write a new skill"})"},
        {R"({"action":"install","url":"acme/kit/skills"})",
         json{{"error", "this folder has 2 skills; install one by its link (" + tree + "docx). Skills here: docx, pdf"}}
             .dump()},
    };
    // Each refused body answers 400 with its exact JSON text. "Install" fails because the action
    // is matched with its case. The last url names a folder with two skills, so the reply lists
    // both and offers the link of the first, docx.
    for (const auto& [body, reply] : refused) {
        a = s.post("/agent/skill", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.body, reply) << body;
    }
    // A remove without a name answers with the JSON library's own text, not a written message.
    a = s.post("/agent/skill", R"({"action":"remove"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("key 'name' not found"), std::string::npos) << a.body;
    a = s.post("/agent/skill", "");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("parse error"), std::string::npos) << a.body;
    // With false as the last argument both requests answer 403, and the check below shows the
    // remove of Notes never ran.
    EXPECT_EQ(s.post("/agent/skill", R"({"action":"remove","name":"Notes"})", false).status, 403);
    EXPECT_EQ(s.get("/agent/skill_market", false).status, 403);
    EXPECT_TRUE(fs::exists(skills / "Notes" / "SKILL.md"));
}

// No source succeeds here, so the market has no skills to give and answers 400 with the sources'
// errors gathered into one text.
TEST(SkillServe, AMarketWhoseSourcesAllFailAnswersTheCollectedText) {
    fake_github github;
    github.start();
    temp_folder dir;
    agent_server s({{"skills_dir", (dir / "skills").string()}},
                   skill_environment(dir, github, json::array({{{"repo", "acme/nowhere"}}, {{"repo", "nothing"}}})));
    const answer a = s.get("/agent/skill_market");
    EXPECT_EQ(a.status, 400);
    // The text holds the 404 and the address of acme/nowhere's tree request, followed by the
    // refusal of the source without an owner. It ends in a space.
    const json collected = {{"error", "GitHub: HTTP 404, not found: " + github.api_prefix() +
                                          "repos/acme/nowhere/git/trees/HEAD?recursive=1 that is not a GitHub "
                                          "repository link "}};
    EXPECT_EQ(a.body, collected.dump());
}
