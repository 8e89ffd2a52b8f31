// Previews in headless Chromium. A project's website, opened at the address preview_url hands out, works as the
// user wrote it: stylesheets, classic and module scripts, images, fonts, links between its pages and fetch() of its
// own files all load, since it is served from an origin of its own (the preview listener). From there it can
// neither read "/" or /simple (which carry the page token) nor call the agent or API routes, even when it knows the
// token. A foreign website cannot read the project's files through either port. The agent page itself, loaded from
// "/", can do what the previewed page cannot: the control shows that the probe would notice.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/agent_user.h"
#include "agent/stub_web_server.h"
#include "fixtures/test_support.h"
#include "node_clients.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string node_dir = MIVRA_AGENT_NODE_DIR;
const fs::path system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A 1x1 PNG.
const std::string pixel_png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
                            "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63"
                            "\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44"
                            "\xae\x42\x60\x82",
                            67);

// A page whose script tries every way to the token and the agent and API routes of the main server at `main`
// (a JavaScript string; '' for its own origin); `token_text` is a JavaScript string too.
std::string probe_page(const std::string& main, const std::string& token_text) {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.probe = (async () => {
  const main = )" + main + R"(, token = )" + token_text + R"(;
  const out = { origin: self.origin };
  const read = async (path, init) => {
    try {
      const res = await fetch(main + path, init);
      const text = await res.text();
      return token && text.includes(token) ? 'read token' : 'read ' + res.status;
    } catch (e) { return 'blocked'; }
  };
  out.root = await read('/');
  out.simple = await read('/simple');
  out.state = await read('/agent/state', { headers: { 'X-Mivra-Token': token } });
  out.models = await read('/v1/models');
  out.chat = await read('/v1/chat/completions', { method: 'POST', body: '{"messages":[]}' });
  out.frame = await new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.onload = () => {
      try { resolve(frame.contentDocument.documentElement.outerHTML.includes(token) ? 'read token' : 'read'); }
      catch (e) { resolve('blocked'); }
    };
    frame.src = main + '/simple';
    document.body.appendChild(frame);
  });
  return out;
})();
</script></body></html>)";
}

// A small website of the project: every kind of file a site loads, and a link to a second page.
void write_site(const fs::path& site) {
    for (const char* folder : {"lib", "images", "fonts", "data"}) fs::create_directories(site / folder);
    write_text(site / "page.html", R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="style.css">
<script src="classic.js"></script>
<script type="module" src="module.js"></script>
</head><body><p id="styled">styled</p><img id="pic" src="images/pic.png"><span id="font">Aa</span>
<a id="next" href="other.html">other page</a>
<script>
window.probe = (async () => {
  if (document.readyState !== 'complete') await new Promise((resolve) => addEventListener('load', resolve));
  const out = { origin: self.origin };
  out.style = getComputedStyle(document.getElementById('styled')).color;
  out.classic = window.classicRan === true;
  out.module = window.moduleRan;
  const pic = document.getElementById('pic');
  out.image = pic.complete ? pic.naturalWidth : 0;
  try {
    await document.fonts.load('16px ProjectFont');
    out.font = [...document.fonts].filter((f) => f.family === 'ProjectFont').map((f) => f.status).join();
  } catch (e) { out.font = 'error'; }
  try { out.json = (await (await fetch('data/values.json')).json()).value; } catch (e) { out.json = 'blocked'; }
  return out;
})();
</script></body></html>)");
    write_text(site / "style.css", "@font-face { font-family: ProjectFont; src: url(fonts/project.ttf); }\n"
                                   "#styled { color: rgb(1, 2, 3); } #font { font-family: ProjectFont; }\n");
    write_text(site / "classic.js", "window.classicRan = true;\n");
    write_text(site / "module.js", "import { word } from './lib/word.mjs';\nwindow.moduleRan = word;\n");
    write_text(site / "lib" / "word.mjs", "export const word = 'imported';\n");
    write_text(site / "images" / "pic.png", pixel_png);
    fs::copy_file(system_font, site / "fonts" / "project.ttf");
    write_text(site / "data" / "values.json", R"({"value": 42})");
    write_text(site / "other.html", R"(<!doctype html><html><body><script>
window.probe = fetch('data/values.json').then((r) => r.json()).then((v) => ({ page: 'other', json: v.value }));
</script></body></html>)");
    write_text(site / "secret.js", "window.projectSecret = 'read';\n");
}

// A foreign website's page that includes the project's script from every address it might guess, and, as the
// control, from the real preview address (which a foreign page never learns).
std::string foreign_page(const std::vector<std::string>& guesses, const std::string& real) {
    std::string tags;
    for (const std::string& src : guesses) tags += "<script src=\"" + src + "\"></script>\n";
    return R"(<!doctype html><html><head><meta charset="utf-8">
)" + tags + R"(</head><body><script>
window.probe = (async () => {
  const out = { guessed: window.projectSecret || 'none' };
  try { out.fetched = await (await fetch()" + json(guesses.front()).dump() + R"()).text(); }
  catch (e) { out.fetched = 'blocked'; }
  out.control = await new Promise((resolve) => {
    const tag = document.createElement('script');
    tag.onload = () => resolve(window.projectSecret || 'none');
    tag.onerror = () => resolve('error');
    tag.src = )" + json(real).dump() + R"(;
    document.head.appendChild(tag);
  });
  return out;
})();
</script></body></html>)";
}

// The address the preview_url tool gives for `path` of the project (its reply when it gives none); of the chat's
// own project `folder` when one is given.
std::string preview_url(const agent_server& s, const std::string& path, const fs::path& folder = {}) {
    json call = {{"name", "preview_url"}, {"arguments", {{"path", path}}}};
    if (!folder.empty()) call["folder"] = folder.string();
    const json reply = s.tool(call);
    return reply["result"].is_object() ? reply["result"].value("url", reply.dump()) : reply.dump();
}

// A page of a site that says which project it belongs to, tries to read ../other/.env above its folder (as a
// browser resolves the link, and with the climb encoded so that it reaches the server as written), and counts its
// visits in the origin's storage (every previewed site shares the listener's origin, so each counts under its mark).
std::string storage_page(const std::string& mark) {
    return R"(<!doctype html><html><body><script>
window.probe = (async () => {
  const read = async (path) => {
    try {
      const res = await fetch(path);
      return res.status === 200 ? await res.text() : 'status ' + res.status;
    } catch (e) { return 'blocked'; }
  };
  const out = { mark: ')" + mark + R"(' };
  out.env = await read('../other/.env');
  out.encoded = await read('..%2Fother%2F.env');
  out.visits = Number(localStorage.getItem(out.mark) || 0) + 1;
  localStorage.setItem(out.mark, String(out.visits));
  return out;
})();
</script></body></html>)";
}

json open_in_chromium(const agent_server& s, const std::vector<std::string>& addresses) {
    std::vector<std::string> argv = {"/usr/bin/env", "node", node_dir + "/preview_browser.mjs", s.server->url(),
                                     (s.user.dir / "chromium-profile").string()};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    const child_result r = run_child(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return json::parse(r.out);
}

}  // namespace

TEST(AgentPreviewBrowser, APreviewedSiteLoadsItsOwnFilesAndNothingElse) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing (scripts/deps.sh installs it)";
    ASSERT_TRUE(fs::exists(system_font)) << "fonts-dejavu-core is missing";
    install_node_packages(node_dir, {{"playwright-core", "1.65.2"}});
    agent_server s;  // the UI and the project's files are read when asked for
    write_text(s.user.ui / "index.html", probe_page("''", "'{{MIVRA_TOKEN}}'"));
    write_site(s.user.workspace / "app");
    ASSERT_EQ(s.token.size(), 32u);
    // The worst case: a project page that somehow learned the token and the main server's address.
    write_text(s.user.workspace / "app" / "leak.html", probe_page(json(s.server->url()).dump(), json(s.token).dump()));
    const std::string site = preview_url(s, "app/page.html");
    const std::string leak = preview_url(s, "app/leak.html");
    const std::string preview_origin = site.substr(0, site.find("/preview/"));
    ASSERT_TRUE(site.starts_with("http://127.0.0.1:")) << site;
    ASSERT_NE(preview_origin, s.server->url());

    const json findings = open_in_chromium(s, {"/", site, leak});

    const json& agent_page = findings["/"];
    EXPECT_EQ(agent_page["origin"], s.server->url());
    EXPECT_EQ(agent_page["root"], "read token");
    EXPECT_EQ(agent_page["frame"], "read token");
    EXPECT_EQ(agent_page["state"], "read 200");

    const json& page = findings[site];
    EXPECT_EQ(page["origin"], preview_origin);
    EXPECT_EQ(page["style"], "rgb(1, 2, 3)");
    EXPECT_EQ(page["classic"], true);
    EXPECT_EQ(page["module"], "imported");
    EXPECT_EQ(page["image"], 1);
    EXPECT_EQ(page["font"], "loaded");
    EXPECT_EQ(page["json"], 42);
    EXPECT_EQ(page["failed_requests"], json::array()) << page;
    const json& next = findings[site + " -> next"];
    EXPECT_EQ(next["page"], "other") << next;
    EXPECT_EQ(next["json"], 42) << next;

    const json& previewed = findings[leak];
    EXPECT_EQ(previewed["origin"], preview_origin);
    for (const char* probe : {"root", "simple", "state", "models", "chat", "frame"}) {
        EXPECT_EQ(previewed[probe], "blocked") << probe << ": " << previewed;
    }
}

TEST(AgentPreviewBrowser, AForeignWebsiteCannotReadProjectFiles) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing (scripts/deps.sh installs it)";
    install_node_packages(node_dir, {{"playwright-core", "1.65.2"}});
    agent_server s;
    write_site(s.user.workspace / "app");
    const std::string real = preview_url(s, "app/secret.js");
    const std::string preview_origin = real.substr(0, real.find("/preview/"));
    const std::vector<std::string> guesses = {
        preview_origin + "/preview/app/secret.js",                             // the preview port, no key
        preview_origin + "/preview/" + std::string(32, '0') + "/app/secret.js",  // a wrong key
        s.server->url() + "/preview/app/secret.js",                             // the main port's own route
    };
    // The page outlives the server, whose threads may still answer chromium while the test ends.
    const std::string page = foreign_page(guesses, real);
    stub_web_server foreign;
    foreign.routes().Get("/", [&page](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html; charset=utf-8");
    });
    foreign.start();

    const std::string address = foreign.url("/", "foreign.test");
    const json findings = open_in_chromium(s, {address});
    const json& probe = findings[address];
    EXPECT_EQ(probe["guessed"], "none") << probe;
    EXPECT_EQ(probe["fetched"], "blocked") << probe;
    // Only with the key, which the foreign page cannot know, would the script run: the probe sees it.
    EXPECT_EQ(probe["control"], "read") << probe;
}

// The address handed out in a chat with a project folder of its own serves that folder's page, not the settings'
// project's page of the same name; a previewed page reads nothing above its own folder; and after a restart the
// same address still works, on the same origin, with the storage the site left there.
TEST(AgentPreviewBrowser, AChatFolderSiteReachesOnlyItsFolderAndKeepsItsStorageAcrossARestart) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing (scripts/deps.sh installs it)";
    install_node_packages(node_dir, {{"playwright-core", "1.65.2"}});
    agent_server s;
    const fs::path chat = s.user.outside / "chat";
    for (const auto& [project, mark] : {std::pair{chat, "chat"}, std::pair{s.user.workspace, "workspace"}}) {
        fs::create_directories(project / "site");
        fs::create_directories(project / "other");
        write_text(project / "site" / "page.html", storage_page(mark));
        write_text(project / "other" / ".env", std::string("SECRET OF ") + mark);
    }
    const std::string in_chat = preview_url(s, "site/page.html", chat);
    const std::string in_workspace = preview_url(s, "site/page.html");
    ASSERT_TRUE(in_chat.starts_with("http://127.0.0.1:")) << in_chat;
    ASSERT_NE(in_chat, in_workspace);

    json findings = open_in_chromium(s, {in_chat, in_workspace});
    for (const auto& [url, mark] : {std::pair{in_chat, "chat"}, std::pair{in_workspace, "workspace"}}) {
        const json& page = findings[url];
        EXPECT_EQ(page["mark"], mark) << page;
        EXPECT_EQ(page["env"], "status 404") << page;
        EXPECT_EQ(page["encoded"], "status 404") << page;
        EXPECT_EQ(page["visits"], 1) << page;
    }

    s.restart();
    EXPECT_EQ(preview_url(s, "site/page.html", chat), in_chat);
    findings = open_in_chromium(s, {in_chat});
    EXPECT_EQ(findings[in_chat]["mark"], "chat") << findings;
    EXPECT_EQ(findings[in_chat]["visits"], 2) << findings;
}

// A site's page in a subfolder, at the address preview_url gives for it and opened at the main port's /preview,
// loads the site's stylesheet and script by links that climb to the site's top (../s.css, ../js/a.js), and shares
// one address (so one origin's storage) with the site's top page; a top-level folder beside the site stays closed to
// it, also when the page frames the main port's /preview of it (which must not send it on to the page's origin).
TEST(AgentPreviewBrowser, APageInASubfolderLoadsItsSitesFilesButNoSiblingFolder) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing (scripts/deps.sh installs it)";
    install_node_packages(node_dir, {{"playwright-core", "1.65.2"}});
    agent_server s;
    const fs::path site = s.user.workspace / "site";
    fs::create_directories(site / "pages");
    fs::create_directories(site / "js");
    fs::create_directories(s.user.workspace / "other");
    write_text(site / "s.css", "#styled { color: rgb(4, 5, 6); }\n");
    write_text(site / "js" / "a.js", "window.scriptRan = true;\n");
    write_text(site / "index.html", "<!doctype html><p>home</p>");
    write_text(s.user.workspace / "other" / "secret.txt", "SIBLING SECRET");
    write_text(site / "pages" / "about.html", R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="../s.css"><script src="../js/a.js"></script>
</head><body><p id="styled">about</p><script>
window.probe = (async () => {
  const read = async (path) => {
    try {
      const res = await fetch(path);
      return res.status === 200 ? await res.text() : 'status ' + res.status;
    } catch (e) { return 'blocked'; }
  };
  const framed = (src) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.onload = () => {
      try { resolve(frame.contentDocument.body.textContent); } catch (e) { resolve('blocked'); }
    };
    frame.src = src;
    document.body.appendChild(frame);
  });
  return {
    style: getComputedStyle(document.getElementById('styled')).color,
    script: window.scriptRan === true,
    sibling: await read('../../other/secret.txt'),
    sibling_encoded: await read('..%2F..%2Fother%2Fsecret.txt'),
    sibling_framed: await framed(')" + s.server->url() + R"(/preview/other/secret.txt'),
  };
})();
</script></body></html>)");
    const std::string about = preview_url(s, "site/pages/about.html");
    const std::string home = preview_url(s, "site/index.html");
    EXPECT_TRUE(about.ends_with("/pages/about.html")) << about;
    EXPECT_EQ(about.substr(0, about.size() - std::string("pages/about.html").size()),
              home.substr(0, home.size() - std::string("index.html").size()));

    const std::string main_port = s.server->url() + "/preview/site/pages/about.html";
    const json findings = open_in_chromium(s, {about, main_port});
    for (const std::string& address : {about, main_port}) {
        const json& page = findings[address];
        EXPECT_EQ(page["landed"], about) << address;
        EXPECT_EQ(page["style"], "rgb(4, 5, 6)") << page;
        EXPECT_EQ(page["script"], true) << page;
        EXPECT_EQ(page["sibling"], "status 404") << page;
        EXPECT_EQ(page["sibling_encoded"], "status 404") << page;
        EXPECT_EQ(page["sibling_framed"], "blocked") << page;
        // The only failed requests are the tries at the sibling folder (a 404, and chromium's abort of its unread
        // body).
        EXPECT_FALSE(page["failed_requests"].empty()) << page;
        for (const json& failed : page["failed_requests"]) {
            EXPECT_NE(failed.get<std::string>().find("secret.txt"), std::string::npos) << page;
        }
    }
}

namespace {

// A page in pages/ of a project that is itself a website: it loads the project's stylesheet and script from its top
// (../style.css, ../app.js) and says which project it belongs to.
std::string subfolder_page(const std::string& mark) {
    return R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="../style.css"><script src="../app.js"></script>
</head><body><p id="styled">)" + mark + R"(</p><script>
window.probe = (async () => {
  if (document.readyState !== 'complete') await new Promise((resolve) => addEventListener('load', resolve));
  return {
    origin: self.origin,
    mark: document.getElementById('styled').textContent,
    style: getComputedStyle(document.getElementById('styled')).color,
    script: window.appRan === true,
  };
})();
</script></body></html>)";
}

// The files of a website at the top of `project`, without its pages.
void write_top_site(const fs::path& project) {
    fs::create_directories(project / "pages");
    write_text(project / "index.html", "<!doctype html><link rel=stylesheet href=style.css><p>home</p>");
    write_text(project / "style.css", "#styled { color: rgb(7, 8, 9); }\n");
    write_text(project / "app.js", "window.appRan = true;\n");
}

}  // namespace

// The layout an agent most often writes for a website: index.html, style.css and app.js at the project's top and
// more pages in pages/ that load ../style.css and ../app.js. Every way the user opens such a page shows it whole, on
// the preview origin: the address of preview_url, the one write_file gives (in a chat's own project folder too), a
// name that an address must encode, and the main port's /preview, typed in or clicked on in the agent page.
TEST(AgentPreviewBrowser, AProjectThatIsItselfAWebsiteShowsItsSubfolderPagesWhole) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing (scripts/deps.sh installs it)";
    install_node_packages(node_dir, {{"playwright-core", "1.65.2"}});
    agent_server s;
    write_top_site(s.user.workspace);
    write_text(s.user.workspace / "pages" / "about.html", subfolder_page("about"));
    const std::string odd_name = "pages/seite \xC3\xBC?#1.html";
    write_text(s.user.workspace / odd_name, subfolder_page("odd"));
    write_text(s.user.ui / "index.html", R"(<!doctype html><a id="next" href="/preview/pages/about.html">about</a>
<script>window.probe = Promise.resolve({ page: 'agent' });</script>)");
    const fs::path chat = s.user.outside / "chat";
    write_top_site(chat);
    const json written = s.tool({{"name", "write_file"},
                                 {"folder", chat.string()},
                                 {"approved", true},
                                 {"arguments", {{"path", "pages/team.html"}, {"content", subfolder_page("team")}}}});
    ASSERT_TRUE(written["result"].contains("preview")) << written;
    const std::string team = written["result"]["preview"];

    const std::string about = preview_url(s, "pages/about.html");
    const std::string odd = preview_url(s, odd_name);
    const std::string preview_origin = about.substr(0, about.find("/preview/"));
    ASSERT_TRUE(about.starts_with("http://127.0.0.1:")) << about;
    const std::string main_port = s.server->url() + "/preview/pages/about.html";

    const json findings = open_in_chromium(s, {about, odd, team, main_port, "/"});
    const struct {
        std::string address, mark;
    } pages[] = {{about, "about"}, {odd, "odd"}, {team, "team"}, {main_port, "about"}, {"/ -> next", "about"}};
    for (const auto& p : pages) {
        const json& page = findings[p.address];
        EXPECT_EQ(page["mark"], p.mark) << p.address << ": " << page;
        EXPECT_EQ(page["origin"], preview_origin) << p.address << ": " << page;
        EXPECT_EQ(page["style"], "rgb(7, 8, 9)") << p.address << ": " << page;
        EXPECT_EQ(page["script"], true) << p.address << ": " << page;
        EXPECT_EQ(page["failed_requests"], json::array()) << p.address << ": " << page;
    }
    // Opened at the main port, the page went to the address preview_url gives for it.
    EXPECT_EQ(findings[main_port]["landed"], about);
    EXPECT_EQ(findings["/ -> next"]["landed"], about);
}
