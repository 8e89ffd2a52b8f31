// The whole launcher under a private Xvfb with openbox: a copy of mivra-desktop beside the stand-in engine (copied as
// `mivra`), or the real mivra-desktop beside the real `mivra` with a pack in its models folder. Windows are found and
// closed with the X tools, the page in the web view is read through WebKit's remote inspector, and screenshots are
// kept in the test output folder. The stand-in's server and the real server use port 8080, in the test program's own
// network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/page_chats.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_support.h"
#include "fixtures/wait_for.h"
#include "desktop/desktop_entry.h"
#include "httplib.h"
#include "page_inspector.h"
#include "platform/child_process.h"
#include "stand_in.h"
#include "x_session.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace desktop_test;
using namespace std::chrono_literals;

namespace {

const std::string launcher_program = std::string(MIVRA_BIN_DIR) + "/mivra-desktop";
// Waits are generous (60 s for what takes a second here, 30 s for a launcher to end): a web engine under Xvfb on a
// busy machine is slow, and a wait ends as soon as its condition holds.
const std::string chat_address = "http://127.0.0.1:8080/";
const std::string start_failure = "Could not start mivra. It must be in the same folder as Mivra Desktop.";
const std::string stand_in_page_colour = "FFFFFF";  // the stand-in chat page's background
const std::string real_chat_page_colour = "F5F6F8";  // the side bar of the real chat page, at its top left

// True once nothing listens on 127.0.0.1:8080 (a bind succeeds), waiting at most `limit`.
bool port_8080_free(std::chrono::milliseconds limit) {
    return wait_for(limit, [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8080);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        return ok;
    });
}

bool health_answers() {
    httplib::Client client("127.0.0.1", 8080);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    const httplib::Result res = client.Get("/health");
    return res && res->status == 200;
}

class LauncherWindow : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "run");
        fs::permissions(tmp / "run", fs::perms::owner_all);
        // Closing the window quits, unless a test asks otherwise (the close prompt has tests of its own).
        fs::create_directories(home() / ".config/mivra");
        write_text(desktop_json(), R"({"on_close":"quit"})");
        x = std::make_unique<x_session>(tmp / "wm-home");
        inspector_port = free_port();
    }
    void TearDown() override {
        for (auto& run : runs) {
            if (run->valid()) run->kill_group(SIGKILL);
        }
        runs.clear();
        x.reset();
    }

    fs::path app() const { return tmp / "app"; }
    fs::path home() const { return tmp / "home"; }
    fs::path engine_log() const { return home() / ".local/state/Mivra/engine.log"; }
    fs::path desktop_json() const { return home() / ".config/mivra/desktop.json"; }

    // A copy of the launcher in app(), beside whatever install_stand_in put there.
    std::string copy_launcher() {
        fs::create_directories(app());
        fs::copy_file(launcher_program, app() / "mivra-desktop", fs::copy_options::overwrite_existing);
        return (app() / "mivra-desktop").string();
    }

    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = {"HOME=" + home().string(),
                                      "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "DISPLAY=" + x->display(),
                                      "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
                                      "XDG_CONFIG_HOME=" + (home() / ".config").string(),
                                      "XDG_DATA_HOME=" + (home() / ".local/share").string(),
                                      "XDG_STATE_HOME=" + (home() / ".local/state").string(),
                                      "XDG_CACHE_HOME=" + (home() / ".cache").string(),
                                      "LANG=C.UTF-8",
                                      "GSETTINGS_BACKEND=memory",
                                      "NO_AT_BRIDGE=1",
                                      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspector_port)};
        const std::vector<std::string> sanitizer = sanitizer_environment();
        e.insert(e.end(), sanitizer.begin(), sanitizer.end());
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Starts a launcher; its output goes to a file named after `tag` in the test folder.
    child_process& start(const std::string& program, const std::vector<std::string>& args, const std::string& tag,
                         const std::vector<std::string>& extra_env = {}) {
        child_spec spec;
        spec.argv = {program};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = env(extra_env);
        spec.working_folder = tmp.path.string();
        spec.out = child_stream::file_truncate((tmp / (tag + ".out")).string());
        spec.err = child_stream::same_as_stdout();
        spec.parent_death_signal = SIGKILL;
        runs.push_back(std::make_unique<child_process>(spawn_child(spec)));
        return *runs.back();
    }

    // The exit code of a launcher that should end within `limit`; -1 when it does not.
    static int ended(child_process& run, std::chrono::milliseconds limit) {
        if (!run.wait_exit(limit)) return -1;
        return run.reap();
    }

    std::string output(const std::string& tag) const { return read_text(tmp / (tag + ".out")); }

    // The launcher's visible windows, its tray icon left out (an XEmbed icon is a small window of the same class).
    std::vector<std::string> launcher_windows() const {
        std::vector<std::string> found;
        for (const std::string& w : x->visible_windows("mivra-desktop")) {
            if (std::atoi(x->window_info(w, "Width").c_str()) > 100) found.push_back(w);
        }
        return found;
    }

    // The one visible launcher window, waiting up to 60 s for it.
    std::string the_window() {
        std::vector<std::string> windows;
        wait_for(60s, [&] { return (windows = launcher_windows()).size() == 1; });
        return windows.size() == 1 ? windows[0] : std::string();
    }

    std::string page_url() {
        const std::optional<inspected_page> page = inspect_page(inspector_port);
        return page ? page->url : std::string();
    }

    std::optional<std::string> page_text(const std::string& expression) {
        return evaluate_in_page(inspector_port, expression);
    }

    void close_window(const std::string& window) { EXPECT_EQ(x->tool({"wmctrl", "-i", "-c", window}).exit_code, 0); }

    temp_folder tmp;
    std::unique_ptr<x_session> x;
    int inspector_port = 0;
    std::vector<std::unique_ptr<child_process>> runs;
};

TEST_F(LauncherWindow, OneWindowPerUserAtItsSizeAndClosingEndsEverything) {
    install_stand_in(app(), "family");
    const std::string program = copy_launcher();
    child_process& first = start(program, {}, "first");
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("first");
    EXPECT_EQ(x->window_info(window, "Width"), "1280");
    EXPECT_EQ(x->window_info(window, "Height"), "820");
    const int left = std::atoi(x->window_info(window, "Absolute upper-left X").c_str());
    EXPECT_NEAR(left + 640, 960, 20) << "centred on the 1920-pixel screen";
    EXPECT_EQ(x->tool({"xdotool", "getwindowname", window}).out, "Mivra\n");
    EXPECT_EQ(x->tool({"xprop", "-id", window, "WM_CLASS"}).out,
              "WM_CLASS(STRING) = \"mivra-desktop\", \"mivra-desktop\"\n");

    // The launcher page said hello and the engine started, once.
    ASSERT_TRUE(wait_for(60s, [&] { return stand_in_records(app(), "child").size() == 2; })) << output("first");
    EXPECT_TRUE(wait_for(60s, [&] {
        return page_text("document.querySelector('#v-wait.on h1').textContent + ' ' + location.href") ==
               "Getting ready about:blank";
    }));
    EXPECT_TRUE(x->wait_painted(window));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "launcher-window.png", true));

    // It cannot be made smaller than 520 x 460.
    EXPECT_EQ(x->tool({"xdotool", "windowsize", "--sync", window, "300", "200"}).exit_code, 0);
    EXPECT_TRUE(wait_for(60s, [&] { return x->window_info(window, "Width") == "520"; }));
    EXPECT_EQ(x->window_info(window, "Height"), "460");

    // Minimised, then started again: the second start ends at once with 0 and the first window comes back.
    EXPECT_EQ(x->tool({"xdotool", "windowminimize", "--sync", window}).exit_code, 0);
    EXPECT_TRUE(wait_for(60s, [&] { return x->window_info(window, "Map State") != "IsViewable"; }));
    child_process& second = start(program, {}, "second");
    EXPECT_EQ(ended(second, 30s), 0) << output("second");
    EXPECT_TRUE(wait_for(60s, [&] { return x->window_info(window, "Map State") == "IsViewable"; }));
    EXPECT_EQ(launcher_windows(), std::vector<std::string>{window});
    EXPECT_EQ(stand_in_records(app(), "start").size(), 1u);
    EXPECT_EQ(output("second"), "");

    // Closing the window (with the stored answer "quit") quits: the engine and what it started in its group end,
    // and the launcher exits with 0 although a child that left the group still holds the engine's output pipe.
    const pid_t engine = stand_in_records(app(), "start")[0]["pid"].get<pid_t>();
    const std::vector<json> children = stand_in_records(app(), "child");
    close_window(window);
    EXPECT_EQ(ended(first, 30s), 0) << output("first");
    EXPECT_TRUE(process_gone(engine));
    EXPECT_TRUE(wait_for(60s, [&] { return process_gone(children[0]["pid"].get<pid_t>()); }));
    kill(children[1]["pid"].get<pid_t>(), SIGKILL);
}

TEST_F(LauncherWindow, TrayStartIsHiddenButStartsTheEngineAndTheSessionsEndStopsIt) {
    install_stand_in(app(), "family");
    const std::string program = copy_launcher();
    child_process& first = start(program, {"--trayish"}, "first");  // "--tray" anywhere in an argument
    ASSERT_TRUE(wait_for(60s, [&] { return stand_in_records(app(), "child").size() == 2; })) << output("first");
    // The page started the engine, so a window shown at the start would have been asked for long since: once the
    // window manager has handled every request so far, none is on screen.
    ASSERT_TRUE(x->sync_window_manager());
    EXPECT_TRUE(launcher_windows().empty());

    // A second start shows the hidden window.
    child_process& second = start(program, {}, "second");
    EXPECT_EQ(ended(second, 30s), 0) << output("second");
    const std::string window = the_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(x->window_info(window, "Width"), "1280");
    EXPECT_EQ(stand_in_records(app(), "start").size(), 1u);

    // The end of the session ends the launcher like its quit command: the engine's group goes with it.
    const pid_t engine = stand_in_records(app(), "start")[0]["pid"].get<pid_t>();
    const std::vector<json> children = stand_in_records(app(), "child");
    first.signal(SIGTERM);
    EXPECT_EQ(ended(first, 30s), 0) << output("first");
    EXPECT_TRUE(process_gone(engine));
    EXPECT_TRUE(wait_for(60s, [&] { return process_gone(children[0]["pid"].get<pid_t>()); }));
    kill(children[1]["pid"].get<pid_t>(), SIGKILL);
}

TEST_F(LauncherWindow, StartingAndHealthShowTheChatPage) {
    install_stand_in(app(), "serve");
    child_process& run = start(copy_launcher(), {}, "serve");
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("serve");
    ASSERT_TRUE(wait_for(60s, [&] { return !stand_in_records(app(), "listening").empty(); })) << output("serve");
    ASSERT_TRUE(wait_for(60s, [&] {
        const std::optional<inspected_page> page = inspect_page(inspector_port);
        return page && page->url == chat_address && page->title == "Stand-in chat";
    })) << output("serve");

    // The web view asked for the chat page soon after the server listened: the poller asks once a second, which a
    // busy machine may stretch to a few; a poller that asked far more rarely would not pass.
    const int64_t listening = stand_in_records(app(), "listening")[0]["time"].get<int64_t>();
    int64_t page_asked = -1;
    for (const json& r : stand_in_records(app(), "http")) {
        if (r["path"] == "/" && page_asked < 0) page_asked = r["time"].get<int64_t>();
    }
    ASSERT_GE(page_asked, 0);
    EXPECT_LT(page_asked - listening, 20000);
    EXPECT_EQ(page_text("document.querySelector('h1').textContent"), "Stand-in chat page");
    EXPECT_TRUE(x->wait_corner_colour(window, stand_in_page_colour));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "stand-in-chat-page.png"));

    close_window(window);
    EXPECT_EQ(ended(run, 30s), 0) << output("serve");
    EXPECT_TRUE(port_8080_free(30s));
}

TEST_F(LauncherWindow, StartFailureAndUnexpectedExitShowOnTheLauncherPage) {
    const std::string program = copy_launcher();  // no `mivra` beside it
    {
        child_process& run = start(program, {}, "missing");
        const std::string window = the_window();
        ASSERT_FALSE(window.empty()) << output("missing");
        std::optional<std::string> text;
        EXPECT_TRUE(wait_for(60s, [&] {
            text = page_text("document.getElementById('err-text').textContent");
            return text == start_failure;
        })) << text.value_or("(no page)");
        EXPECT_TRUE(x->wait_painted(window));
        EXPECT_TRUE(x->screenshot(window, test_output_folder() / "start-failure.png"));
        close_window(window);
        EXPECT_EQ(ended(run, 30s), 0) << output("missing");
    }
    install_stand_in(app(), "exit3");
    {
        child_process& run = start(program, {}, "exit3");
        const std::string window = the_window();
        ASSERT_FALSE(window.empty()) << output("exit3");
        const std::string expected = "Mivra stopped unexpectedly. Details are in the log: " + engine_log().string();
        std::optional<std::string> text;
        EXPECT_TRUE(wait_for(60s, [&] {
            text = page_text("document.getElementById('err-text').textContent");
            return text == expected;
        })) << text.value_or("(no page)");
        EXPECT_EQ(read_text(engine_log()), "stand-in diagnostics\n");
        close_window(window);
        EXPECT_EQ(ended(run, 30s), 0) << output("exit3");
    }
}

// The stub xdg-open that the launcher finds first on PATH: it logs its argument and opens nothing.
std::string install_xdg_open_stub(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path log = folder / "xdg-open.log";
    write_text(folder / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(folder / "xdg-open", fs::perms::owner_all);
    return log.string();
}

// True when process `pid` has an inotify watch on `folder`: GTK's file chooser watches the folder it shows.
bool watches_folder(pid_t pid, const fs::path& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return false;
    char inode[40];
    std::snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(info.st_ino));
    std::error_code error;
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
        const std::string text = read_text(fd.path());
        if (text.find("inotify wd:") != std::string::npos && text.find(inode) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(LauncherWindow, AModelChosenByKeyboardEndsOnItsChatPageWhoseLinksLeaveOnlyForTheWeb) {
    install_stand_in(app(), "choose");
    const std::string opened = install_xdg_open_stub(tmp / "stub-bin");
    child_process& run = start(copy_launcher(), {}, "choose",
                               {"PATH=" + (tmp / "stub-bin").string() + ":/usr/local/bin:/usr/bin:/bin"});
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("choose");
    ASSERT_TRUE(wait_for(60s, [&] {
        return page_text("document.getElementById('choose-title').textContent + ' ' + "
                         "document.querySelectorAll('#v-choose.on .model').length") == "Which model? 2";
    })) << output("choose");
    EXPECT_TRUE(x->wait_painted(window));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "launcher-choose.png", true));

    // Tab to the first card and press Enter: its id reaches the engine's stdin.
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", window}).exit_code, 0);
    ASSERT_EQ(x->tool({"xdotool", "key", "Tab"}).exit_code, 0);
    ASSERT_TRUE(wait_for(60s, [&] {
        return page_text("document.activeElement.getAttribute('data-id') || ''") == "alpha";
    }));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
    ASSERT_TRUE(wait_for(60s, [&] { return !stand_in_records(app(), "stdin").empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s);
    EXPECT_EQ(stand_in_records(app(), "stdin")[0]["line"], "alpha");

    // "starting", then /health: the chat page.
    ASSERT_TRUE(wait_for(60s, [&] {
        const std::optional<inspected_page> page = inspect_page(inspector_port);
        return page && page->url == chat_address && page->title == "Stand-in chat";
    })) << output("choose");
    EXPECT_TRUE(wait_for(60s, [&] { return x->tool({"xdotool", "getwindowname", window}).out == "Stand-in chat\n"; }));
    EXPECT_TRUE(x->wait_corner_colour(window, stand_in_page_colour));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "launcher-chat-page.png"));

    // Each link activated from the keyboard: only the web addresses reach xdg-open, and the view stays. The port
    // "8080.evil.invalid" makes no address at all (a browser would not follow it either); the user name makes one
    // of evil.invalid. The next link is taken once the page has had the key and xdg-open has written what it was
    // given, so that the lines come in the links' order; a link that wrongly reached xdg-open would be started
    // before the next one that rightly does.
    ASSERT_EQ(page_text("window.enters = 0; addEventListener('keydown', e => { if (e.key === 'Enter') ++enters; }, "
                        "true), 'counting'"),
              "counting");
    // window.open() from a button goes to the browser like a link; one that no user asked for goes nowhere.
    ASSERT_EQ(page_text("window.open('http://example.invalid/unasked'), 'opened'"), "opened");
    const std::vector<std::pair<std::string, size_t>> links_and_lines = {
        {"ext", 1}, {"file", 1}, {"evil", 1}, {"userinfo", 2}, {"blank", 3}, {"popup-file", 3}, {"popup", 4}};
    for (size_t i = 0; i < links_and_lines.size(); ++i) {
        const auto& [link, lines] = links_and_lines[i];
        ASSERT_EQ(page_text("document.getElementById('" + link + "').focus(), document.activeElement.id"), link);
        ASSERT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
        ASSERT_TRUE(wait_for(60s, [&] { return page_text("String(enters)") == std::to_string(i + 1); })) << link;
        EXPECT_TRUE(wait_for(60s, [&] { return lines_of(read_text(opened)).size() >= lines; })) << link;
    }
    EXPECT_EQ(lines_of(read_text(opened)), (std::vector<std::string>{"http://example.invalid/",
                                                                     "http://127.0.0.1:8080@evil.invalid/",
                                                                     "http://example.invalid/blank",
                                                                     "http://example.invalid/popup"}));
    EXPECT_EQ(page_url(), chat_address);

    // Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page: fewer CSS pixels fit its width when it is larger.
    const std::optional<std::string> width = page_text("String(innerWidth)");
    ASSERT_TRUE(width);
    const auto width_after = [&](const char* keys, const std::function<bool(int)>& expected) {
        EXPECT_EQ(x->tool({"xdotool", "key", keys}).exit_code, 0);
        return wait_for(60s, [&] {
            const std::optional<std::string> now = page_text("String(innerWidth)");
            return now && expected(std::stoi(*now));
        });
    };
    const int base_width = std::stoi(*width);
    EXPECT_TRUE(width_after("ctrl+plus", [&](int w) { return w < base_width; }));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "launcher-chat-page-zoomed.png"));
    EXPECT_TRUE(width_after("ctrl+0", [&](int w) { return w == base_width; }));
    EXPECT_TRUE(width_after("ctrl+minus", [&](int w) { return w > base_width; }));
    EXPECT_TRUE(width_after("ctrl+0", [&](int w) { return w == base_width; }));
    EXPECT_EQ(page_text("document.querySelector('h1').textContent"), "Stand-in chat page");
    EXPECT_EQ(launcher_windows(), std::vector<std::string>{window});

    close_window(window);
    EXPECT_EQ(ended(run, 30s), 0) << output("choose");
    EXPECT_TRUE(port_8080_free(30s));
}

TEST_F(LauncherWindow, TheFolderLinkAsksForAFolderAndEscapeSendsNothing) {
    install_stand_in(app(), "choose");
    const fs::path folder = tmp / "My models" / "beta";
    fs::create_directories(folder);
    child_process& run = start(copy_launcher(), {}, "locate");
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("locate");
    ASSERT_TRUE(wait_for(60s, [&] {
        return page_text("document.querySelectorAll('#v-choose.on .model').length + ''") == "2";
    }));
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", window}).exit_code, 0);
    const std::string dialog_title = "Choose the folder that has the model (manifest.json, core.gguf, experts.bin)";
    auto open_dialog = [&] {
        EXPECT_EQ(page_text("document.querySelector('.model[data-id=beta] .locate').focus(), "
                            "document.activeElement.className"),
                  "locate");
        EXPECT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
        std::string found;
        wait_for(60s, [&] {
            found = x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Choose the folder"}).out;
            return !found.empty();
        });
        found = found.substr(0, found.find('\n'));
        return found;
    };

    std::string dialog = open_dialog();
    ASSERT_FALSE(dialog.empty()) << output("locate");
    EXPECT_EQ(x->tool({"xdotool", "getwindowname", dialog}).out, dialog_title + "\n");
    // The chooser opens on the home folder, which it watches once it shows it: then it takes keys.
    ASSERT_TRUE(wait_for(60s, [&] { return watches_folder(run.pid(), home()); }));
    EXPECT_TRUE(x->wait_painted(dialog));
    EXPECT_TRUE(x->screenshot(dialog, test_output_folder() / "launcher-folder-dialog.png", true));
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", dialog}).exit_code, 0);
    // Ctrl+L, the folder's path with its "/" and Return choose that folder (the dialog takes the keys in their order).
    ASSERT_EQ(x->tool({"xdotool", "key", "ctrl+l"}).exit_code, 0);
    ASSERT_EQ(x->tool({"xdotool", "type", "--delay", "20", folder.string() + "/"}).exit_code, 0);
    ASSERT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
    ASSERT_TRUE(wait_for(60s, [&] { return !stand_in_records(app(), "stdin").empty(); })) << output("locate");
    EXPECT_EQ(stand_in_records(app(), "stdin")[0]["line"], "locate beta\t" + folder.string());
    EXPECT_TRUE(wait_for(60s, [&] {
        return x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Choose the folder"}).out.empty();
    }));

    // Again, and Esc: nothing is written.
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", window}).exit_code, 0);
    dialog = open_dialog();
    ASSERT_FALSE(dialog.empty());
    ASSERT_TRUE(wait_for(60s, [&] { return watches_folder(run.pid(), home()); }));
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", dialog}).exit_code, 0);
    ASSERT_EQ(x->tool({"xdotool", "key", "Escape"}).exit_code, 0);
    EXPECT_TRUE(wait_for(60s, [&] {
        return x->tool({"xdotool", "search", "--onlyvisible", "--name", "^Choose the folder"}).out.empty();
    }));
    // A model chosen after it is the next line the engine reads: nothing came between.
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", window}).exit_code, 0);
    ASSERT_EQ(page_text("document.querySelector('.model[data-id=alpha]').focus(), "
                        "document.activeElement.getAttribute('data-id')"),
              "alpha");
    ASSERT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
    ASSERT_TRUE(wait_for(60s, [&] { return stand_in_records(app(), "stdin").size() >= 2; })) << output("locate");
    EXPECT_EQ(stand_in_records(app(), "stdin")[1]["line"], "alpha");
    EXPECT_EQ(stand_in_records(app(), "stdin").size(), 2u);

    close_window(window);
    EXPECT_EQ(ended(run, 30s), 0) << output("locate");
}

// The launcher with a session bus and a system tray: dbus-daemon (its own session bus, no notification service and
// no StatusNotifier host, so the tray icon is an XEmbed icon) and trayer, a small panel in the screen's top right
// corner that holds it.
class TrayLauncher : public LauncherWindow {
protected:
    void SetUp() override {
        LauncherWindow::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;  // no display to put a tray on
        child_spec bus;
        bus.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
        bus.env = {"PATH=/usr/bin:/bin", "HOME=" + home().string()};
        bus.search_path = true;
        bus.out = child_stream::pipe();
        bus.parent_death_signal = SIGTERM;
        dbus = std::make_unique<child_process>(spawn_child(bus));
        file_descriptor out = dbus->take_stdout();
        wake_event never;
        while (bus_address.find('\n') == std::string::npos) {
            char buffer[256];
            const read_result r = read_or_wake(out.get(), never, buffer, sizeof buffer, 10000ms);
            if (r.status != read_status::data) break;
            bus_address.append(buffer, r.bytes);
        }
        ASSERT_NE(bus_address.find('\n'), std::string::npos) << "dbus-daemon did not start";
        bus_address.resize(bus_address.find('\n'));

        child_spec tray;
        tray.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "40",
                     "--heighttype", "pixel", "--height", "40", "--SetDockType", "true", "--expand", "false"};
        tray.env = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "DISPLAY=" + x->display()};
        tray.search_path = true;
        tray.parent_death_signal = SIGTERM;
        // Now and then trayer's panel is made but never shown (left unmapped at 0,0, after an "X error: BadWindow"
        // at its start on a display whose window manager has just started; about one start in ten here): such a
        // trayer is ended and started again.
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            if (trayer) {
                trayer->kill_group(SIGKILL);
                trayer->reap();
            }
            trayer = std::make_unique<child_process>(spawn_child(tray));
            shown = wait_for(20s, [&] { return !x->visible_windows("trayer").empty(); });
        }
        ASSERT_TRUE(shown) << "trayer did not start";
    }
    void TearDown() override {
        LauncherWindow::TearDown();  // the launchers, then the X servers (trayer ends with its display)
        for (auto* p : {&trayer, &dbus}) {
            if (*p) {
                (*p)->kill_group(SIGKILL);
                (*p)->reap();
            }
        }
    }

    std::vector<std::string> env_with_bus(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // The launcher's windows other than `main`: the close prompt, the tray menu.
    std::vector<std::string> other_windows(const std::string& main) const {
        std::vector<std::string> found;
        for (const std::string& w : launcher_windows()) {
            if (w != main) found.push_back(w);
        }
        return found;
    }

    // True once the launcher's icon sits in trayer (an XEmbed icon: a small window of the launcher's class).
    bool tray_icon_shown() const {
        for (const std::string& w : x->visible_windows("mivra-desktop")) {
            if (std::atoi(x->window_info(w, "Width").c_str()) <= 100) return true;
        }
        return false;
    }

    // Clicks the icon in trayer; the menu window that opens, or empty when none opened within 60 s. The click aims
    // at the icon's own window, and is made again when no menu came: on a slow machine trayer may still be laying
    // the icon out when it first shows, and a click there lands beside it.
    std::string open_tray_menu() {
        std::string menu;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (menu.empty() && std::chrono::steady_clock::now() < deadline) {
            std::string icon;
            for (const std::string& w : x->visible_windows("mivra-desktop")) {
                if (std::atoi(x->window_info(w, "Width").c_str()) <= 100) icon = w;
            }
            if (icon.empty()) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            auto middle = [&](const char* at, const char* size) {
                return std::to_string(std::atoi(x->window_info(icon, at).c_str()) +
                                      std::atoi(x->window_info(icon, size).c_str()) / 2);
            };
            const std::string px = middle("Absolute upper-left X", "Width");
            const std::string py = middle("Absolute upper-left Y", "Height");
            // (--sync waits for the pointer to move: not when it is there already.)
            if (!x->tool({"xdotool", "getmouselocation"}).out.starts_with("x:" + px + " y:" + py + " ")) {
                EXPECT_EQ(x->tool({"xdotool", "mousemove", "--sync", px, py}).exit_code, 0);
            }
            const std::vector<std::string> before = launcher_windows();
            EXPECT_EQ(x->tool({"xdotool", "click", "1"}).exit_code, 0);
            wait_for(10s, [&] {
                for (const std::string& w : launcher_windows()) {
                    if (std::find(before.begin(), before.end(), w) == before.end()) menu = w;
                }
                return !menu.empty();
            });
        }
        return menu;
    }

    // True once `menu` is no longer on screen, waiting at most 60 s.
    bool menu_closed(const std::string& menu) const {
        return wait_for(60s, [&] {
            const std::vector<std::string> shown = launcher_windows();
            return std::find(shown.begin(), shown.end(), menu) == shown.end();
        });
    }

    // Picks a row of the tray menu counted from the bottom (1: the last row).
    void pick_tray_row_from_bottom(int row) {
        const std::string menu = open_tray_menu();
        ASSERT_FALSE(menu.empty()) << "no tray menu";
        for (int i = 0; i < row; ++i) ASSERT_EQ(x->tool({"xdotool", "key", "Up"}).exit_code, 0);
        ASSERT_EQ(x->tool({"xdotool", "key", "Return"}).exit_code, 0);
        EXPECT_TRUE(menu_closed(menu));
    }

    child_run_result validate(const fs::path& entry) const {
        return x->tool({"desktop-file-validate", entry.string()});
    }

    std::unique_ptr<child_process> dbus;
    std::unique_ptr<child_process> trayer;
    std::string bus_address;
};

TEST_F(TrayLauncher, TheClosePromptHidesOrQuitsAndRemembersOnlyWhenAsked) {
    fs::remove(desktop_json());
    install_stand_in(app(), "family");
    const std::string program = copy_launcher();
    child_process& first = start(program, {}, "first", env_with_bus());
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("first");
    ASSERT_TRUE(wait_for(60s, [&] { return stand_in_records(app(), "child").size() == 2; })) << output("first");
    const pid_t engine = stand_in_records(app(), "start")[0]["pid"].get<pid_t>();
    const std::vector<json> children = stand_in_records(app(), "child");

    auto prompt = [&] {
        close_window(window);
        std::vector<std::string> found;
        wait_for(60s, [&] { return (found = other_windows(window)).size() == 1; });
        return found.size() == 1 ? found[0] : std::string();
    };
    auto shown_again = [&] {
        child_process& again = start(program, {}, "again", env_with_bus());
        EXPECT_EQ(ended(again, 30s), 0) << output("again");
        return wait_for(60s, [&] { return launcher_windows() == std::vector<std::string>{window}; });
    };

    // Esc: the launcher stays, hidden with its engine, and nothing is stored.
    std::string dialog = prompt();
    ASSERT_FALSE(dialog.empty()) << output("first");
    EXPECT_EQ(x->tool({"xdotool", "getwindowname", dialog}).out, "Mivra\n");
    EXPECT_TRUE(x->wait_painted(dialog));
    EXPECT_TRUE(x->screenshot(dialog, test_output_folder() / "close-prompt.png", true));
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", dialog}).exit_code, 0);
    ASSERT_EQ(x->tool({"xdotool", "key", "Escape"}).exit_code, 0);
    EXPECT_TRUE(wait_for(60s, [&] { return launcher_windows().empty(); }));
    EXPECT_TRUE(first.running());
    EXPECT_FALSE(process_gone(engine));
    EXPECT_FALSE(fs::exists(desktop_json()));
    ASSERT_TRUE(shown_again());

    // "Don't ask again" ticked (Tab, Tab, Space), then back to "Keep running in the background" and Enter.
    dialog = prompt();
    ASSERT_FALSE(dialog.empty());
    ASSERT_EQ(x->tool({"xdotool", "windowactivate", "--sync", dialog}).exit_code, 0);
    // One key after another: the prompt takes them in their order.
    ASSERT_EQ(x->tool({"xdotool", "key", "Tab", "Tab", "space", "shift+Tab", "shift+Tab", "Return"}).exit_code, 0);
    EXPECT_TRUE(wait_for(60s, [&] { return launcher_windows().empty(); }));
    EXPECT_TRUE(wait_for(60s, [&] {
        return json::parse(read_text(desktop_json()), nullptr, false) == json({{"on_close", "tray"}});
    })) << read_text(desktop_json());
    EXPECT_TRUE(first.running());
    EXPECT_FALSE(process_gone(engine));
    ASSERT_TRUE(shown_again());

    // Stored "tray": closing hides at once, without a prompt.
    close_window(window);
    EXPECT_TRUE(wait_for(60s, [&] { return launcher_windows().empty(); }));
    ASSERT_TRUE(shown_again());

    // Stored "quit": closing ends the launcher, the engine and what the engine started.
    write_text(desktop_json(), R"({"on_close":"quit","other":"kept"})");
    close_window(window);
    EXPECT_EQ(ended(first, 30s), 0) << output("first");
    EXPECT_TRUE(process_gone(engine));
    EXPECT_TRUE(wait_for(60s, [&] { return process_gone(children[0]["pid"].get<pid_t>()); }));
    kill(children[1]["pid"].get<pid_t>(), SIGKILL);
}

TEST_F(TrayLauncher, TheTrayMenuTogglesStartAtLoginAndTheMenuEntryFollowsTheProgram) {
    install_stand_in(app(), "echo");
    // A folder whose name a shell or a desktop would misread unless the path is quoted as it should be.
    const fs::path odd = tmp / "My $HOME apps";
    fs::create_directories(odd);
    fs::copy_file(app() / "mivra", odd / "mivra");
    fs::copy_file(launcher_program, odd / "mivra-desktop");
    const std::string program = (odd / "mivra-desktop").string();
    const fs::path autostart = home() / ".config/autostart/mivra-desktop.desktop";
    const fs::path menu_entry = home() / ".local/share/applications/mivra-desktop.desktop";

    child_process& run = start(program, {}, "tray", env_with_bus());
    const std::string window = the_window();
    ASSERT_FALSE(window.empty()) << output("tray");

    // The applications entry is there from the start, valid, starting this program.
    ASSERT_TRUE(wait_for(60s, [&] { return fs::exists(menu_entry); }));
    child_run_result valid = validate(menu_entry);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(parse_exec(entry_value(read_text(menu_entry), "Exec").value_or("")),
              std::vector<std::string>{program});
    EXPECT_EQ(entry_value(read_text(menu_entry), "StartupWMClass"), "mivra-desktop");
    const std::string icon = entry_value(read_text(menu_entry), "Icon").value_or("");
    EXPECT_EQ(read_text(icon).substr(1, 3), "PNG");

    // The icon sits in the tray; its menu's "Start at login" row (the third from the bottom, a separator between)
    // writes the autostart entry, and picking it again removes it.
    ASSERT_TRUE(wait_for(60s, [&] { return tray_icon_shown(); }));  // once the bus said there is no other host
    // Embedded in the tray without a critical complaint of GTK (a Gdk-CRITICAL line) on the launcher's output.
    EXPECT_EQ(output("tray").find("CRITICAL"), std::string::npos) << output("tray");
    pick_tray_row_from_bottom(2);
    ASSERT_TRUE(wait_for(60s, [&] { return fs::exists(autostart); })) << output("tray");
    valid = validate(autostart);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    const std::string exec = entry_value(read_text(autostart), "Exec").value_or("");
    EXPECT_EQ(exec, "\"" + odd.string().replace(odd.string().find('$'), 1, "\\\\$") + "/mivra-desktop\" --tray");
    EXPECT_EQ(parse_exec(exec), (std::vector<std::string>{program, "--tray"}));
    EXPECT_TRUE(x->wait_painted(window));

    // Shown again: the menu itself, open, for the record.
    const std::string menu = open_tray_menu();
    ASSERT_FALSE(menu.empty()) << "no tray menu";
    EXPECT_TRUE(x->wait_painted(menu));
    EXPECT_TRUE(x->screenshot("", test_output_folder() / "tray-menu.png"));
    EXPECT_EQ(x->tool({"xdotool", "key", "Escape"}).exit_code, 0);
    EXPECT_TRUE(menu_closed(menu));

    pick_tray_row_from_bottom(2);
    EXPECT_TRUE(wait_for(60s, [&] { return !fs::exists(autostart); })) << output("tray");

    // The last row quits.
    pick_tray_row_from_bottom(1);
    EXPECT_EQ(ended(run, 30s), 0) << output("tray");

    // A copy elsewhere takes the applications entry over.
    const std::string copy = copy_launcher();
    child_process& second = start(copy, {}, "copy", env_with_bus());
    ASSERT_FALSE(the_window().empty()) << output("copy");
    EXPECT_TRUE(wait_for(60s, [&] {
        return parse_exec(entry_value(read_text(menu_entry), "Exec").value_or("")) == std::vector<std::string>{copy};
    }));
    valid = validate(menu_entry);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    second.signal(SIGTERM);
    EXPECT_EQ(ended(second, 30s), 0) << output("copy");
}

// The real launcher beside the real `mivra`, with a pack of the fixture MoE model (packed by `mivra pack`) in its
// models folder, which `mivra` starts by itself (the only ready model) and serves; and chats of the built-in page in
// the user's chat store.
class RealLauncher : public LauncherWindow {
protected:
    // Writes page chats of these titles and sizes (0: a small one) into the chat store, newest first, and returns
    // the side panel as `shown` reads it once every one is listed.
    std::string seed_chats(const std::vector<std::pair<std::string, size_t>>& chats) {
        const fs::path store = home() / ".local/share/Mivra/chats/simple";
        fs::create_directories(store);
        const double now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count());
        std::string listed = "New chat:0";  // the page's own empty chat, the current one, comes first
        for (size_t i = 0; i < chats.size(); ++i) {
            const std::string text = page_chat_text("chat" + std::to_string(i), chats[i].first,
                                                    now - 60000.0 * double(i + 1), chats[i].second);
            write_text(store / ("chat" + std::to_string(i) + ".json"), text);
            listed += "|" + chats[i].first + ":" + std::to_string(json::parse(text)["messages"].size());
            characters += utf16_length(text) + 1;
        }
        return listed;
    }

    // Starts the launcher and waits until its window shows the chat page of the server; the window's id, or "" after
    // a failure (reported).
    std::string start_on_chat_page() {
        const fs::path models = tmp / "models";
        std::vector<std::string> tool_env = sanitizer_environment();
        tool_env.insert(tool_env.end(), {"PATH=/usr/bin:/bin", "HOME=" + home().string()});
        child_spec make;
        make.env = tool_env;
        make.err = child_stream::pipe();
        make.argv = {std::string(MIVRA_BIN_DIR) + "/mivra-make-model", "--arch", "qwen3moe", "--seed", "1", "--out",
                     (tmp / "tiny.gguf").string()};
        child_run_result made = run_to_end(make);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        make.argv = {std::string(MIVRA_BIN_DIR) + "/mivra", "pack", (tmp / "tiny.gguf").string(),
                     (models / "tiny-alpha").string()};
        made = run_to_end(make);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        write_text(tmp / "catalog.json",
                   json({{"format", "mivra-catalog-1"},
                         {"models", {{{"id", "tiny-alpha"}, {"name", "Tiny Alpha"}, {"repo", "o/tiny-alpha-mivra"}}}}})
                       .dump());

        run = &start(launcher_program, {}, "real",
                     {"MIVRA_MODELS_DIR=" + models.string(), "MIVRA_CATALOG=" + (tmp / "catalog.json").string(),
                      "MIVRA_NO_PATH=1", "MIVRA_NO_BROWSER=1", "HF_ENDPOINT=https://127.0.0.1:9"});
        const std::string window = the_window();
        EXPECT_FALSE(window.empty()) << output("real");
        if (window.empty()) return window;
        EXPECT_TRUE(wait_for(180s, [&] { return page_url() == chat_address; }))
            << output("real") << read_text(engine_log());
        EXPECT_TRUE(health_answers());
        EXPECT_TRUE(wait_for(60s, [&] {
            return page_text("location.href + ' ' + document.readyState") == chat_address + " complete";
        }));
        EXPECT_TRUE(x->wait_corner_colour(window, real_chat_page_colour));  // painted, not only loaded
        return window;
    }

    // Each chat of the side panel, with the number of its messages in the page.
    const std::string shown = "[...document.querySelectorAll('#list .item')].map((e) => "
                              "e.querySelector('.name').textContent + ':' + "
                              "chats.find((c) => c.title === e.querySelector('.name').textContent).messages.length)"
                              ".join('|')";
    size_t characters = 0;  // of the listing of the seeded chats, as one string in the page
    child_process* run = nullptr;
};

// The launcher ends on the chat page of its server, which lists the user's chats as WebKit's fetch hands it the
// listing, in many pieces.
TEST_F(RealLauncher, RealMivraEndsOnTheChatPageOfItsServer) {
    const std::string listed = seed_chats({{"Caf\xc3\xa9, na\xc3\xafve \xf0\x9f\x98\x80", 0},
                                           {"A long chat", 4'000'000},
                                           {"An older chat", 0}});
    const std::string window = start_on_chat_page();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(wait_for(60s, [&] { return page_text(shown) == listed; })) << page_text(shown).value_or("<none>");
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "real-chat-page.png"));

    close_window(window);
    EXPECT_EQ(ended(*run, 30s), 0) << output("real");
    EXPECT_TRUE(port_8080_free(30s));
}

// A store whose listing is longer than the longest string of WebKit's JavaScript engine (2^31 - 1 characters): some
// 2.2 GB of chats of 60 MB, every one listed. Too large for every run (it writes 2.2 GB and the web view holds its
// chats): run it with --gtest_also_run_disabled_tests. It prints how long the list took and the web process's peak
// memory.
TEST_F(RealLauncher, DISABLED_AStoreLongerThanJavaScriptCoresLongestStringIsListed) {
    std::vector<std::pair<std::string, size_t>> chats = {{"Small chat", 0}};
    for (int i = 0; i < 37; ++i) chats.push_back({"Large chat " + std::to_string(i), 60'000'000});
    const std::string listed = seed_chats(chats);
    ASSERT_GT(characters, size_t(2147483647));
    const auto started = std::chrono::steady_clock::now();
    const std::string window = start_on_chat_page();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(wait_for(1800s, [&] { return page_text(shown) == listed; })) << page_text(shown).value_or("<none>");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The web processes of this launcher: those whose parent is the launcher.
    std::string peaks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string status = read_text(entry.path() / "status");
        const size_t parent = status.find("\nPPid:\t");
        if (status.rfind("Name:\tWebKitWebProces", 0) != 0 || parent == std::string::npos ||
            std::atoi(status.c_str() + parent + 7) != run->pid()) {
            continue;
        }
        const size_t at = status.find("VmHWM:");
        peaks += " " + status.substr(at + 6, status.find('\n', at) - at - 6);
    }
    std::cout << "listing of " << characters << " characters: listed " << seconds
              << " s after the launcher started; peak memory of web processes:" << peaks << "\n";
    // Taken once the web view has drawn a frame since (its process may be busy collecting garbage for a while).
    page_text("requestAnimationFrame(() => requestAnimationFrame(() => { window.drawn = true; })), ''");
    EXPECT_TRUE(wait_for(300s, [&] { return page_text("String(window.drawn === true)") == "true"; }));
    EXPECT_TRUE(x->screenshot(window, test_output_folder() / "real-chat-page-large-store.png"));

    close_window(window);
    EXPECT_EQ(ended(*run, 30s), 0) << output("real");
}

}  // namespace
