/*
 * Runs a private X display for a test: Xvfb is spawned with -displayfd 1 and its piped stdout is
 * read until it writes the display number it chose, then openbox is started on that display and
 * polled with wmctrl until it answers. Every X tool then runs through tool() with a fixed PATH,
 * DISPLAY and HOME. The screenshot and waiting helpers poll ImageMagick's import and convert. The
 * destructor ends openbox before Xvfb.
 */
#include "x_session.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fixtures/wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace desktop_test {

namespace {

// The whole PATH entry that every spawned tool gets, so tools are found only under /usr/bin and
// /bin.
const char* const tool_path = "PATH=/usr/bin:/bin";

// Ends a server politely (so Xvfb removes its lock and socket files), then by force.
void end_server(std::unique_ptr<child_process>& server) {
    if (!server) return;
    server->signal(SIGTERM);
    // Xvfb gets 5 s to exit on SIGTERM before its process group is killed.
    if (!server->wait_exit(5000ms)) server->kill_group(SIGKILL);
    server->reap();
    server.reset();
}

}  // namespace

x_session::x_session(const fs::path& home) : home_(home) {
    fs::create_directories(home);
    child_spec xvfb;
    xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    xvfb.env = {tool_path};
    xvfb.search_path = true;
    xvfb.out = child_stream::pipe();
    xvfb.parent_death_signal = SIGTERM;
    xvfb_ = std::make_unique<child_process>(spawn_child(xvfb));
    file_descriptor out = xvfb_->take_stdout();
    // Nothing signals this event here, so each read returns on data, end of stream, an error or
    // its 1 s timeout, and the loop can check the 60 s deadline.
    wake_event never;
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The number may arrive in pieces, so bytes are gathered until a newline; "99\n" gives the
    // display ":99".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[32];
        const read_result r = read_or_wake(out.get(), never, buffer, sizeof buffer, 1000ms);
        if (r.status == read_status::data) number.append(buffer, r.bytes);
        if (r.status == read_status::end || r.status == read_status::error) break;
    }
    // The destructor does not run when a constructor throws, so servers already started are ended
    // here.
    if (number.find('\n') == std::string::npos) {
        end_server(xvfb_);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number.substr(0, number.find('\n'));

    child_spec wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm.env = {tool_path, "DISPLAY=" + display_, "HOME=" + home.string()};
    wm.search_path = true;
    wm.parent_death_signal = SIGTERM;
    window_manager_ = std::make_unique<child_process>(spawn_child(wm));
    if (!wait_for(60s, [&] { return tool({"wmctrl", "-m"}).exit_code == 0; })) {
        end_server(window_manager_);
        end_server(xvfb_);
        throw std::runtime_error("openbox did not start on " + display_);
    }
}

x_session::~x_session() {
    // The window manager, a client of the display, is ended before the Xvfb server it is connected
    // to.
    end_server(window_manager_);
    end_server(xvfb_);
}

child_run_result x_session::tool(const std::vector<std::string>& argv) const {
    child_spec spec;
    spec.argv = argv;
    spec.env = {tool_path, "DISPLAY=" + display_, "HOME=" + home_.string()};
    spec.search_path = true;
    spec.out = child_stream::pipe();
    spec.err = child_stream::pipe();
    child_run_options options;
    options.time_limit = 30s;
    return run_to_end(spec, options);
}

std::vector<std::string> x_session::visible_windows(const std::string& window_class) const {
    std::istringstream lines(tool({"xdotool", "search", "--onlyvisible", "--class", window_class}).out);
    std::vector<std::string> windows;
    for (std::string line; std::getline(lines, line);) {
        // Each non-empty output line is one window id; blank lines are skipped.
        if (!line.empty()) windows.push_back(line);
    }
    return windows;
}

std::string x_session::window_info(const std::string& window, const std::string& label) const {
    std::istringstream lines(tool({"xwininfo", "-id", window}).out);
    const std::string key = label + ":";
    for (std::string line; std::getline(lines, line);) {
        // The label is searched anywhere in the line because xwininfo indents it; leading spaces
        // of the value are trimmed, so "  Width: 800" gives "800", and a missing label gives an
        // empty string.
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + key.size());
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return {};
}

bool x_session::screenshot(const std::string& window, const fs::path& file, bool frame) const {
    // -screen reads the window's area from the root window: what is on screen there, the web view's drawing included.
    if (window.empty()) return tool({"import", "-window", "root", file.string()}).exit_code == 0;
    if (frame) {
        // The frame's area of the screen: the window's place widened by the frame extents the window manager set.
        int left = 0, right = 0, top = 0, bottom = 0;
        const std::string extents = tool({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).out;
        const size_t at = extents.find('=');
        // The property lists left, right, top, bottom; when it is missing all four stay 0 and the
        // crop is just the window. A window at 100,50 of 800x600 with extents 1,1,20,1 gives the
        // area 802x622+99+30.
        if (at != std::string::npos) std::sscanf(extents.c_str() + at + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
        const int x = std::atoi(window_info(window, "Absolute upper-left X").c_str()) - left;
        const int y = std::atoi(window_info(window, "Absolute upper-left Y").c_str()) - top;
        const int width = std::atoi(window_info(window, "Width").c_str()) + left + right;
        const int height = std::atoi(window_info(window, "Height").c_str()) + top + bottom;
        const std::string area = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                 std::to_string(y);
        // +repage drops the crop's page offset, so the saved picture starts at 0,0.
        return tool({"import", "-window", "root", "-crop", area, "+repage", file.string()}).exit_code == 0;
    }
    return tool({"import", "-screen", "-window", window, file.string()}).exit_code == 0;
}

bool x_session::wait_painted(const std::string& window, std::chrono::milliseconds limit) const {
    // The window id is in the probe's name, so probes of different windows do not share a file.
    const fs::path probe = home_ / ("paint-probe-" + window + ".png");
    const bool painted = wait_for(limit, [&] {
        if (!screenshot(window, probe)) return false;
        const std::string colours = tool({"convert", probe.string(), "-format", "%k", "info:"}).out;
        // %k prints the number of distinct colours; atoi of empty output is 0, which counts as not
        // painted.
        return std::atoi(colours.c_str()) > 16;
    });
    std::error_code error;
    // The error_code overload keeps a probe that was never written from throwing.
    fs::remove(probe, error);
    return painted;
}

bool x_session::wait_corner_colour(const std::string& window, const std::string& colour,
                                   std::chrono::milliseconds limit) const {
    const fs::path probe = home_ / ("colour-probe-" + window + ".png");
    const bool shown = wait_for(limit, [&] {
        return screenshot(window, probe) &&
               tool({"convert", probe.string(), "-format", "%[hex:p{4,4}]", "info:"}).out.starts_with(colour);
    });
    std::error_code error;
    fs::remove(probe, error);
    return shown;
}

bool x_session::sync_window_manager() const {
    const auto desktops = [&] {
        const std::string line = tool({"xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"}).out;
        const size_t at = line.find('=');
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 1);
    };
    const int before = desktops();
    // A missing property reads as -1 and is reported as failure.
    if (before < 1) return false;
    // The count goes up by one and back, each change awaited: with 4 desktops, 5 is set and
    // awaited, then 4.
    for (const int count : {before + 1, before}) {
        if (tool({"wmctrl", "-n", std::to_string(count)}).exit_code != 0) return false;
        if (!wait_for(60s, [&] { return desktops() == count; })) return false;
    }
    return true;
}

fs::path test_output_folder() {
    // The folder path is fixed when the tests are built.
    const fs::path folder = MIVRA_DESKTOP_TEST_OUTPUT;
    fs::create_directories(folder);
    return folder;
}

}  // namespace desktop_test
