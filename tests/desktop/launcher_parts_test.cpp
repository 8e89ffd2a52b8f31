// The launcher's parts that need no process and no display: the reader's line rules, the window's first place, the
// per-user lock with its socket, where the web view may go, its zoom keys, and the desktop entries' texts.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <glib.h>

#include <string>
#include <vector>

#include "desktop/desktop_entry.h"
#include "desktop/engine_output.h"
#include "desktop/launcher_window.h"
#include "desktop/navigation_policy.h"
#include "desktop/shell_entries.h"
#include "desktop/view_zoom.h"
#include "fixtures/temp_folder.h"
#include "platform/instance_lock.h"

namespace {

struct line_case {
    const char* name;
    std::vector<std::string> blocks;     // the output, in the blocks it arrives in
    std::vector<std::string> expected;   // the lines relayed
};

TEST(EngineOutput, LineRules) {
    const std::vector<line_case> cases = {
        {"lf", {"{\"a\":1}\n"}, {"{\"a\":1}"}},
        {"crlf loses one cr", {"{\"a\":1}\r\n", "{\"b\":2}\r\r\n"}, {"{\"a\":1}", "{\"b\":2}\r"}},
        {"split across reads", {"{\"ty", "pe\":\"x\"", "}\n"}, {"{\"type\":\"x\"}"}},
        {"cr and lf in separate reads", {"{}\r", "\n"}, {"{}"}},
        {"several in one read", {"{}\n{\"a\":1}\n{\"b\":2}\n"}, {"{}", "{\"a\":1}", "{\"b\":2}"}},
        {"not starting with a brace", {"text\n", " {}\n", "[1]\n", "\t{}\n"}, {}},
        {"empty lines", {"\n", "\r\n", "\n\n"}, {}},
        {"a lone cr is no line end", {"{}\r{}\n"}, {"{}\r{}"}},
        {"unfinished last line held back", {"{}\n{\"partial\":"}, {"{}"}},
        {"braces only need to open the line", {"{not json\n"}, {"{not json"}},
    };
    for (const line_case& c : cases) {
        engine_line_buffer buffer;
        std::vector<std::string> lines;
        for (const std::string& block : c.blocks) {
            for (std::string& line : buffer.feed(block.data(), block.size())) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.expected) << c.name;
    }
    engine_line_buffer buffer;
    buffer.feed("{}\n{\"partial\":", 14);
    EXPECT_EQ(buffer.partial(), "{\"partial\":");
}

TEST(EngineOutput, LongLinesAndManyBlocks) {
    engine_line_buffer buffer;
    const std::string line = "{\"text\":\"" + std::string(100000, 'x') + "\"}";
    const std::string stream = line + "\n" + line + "\r\n";
    std::vector<std::string> lines;
    for (size_t at = 0; at < stream.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, stream.size() - at);
        for (std::string& l : buffer.feed(stream.data() + at, n)) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
    EXPECT_TRUE(buffer.partial().empty());
}

TEST(LauncherWindow, FirstPlace) {
    struct place_case {
        window_rect area;
        window_rect expected;
    };
    const std::vector<place_case> cases = {
        {{0, 0, 1920, 1080}, {320, 130, 1280, 820}},
        {{0, 0, 1366, 728}, {43, 20, 1280, 688}},     // a laptop with a panel
        {{0, 0, 1706, 933}, {213, 56, 1280, 820}},    // 2560 x 1400 at 150 %, in logical pixels
        {{0, 32, 1920, 1048}, {320, 146, 1280, 820}}, // a top panel
        {{1920, 0, 1280, 1024}, {1940, 102, 1240, 820}},  // a second monitor
        {{0, 0, 800, 600}, {20, 20, 760, 560}},
        {{0, 0, 1321, 861}, {20, 20, 1280, 820}},
        {{0, 0, 1323, 863}, {21, 21, 1280, 820}},     // halves truncated
    };
    for (const place_case& c : cases) {
        const window_rect r = initial_window_rect(c.area);
        EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}),
                  (std::vector<int>{c.expected.x, c.expected.y, c.expected.width, c.expected.height}))
            << c.area.width << "x" << c.area.height;
    }
}

TEST(InstanceLock, OneHolderAtATimeAndMessagesOnTheSocket) {
    temp_folder tmp;
    const std::string lock_path = (tmp / "app.lock").string();
    instance_lock_result first = acquire_instance_lock(lock_path);
    ASSERT_EQ(first.outcome, lock_outcome::acquired);
    // flock belongs to the open file: a second open, even in this process, is refused while the first is held.
    EXPECT_EQ(acquire_instance_lock(lock_path).outcome, lock_outcome::held_elsewhere);
    EXPECT_EQ(acquire_instance_lock((tmp / "missing" / "app.lock").string()).outcome, lock_outcome::failed);

    const std::string socket_path = (tmp / "app.sock").string();
    EXPECT_FALSE(send_local_message(socket_path, "activate\n"));  // nobody listens yet
    write_text(socket_path, "left by an earlier run");
    file_descriptor listening = listen_local_socket(socket_path);
    ASSERT_TRUE(listening.valid());
    EXPECT_EQ(receive_local_message(listening.get(), 64, 100), "");  // nothing waiting
    ASSERT_TRUE(send_local_message(socket_path, "activate\n"));
    EXPECT_EQ(receive_local_message(listening.get(), 64, 1000), "activate\n");
    ASSERT_TRUE(send_local_message(socket_path, std::string(500, 'a')));
    EXPECT_EQ(receive_local_message(listening.get(), 64, 1000).size(), 64u);
    EXPECT_FALSE(listen_local_socket((tmp / std::string(120, 'x')).string()).valid());  // too long for an address

    first.lock.close();
    EXPECT_EQ(acquire_instance_lock(lock_path).outcome, lock_outcome::acquired);
}

TEST(ViewZoom, KeysAndSteps) {
    struct key_case {
        unsigned keyval;
        bool control;
        zoom_step step;
    };
    const key_case keys[] = {
        {GDK_KEY_plus, true, zoom_step::in},      {GDK_KEY_equal, true, zoom_step::in},
        {GDK_KEY_KP_Add, true, zoom_step::in},    {GDK_KEY_minus, true, zoom_step::out},
        {GDK_KEY_KP_Subtract, true, zoom_step::out}, {GDK_KEY_0, true, zoom_step::reset},
        {GDK_KEY_KP_0, true, zoom_step::reset},   {GDK_KEY_plus, false, zoom_step::none},
        {GDK_KEY_0, false, zoom_step::none},      {GDK_KEY_a, true, zoom_step::none},
    };
    for (const key_case& k : keys) EXPECT_EQ(zoom_step_of(k.keyval, k.control), k.step) << k.keyval;

    struct step_case {
        double from;
        zoom_step step;
        double to;
    };
    const step_case steps[] = {
        {1.0, zoom_step::in, 1.1},   {1.0, zoom_step::out, 0.9},  {3.0, zoom_step::in, 3.0},
        {0.5, zoom_step::out, 0.5},  {1.3, zoom_step::in, 1.5},   {1.3, zoom_step::out, 1.25},
        {1.1004, zoom_step::in, 1.25}, {2.5, zoom_step::reset, 1.0}, {1.75, zoom_step::none, 1.75},
    };
    for (const step_case& c : steps) EXPECT_DOUBLE_EQ(zoom_after(c.from, c.step), c.to) << c.from;
}

TEST(NavigationPolicy, OnlyTheLocalServerStaysAndOnlyWebAddressesLeave) {
    struct address_case {
        const char* uri;
        bool stays;
        bool leaves;
    };
    const std::vector<address_case> cases = {
        {"about:blank", true, false},
        {"http://127.0.0.1:8080/", true, true},
        {"http://127.0.0.1:8080", true, true},
        {"http://127.0.0.1:8080/simple?x=1#top", true, true},
        {"HTTP://127.0.0.1:8080/agent/", true, true},
        {"http://127.0.0.1:8080.evil.example/", false, false},  // not a port: no address at all
        {"http://127.0.0.1:8080@evil.example/", false, true},
        {"http://user@127.0.0.1:8080/", false, true},
        {"http://127.0.0.1:80800/", false, false},
        {"http://127.0.0.1:8081/", false, true},
        {"http://127.0.0.1/", false, true},
        {"https://127.0.0.1:8080/", false, true},
        {"http://localhost:8080/", false, true},
        {"http://127.0.0.10:8080/", false, true},
        {"https://example.com/page", false, true},
        {"http://example.invalid/", false, true},
        {"data:text/html,<script>alert(1)</script>", false, false},
        {"file:///bin/sh", false, false},
        {"javascript:alert(1)", false, false},
        {"ssh://example.com/", false, false},
        {"mailto:someone@example.com", false, false},
        {"blob:http://127.0.0.1:8080/1234", false, false},
        {"http:///nohost", false, false},
        {"", false, false},
        {"not an address", false, false},
    };
    for (const address_case& c : cases) {
        EXPECT_EQ(stays_in_view(c.uri), c.stays) << c.uri;
        EXPECT_EQ(opens_in_browser(c.uri), c.leaves) << c.uri;
    }
}

// What GLib makes of an entry's Exec, the way its desktop-entry launcher reads it: the key file's string (escapes
// undone), "%%" as "%" (other field codes left out: nothing to open), then GLib's shell-style split.
std::vector<std::string> glib_command(const std::string& entry_text) {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    std::vector<std::string> argv;
    if (!exec) return argv;
    std::string expanded;
    for (const char* c = exec; *c; ++c) {
        if (*c != '%') {
            expanded += *c;
        } else if (c[1] == '%') {
            expanded += '%';
            ++c;
        } else if (c[1]) {
            ++c;
        }
    }
    g_free(exec);
    gchar** words = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &words, nullptr)) {
        for (gchar** w = words; *w; ++w) argv.push_back(*w);
        g_strfreev(words);
    }
    return argv;
}

TEST(DesktopEntries, ExecRunsTheProgramWhateverItsPathHolds) {
    const std::vector<std::string> paths = {
        "/opt/mivra/mivra-desktop",
        "/home/ann/My Apps/mivra-desktop",
        "/home/ann/$HOME and `ls`/mivra-desktop",
        "/home/ann/\"quoted\" 'single'/mivra-desktop",
        "/home/ann/back\\slash/100% sure/mivra-desktop",
        "/home/ann/%f %u %%/mivra-desktop",
        "/home/ann/caf\xC3\xA9 ~ & | ; < > * ? # ( )/mivra-desktop",
        " leading blank/mivra-desktop",
    };
    for (const std::string& path : paths) {
        const std::string text = autostart_entry_text(path, "/icons/mivra.png");
        const std::optional<std::string> exec = entry_value(text, "Exec");
        ASSERT_TRUE(exec) << path;
        EXPECT_EQ(parse_exec(*exec), (std::vector<std::string>{path, "--tray"})) << path << "\n" << *exec;
        EXPECT_EQ(glib_command(text), (std::vector<std::string>{path, "--tray"})) << path << "\n" << *exec;
        const std::string menu = menu_entry_text(path, "/icons/mivra.png");
        EXPECT_EQ(parse_exec(*entry_value(menu, "Exec")), std::vector<std::string>{path}) << path;
        EXPECT_EQ(glib_command(menu), std::vector<std::string>{path}) << path;
    }
    EXPECT_EQ(exec_argument("/a b/$x%"), "\"/a b/\\$x%%\"");
    EXPECT_EQ(entry_string("\\ a\nb"), "\\\\ a\\nb");
    EXPECT_EQ(entry_string(" a"), "\\sa");

    const std::string menu = menu_entry_text("/opt/m/mivra-desktop", "/icons/mivra.png");
    EXPECT_EQ(entry_value(menu, "Comment"), "Mivra: AI models on your own PC");
    EXPECT_EQ(entry_value(menu, "StartupWMClass"), "mivra-desktop");
    EXPECT_EQ(entry_value(menu, "Icon"), "/icons/mivra.png");
    EXPECT_EQ(entry_value(menu, "Path"), "/opt/m");
    EXPECT_EQ(entry_value("no key file", "Exec"), std::nullopt);
}

TEST(DesktopEntries, ExecLinesThatADesktopWouldRefuse) {
    struct exec_case {
        const char* value;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<exec_case> cases = {
        {"prog --tray", std::vector<std::string>{"prog", "--tray"}},
        {"  prog   a  ", std::vector<std::string>{"prog", "a"}},
        {"\"/a b/prog\" %U", std::vector<std::string>{"/a b/prog"}},
        {"prog 100%%", std::vector<std::string>{"prog", "100%"}},
        {"\"unfinished", std::nullopt},
        {"\"ends in escape\\\\", std::nullopt},
        {"pro\"g\"", std::nullopt},
        {"\"a\"b", std::nullopt},
        {"prog %", std::nullopt},
        {"", std::vector<std::string>{}},
    };
    for (const exec_case& c : cases) EXPECT_EQ(parse_exec(c.value), c.expected) << c.value;
}

}  // namespace
