// The menu of `start` without a process: its rows, the default row, last.txt, the console texts and answers, and
// the launcher's command loop fed from a text.
#include "distribution/start_menu.h"

#include <gtest/gtest.h>

#include <sstream>

#include "distribution/launcher_events.h"
#include "distribution/pack_finder.h"
#include "fixtures/temp_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A manifest with this content marks a test folder as a pack. In the rows test a pack whose
// manifest.json is not JSON still counts as installed and ready, so the rows there depend on which
// files are present, not on the manifest's text.
const std::string pack_manifest = R"({"format": "mivra-pack-1"})";

// Creates the folder and any missing parents, then writes each name-to-text pair as a file inside
// it. It returns the folder so a caller can create it and keep its path in one step.
fs::path make_folder(const fs::path& folder, const std::map<std::string, std::string>& files) {
    fs::create_directories(folder);
    for (const auto& [name, text] : files) write_text(folder / name, text);
    return folder;
}

// Builds a catalog entry whose name is "Model " plus the id and whose repo is "o/" plus the id.
// The default min_mivra of "0" lets any version offer the entry. "0.2" makes it too new, unless a
// copy of it is already installed.
catalog_entry entry(const std::string& id, const std::string& min_mivra = "0", bool recommended = false) {
    catalog_entry e;
    e.id = id;
    e.name = "Model " + id;
    e.repo = "o/" + id;
    e.min_mivra = min_mivra;
    e.recommended = recommended;
    return e;
}

// Builds a row that has only its flags and id set. Folder, name and sizes stay empty, so
// pick_default can be tested on the flags alone.
menu_item row(bool installed, bool ready, bool recommended, const std::string& id = "") {
    menu_item m;
    m.id = id;
    m.installed = installed;
    m.ready = ready;
    m.recommended = recommended;
    return m;
}

// Returns the ids in row order, so a whole ordering can be compared as one vector.
std::vector<std::string> ids(const std::vector<menu_item>& items) {
    std::vector<std::string> out;
    for (const menu_item& m : items) out.push_back(m.id);
    return out;
}

}  // namespace

TEST(StartMenu, RowsFromTheCatalogAndTheModelsFolder) {
    temp_folder tmp;
    const fs::path models = tmp / "models";
    // A pull record and a .part file but no manifest: the row is installed but not ready.
    make_folder(models / "begun", {{".mivra-pull.json", "{}"}, {"core.gguf.part", ""}});
    make_folder(models / "newer-installed", {{"manifest.json", pack_manifest}});
    // Not in the catalog, so the folder becomes an extra row of its own.
    make_folder(models / "own-pack", {{"manifest.json", "not even JSON"}});
    // The .part file keeps this extra row from being ready.
    make_folder(models / "unfinished-own", {{"manifest.json", pack_manifest}, {"x.part", ""}});
    make_folder(models / "begun-too", {{"manifest.json", pack_manifest}});  // a catalog id: no extra row
    // Without manifest.json this folder gives no row. last.txt below is a file and gives none
    // either.
    make_folder(models / "no-manifest", {{"core.gguf", ""}});
    write_text(models / "last.txt", "x\r\n");
    // The copy lives outside the models folder and is reached only through the links map passed to
    // build_menu_rows.
    const fs::path linked = make_folder(tmp / "copy", {{"manifest.json", pack_manifest}});

    const std::vector<catalog_entry> catalog = {entry("fresh"), entry("begun"), entry("too-new", "0.2"),
                                                entry("newer-installed", "0.2"), entry("via-link"),
                                                entry("begun-too")};
    // The third argument maps a catalog id to a folder path, given as a string.
    const menu_rows rows = build_menu_rows(catalog, models, {{"via-link", linked.string()}});

    // Installed rows first, each group in catalog order and then folder order.
    const std::vector<std::string> expected_start = {"begun", "newer-installed", "via-link", "begun-too"};
    // Seven rows: four installed catalog rows, two extra folder rows and "fresh". "too-new" goes
    // to too_new instead, and "newer-installed" stays a row despite min_mivra 0.2 because it is
    // installed.
    ASSERT_EQ(rows.items.size(), 7u);
    const std::vector<std::string> order = ids(rows.items);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), expected_start);
    // The two extra rows are sorted before the check because directory iteration gives no fixed
    // order.
    std::vector<std::string> extra = {rows.items[4].id, rows.items[5].id};
    std::sort(extra.begin(), extra.end());
    EXPECT_EQ(extra, (std::vector<std::string>{"own-pack", "unfinished-own"}));
    EXPECT_EQ(rows.items[6].id, "fresh");
    ASSERT_EQ(rows.too_new.size(), 1u);
    EXPECT_EQ(rows.too_new[0].id, "too-new");

    const struct {
        const char* id;
        bool installed, ready;
        fs::path folder;
    } flags[] = {{"begun", true, false, models / "begun"},
                 {"newer-installed", true, true, models / "newer-installed"},
                 {"via-link", true, true, linked},
                 {"own-pack", true, true, models / "own-pack"},
                 {"unfinished-own", true, false, models / "unfinished-own"},
                 {"fresh", false, false, models / "fresh"}};
    for (const auto& f : flags) {
        auto it = std::find_if(rows.items.begin(), rows.items.end(), [&](const menu_item& m) { return m.id == f.id; });
        ASSERT_NE(it, rows.items.end()) << f.id;
        EXPECT_EQ(it->installed, f.installed) << f.id;
        EXPECT_EQ(it->ready, f.ready) << f.id;
        EXPECT_EQ(it->folder, f.folder) << f.id;
    }
    // Finds the own-pack row whichever of the two slots the listing put it in.
    const menu_item& own = rows.items[4].id == "own-pack" ? rows.items[4] : rows.items[5];
    EXPECT_EQ(own.name, "own-pack");
    EXPECT_EQ(own.repo, "");

    // A models folder that cannot be listed only loses the extra rows (and here what was installed in it).
    const menu_rows bare = build_menu_rows(catalog, tmp / "missing", {{"via-link", linked.string()}});
    // With no models folder only via-link is still installed, through its link. "begun" and
    // "begun-too" drop back to catalog order after "fresh". "newer-installed" is now too new,
    // which makes too_new hold 2 entries.
    EXPECT_EQ(ids(bare.items), (std::vector<std::string>{"via-link", "fresh", "begun", "begun-too"}));
    EXPECT_EQ(bare.too_new.size(), 2u);
}

TEST(StartMenu, DefaultRow) {
    // Rules the cases show. A last name that matches an installed row picks that row, and
    // last_ready is set only if the row is ready. A name matching a row that is not installed is
    // ignored. Otherwise an installed first row wins, then the first recommended row, then row 0.
    // single_ready is set only for a lone row that is ready.
    const struct {
        const char* name;
        std::vector<menu_item> items;
        std::string last;
        size_t choice;
        bool last_ready, single_ready;
    } cases[] = {
        {"first recommended", {row(false, false, false, "a"), row(false, false, true, "b"), row(false, false, true, "c")},
         "", 1, false, false},
        {"first row", {row(false, false, false, "a"), row(false, false, false, "b")}, "", 0, false, false},
        {"installed first row", {row(true, true, false, "a"), row(false, false, true, "b")}, "", 0, false, false},
        {"last.txt", {row(true, true, false, "a"), row(true, true, false, "b")}, "b", 1, true, false},
        {"last.txt unfinished", {row(true, true, false, "a"), row(true, false, false, "b")}, "b", 1, false, false},
        {"last.txt not installed", {row(false, false, false, "a"), row(false, false, true, "b")}, "a", 1, false, false},
        {"single ready", {row(true, true, false, "a")}, "", 0, false, true},
        {"single unfinished", {row(true, false, false, "a")}, "a", 0, false, false},
    };
    for (const auto& c : cases) {
        const menu_default d = pick_default(c.items, c.last);
        EXPECT_EQ(d.choice, c.choice) << c.name;
        EXPECT_EQ(d.last_ready, c.last_ready) << c.name;
        EXPECT_EQ(d.single_ready, c.single_ready) << c.name;
    }
}

// last.txt is written with CR LF. Reading returns its first line without the line end, and an
// absent or empty file reads as "".
TEST(StartMenu, LastModelFile) {
    temp_folder tmp;
    EXPECT_EQ(read_last_model(tmp.path), "");
    write_last_model(tmp.path, "qwen3-30b-a3b");
    EXPECT_EQ(read_text(tmp / "last.txt"), "qwen3-30b-a3b\r\n");
    EXPECT_EQ(read_last_model(tmp.path), "qwen3-30b-a3b");
    write_text(tmp / "last.txt", "b\nc\n");
    EXPECT_EQ(read_last_model(tmp.path), "b");
    write_text(tmp / "last.txt", "");
    EXPECT_EQ(read_last_model(tmp.path), "");
    // Writing into a folder that does not exist must not throw.
    EXPECT_NO_THROW(write_last_model(tmp / "missing", "x"));
}

TEST(StartMenu, ConsoleMenuText) {
    // Installed rows print "ready" or "download not finished", and a row's about text goes on the
    // line below it. Numbering runs on across both headings, so the offers are 3 and 4.
    menu_item ready = row(true, true, false, "a");
    ready.name = "Qwen3 30B";
    ready.about = "General chat.";
    menu_item begun = row(true, false, true, "b");
    begun.name = "Half";
    menu_item offer = row(false, false, true, "c");
    offer.name = "Big";
    // Sizes print with one decimal, so 18.65 shows as 18.6 and 2 shows as 2.0. Memory prints as a
    // whole number, so 7.6 shows as 8.
    offer.download_gb = 18.65;
    offer.min_ram_gb = 7.6;
    menu_item plain = row(false, false, false, "d");
    plain.name = "Small";
    plain.download_gb = 2;
    // Too-new catalog entries are listed by name only, with no number, under their own heading.
    catalog_entry later = entry("e");
    later.name = "Future";

    EXPECT_EQ(console_menu_text({ready, begun, offer, plain}, {later}),
              "\n"
              "  Your models\n"
              "    1  Qwen3 30B                    ready\n"
              "       General chat.\n"
              "    2  Half                         download not finished\n"
              "\n"
              "  Download another model\n"
              "    3  Big                          18.6 GB download, needs 8 GB memory  (recommended)\n"
              "    4  Small                        2.0 GB download\n"
              "\n"
              "  Also available with a newer Mivra (download the latest version from the website):\n"
              "       Future\n");
    // Only installed rows: no second heading.
    EXPECT_EQ(console_menu_text({ready}, {}), "\n  Your models\n    1  Qwen3 30B                    ready\n"
                                              "       General chat.\n");
    // The argument is the zero-based default row, and the prompt shows it one-based: 1 appears as
    // 2.
    EXPECT_EQ(console_prompt(1), "\n  Type a number and press Enter (just Enter = 2, q = quit): ");
}

TEST(StartMenu, ConsoleAnswers) {
    const struct {
        const char* line;
        menu_answer::kind_t kind;
        size_t index;
    } cases[] = {
        {"", menu_answer::take_default, 0},   {" \t\r", menu_answer::take_default, 0},
        {"q", menu_answer::quit, 0},          {" Q ", menu_answer::quit, 0},
        {"1", menu_answer::row, 0},           {" 3\t", menu_answer::row, 2},
        {"03", menu_answer::row, 2},          {"+2", menu_answer::row, 1},
        {"1 2", menu_answer::row, 11},        // white space inside is removed too
        {"0", menu_answer::invalid, 0},       {"-1", menu_answer::invalid, 0},
        {"-0", menu_answer::invalid, 0},      {"13", menu_answer::invalid, 0},
        {"2x", menu_answer::invalid, 0},      {"x2", menu_answer::invalid, 0},
        {"+", menu_answer::invalid, 0},       {"quit", menu_answer::invalid, 0},
        {"99999999999999999999999", menu_answer::invalid, 0},
    };
    for (const auto& c : cases) {
        // With 12 rows, all white space is removed before parsing: "1 2" becomes 12, which is row
        // index 11. A leading zero or "+" is accepted, and q is matched in either case. 0, any
        // minus sign, numbers above 12, mixed text, "quit" and numbers too long to convert are
        // invalid.
        const menu_answer a = read_menu_answer(c.line, 12);
        EXPECT_EQ(a.kind, c.kind) << '"' << c.line << '"';
        if (c.kind == menu_answer::row) {
            EXPECT_EQ(a.index, c.index) << c.line;
        }
    }
}

class CommandLoop : public testing::Test {
protected:
    // Only charlie is installed and ready, and alpha is the recommended row. Each row's folder
    // sits under tmp/models, which is created so the loop has a folder for links.json.
    CommandLoop() {
        items = {row(false, false, true, "alpha"), row(false, false, false, "bravo"), row(true, true, false, "charlie")};
        for (menu_item& m : items) m.folder = tmp / "models" / m.id;
        fs::create_directories(tmp / "models");
    }

    // Feeds the text to the loop as its input. Events are cleared first, so each run checks only
    // its own output. Every event is stored as its JSON line text.
    std::optional<size_t> run(const std::string& input) {
        std::istringstream in(input);
        events.clear();
        // The 1 is the preselected row (bravo). The loop returns it for an empty line or an
        // unknown id, and returns nullopt on "quit" or end of input.
        return run_command_loop(items, 1, catalog, tmp / "models", links, in,
                                [this](const json& e) { events.push_back(json_line_text(e)); });
    }

    temp_folder tmp;
    std::vector<menu_item> items;
    std::vector<catalog_entry> catalog = {entry("alpha"), entry("bravo"), entry("charlie")};
    model_links links;
    std::vector<std::string> events;
};

TEST_F(CommandLoop, ChoicesQuitAndEndOfInput) {
    const struct {
        const char* input;
        std::optional<size_t> result;
    } cases[] = {
        {"quit\n", std::nullopt},
        {"", std::nullopt},
        {"quit\r\n", 1},           // only "quit" itself ends; with CR it is an unknown id
        {"alpha\r\n", 0},
        {" char lie \t\n", 2},     // every white-space character is removed
        {"delta\n", 1},            // no such id: the preselected row
        {"locate alpha\n", 1},     // no tab: a choice line
        {"\nalpha\n", 1},          // an empty line is a choice too
        {"charlie", 2},            // a last line without its line end
    };
    // None of these lines is a valid locate command, so no event is sent and links.json is never
    // written.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.input), c.result) << c.input;
        EXPECT_TRUE(events.empty()) << c.input;
    }
    EXPECT_FALSE(fs::exists(tmp / "models" / "links.json"));
}

TEST_F(CommandLoop, LocateChecksInOrderThenUsesTheFolder) {
    const fs::path good = make_folder(tmp / "Copy of bravo", {{"manifest.json", pack_manifest}});
    const fs::path unfinished = make_folder(tmp / "half", {{"manifest.json", pack_manifest}, {"core.gguf.part", ""}});
    const fs::path empty = make_folder(tmp / "empty", {{"readme", ""}});
    const fs::path alpha = make_folder(tmp / "other", {{"manifest.json", pack_manifest},
                                                        {".mivra-pull.json", R"({"repo": "o/alpha@main"})"}});
    const fs::path unknown = make_folder(tmp / "mystery", {{"manifest.json", pack_manifest}});

    // A tab separates the id from the folder. The lines check, in order: a known id, a manifest,
    // no .part file, and a pull record naming this model.
    const std::string script = "locate delta\t" + good.string() + "\n" +      // no such row, though a good pack
                               "locate \t" + good.string() + "\n" +           // empty id
                               "locate bravo\t" + empty.string() + "\n" +
                               "locate bravo\t" + unfinished.string() + "\n" +
                               "locate bravo\t" + alpha.string() + "\r\n" +   // CR removed before the checks
                               "locate bravo\t" + good.string() + "\n" +
                               "alpha\n";
    // A successful locate ends the loop with the located row, so the last "alpha" line is never
    // read and the result is bravo's index 1.
    EXPECT_EQ(run(script), 1u);
    const std::vector<std::string> expected = {
        json_line_text(gui_located_event(false, "delta", "unknown model")),
        json_line_text(gui_located_event(false, "", "unknown model")),
        json_line_text(gui_located_event(false, "bravo", "that folder has no Mivra model in it (it should contain "
                                                         "manifest.json, core.gguf and experts.bin)")),
        json_line_text(gui_located_event(false, "bravo", "the download in that folder is not finished")),
        json_line_text(gui_located_event(false, "bravo", "that folder holds a different model (alpha)")),
        json_line_text(gui_located_event(true, "bravo", "Using the copy in " + good.string())),
    };
    EXPECT_EQ(events, expected);
    // Success changes the row in place and stores the link both in memory and in links.json.
    EXPECT_EQ(items[1].folder, good);
    EXPECT_TRUE(items[1].installed);
    EXPECT_TRUE(items[1].ready);
    EXPECT_EQ(links, (model_links{{"bravo", good.string()}}));
    EXPECT_EQ(read_links(tmp / "models"), links);

    // A folder that cannot be placed at all passes.
    EXPECT_EQ(run("locate alpha\t" + unknown.string() + "\n"), 0u);
    EXPECT_EQ(links.at("alpha"), unknown.string());
}

// A folder whose name is not UTF-8 is used and remembered by its real name: the next start reads links.json and
// finds the copy there. Only the event shows U+FFFD for the odd byte.
TEST_F(CommandLoop, LocateAFolderWhoseNameIsNotUtf8) {
    // "\xE9" on its own is not valid UTF-8, so the folder name holds a byte that cannot be printed
    // as it stands.
    const fs::path copy = make_folder(tmp / "Copie de \xE9t\xE9", {{"manifest.json", pack_manifest}});
    EXPECT_EQ(run("locate bravo\t" + copy.string() + "\n"), 1u);
    // In the event's text each odd byte becomes U+FFFD, which is the bytes EF BF BD. The folder
    // and links keep the raw bytes.
    EXPECT_EQ(events, std::vector<std::string>{json_line_text(gui_located_event(
                          true, "bravo", "Using the copy in " + (tmp / "Copie de \xEF\xBF\xBDt\xEF\xBF\xBD").string()))});
    EXPECT_EQ(items[1].folder, copy);
    const model_links next_start = read_links(tmp / "models");
    EXPECT_EQ(next_start, (model_links{{"bravo", copy.string()}}));
    // resolve_model_folder, given the links read back, returns the folder under its real name.
    EXPECT_EQ(resolve_model_folder(tmp / "models", "bravo", next_start), copy);
}
