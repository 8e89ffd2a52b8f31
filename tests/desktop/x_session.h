// A private X display for one test: Xvfb on a display number it picks itself (-displayfd), a 1920 x 1080 screen,
// openbox as its window manager, and the X tools of the tests run against it. Both servers are ended and reaped when
// the session goes (nothing is left running), and Xvfb gets the chance to remove its lock and socket files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace desktop_test {

class x_session {
public:
    // Starts Xvfb and openbox; `home` is the window manager's home folder. Throws std::runtime_error when either
    // does not come up within 60 s.
    explicit x_session(const std::filesystem::path& home);
    ~x_session();
    x_session(const x_session&) = delete;
    x_session& operator=(const x_session&) = delete;

    const std::string& display() const { return display_; }

    // Runs an X tool (found along /usr/bin:/bin) against this display; its result (at most 30 s).
    child_run_result tool(const std::vector<std::string>& argv) const;

    // The visible top-level windows of an X class (xdotool search --onlyvisible --class).
    std::vector<std::string> visible_windows(const std::string& window_class) const;
    // One value of `xwininfo -id window`, by its label ("Width", "Height", "Map State", "Absolute upper-left X").
    std::string window_info(const std::string& window, const std::string& label) const;
    // Saves the window (or the whole screen when `window` is empty) as a PNG picture; with `frame`, the window
    // manager's frame around it as well.
    bool screenshot(const std::string& window, const std::filesystem::path& file, bool frame = false) const;
    // Waits up to `limit` until the window's area on screen shows more than a few colours (a web view paints its
    // page some time after the page has loaded, later still on a busy machine); true once it does.
    bool wait_painted(const std::string& window, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Waits up to `limit` until the window's area shows `colour` ("RRGGBB") at 4, 4: a page whose background
    // there is that colour has been painted (not only loaded); true once it does.
    bool wait_corner_colour(const std::string& window, const std::string& colour,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Returns once the window manager has handled every request made to the X server before the call (it is asked
    // to change the number of desktops, and the change is awaited, then undone): a window some program asked to be
    // shown before is then shown. False when the window manager did not answer within 60 s.
    bool sync_window_manager() const;

private:
    std::unique_ptr<child_process> xvfb_;
    std::unique_ptr<child_process> window_manager_;
    std::string display_;
    std::filesystem::path home_;
};

// The test output folder for pictures, under the build tree; created.
std::filesystem::path test_output_folder();

}  // namespace desktop_test
