/*
 * Runs the start command, which picks a model pack, makes sure it is present and current, and
 * serves it. A console run prints a banner and checks for a copy already on the port. It then adds
 * the program to the user path, loads the catalog, finds packs and builds the menu rows. The row
 * comes either from the launcher, over JSON lines on stdout and commands on stdin, or from the
 * console menu. Every message goes through emit_message, so the global gui_mode flag decides
 * whether the user sees console text or launcher events.
 */
#include "distribution/cmd_start.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "httplib.h"

#include "common/process_state.h"
#include "common/program_paths.h"
#include "common/program_version.h"
#include "distribution/catalog.h"
#include "distribution/cmd_pull.h"
#include "distribution/download_file.h"
#include "distribution/launcher_events.h"
#include "distribution/pack_finder.h"
#include "distribution/pull_state.h"
#include "distribution/start_menu.h"
#include "distribution/update_notice.h"
#include "distribution/user_path.h"
#include "platform/shell_open.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The port probed for a running copy and polled before opening the browser; the error text in
// cmd_start also names 8080 literally, so a change must be made there too.
constexpr int start_port = 8080;
// Passed to serve as the "-c" argument, which is why it is kept as text.
constexpr const char* start_context = "12288";

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Rounds to one decimal for the download size shown in GB, e.g. 9.46 becomes "9.5".
std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// A refused connection gives an empty result and counts as not answering, as does any status other
// than 200.
bool health_answers(httplib::Client& client) {
    const httplib::Result res = client.Get("/health");
    return res && res->status == 200;
}

// The short time-outs (1 s to connect, 2 s to read) keep a probe of an unused port from holding up
// the start.
std::unique_ptr<httplib::Client> local_client(int port) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(1, 0);
    client->set_read_timeout(2, 0);
    return client;
}

std::string local_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Console only: another copy already serves on the port. Prints where it is and opens it.
bool report_running_copy() {
    // Only start_port is probed, so a copy serving on another port goes unnoticed.
    if (!health_answers(*local_client(start_port))) return false;
    print_text("  Mivra is already running: " + local_url(start_port) + "\n");
    if (!env_set("MIVRA_NO_BROWSER")) {
        print_text("  Opening it in your browser.\n");
        open_url(local_url(start_port));
    }
    print_text("\n  To stop it: close its window, use the Mivra icon in the system tray, or run:\n"
               "      pkill -x mivra\n\n");
    return true;
}

// The row to start: the launcher's choice or the console's. nullopt: the user ended the program.
std::optional<size_t> choose_row(menu_rows& rows, const menu_default& d, bool menu_flag,
                                 const std::vector<catalog_entry>& catalog, const fs::path& models_dir,
                                 model_links& links) {
    // In launcher mode the rows go out as one event. Unless --menu was given, a default that is
    // the single ready row or the last-used ready row starts at once without asking.
    if (gui_mode) {
        std::vector<std::string> too_new;
        for (const catalog_entry& e : rows.too_new) too_new.push_back(e.name);
        emit_json_line(gui_models_event(rows.items, d.choice, too_new));
        if (!menu_flag && (d.single_ready || d.last_ready)) {
            emit_json_line(gui_auto_event(rows.items[d.choice].id));
            return d.choice;
        }
        return run_command_loop(rows.items, d.choice, catalog, models_dir, links, std::cin,
                                [](const json& event) { emit_json_line(event); });
    }
    // The console skips its menu when exactly one pack is ready and takes the first row.
    if (d.single_ready) return 0;
    print_text(console_menu_text(rows.items, rows.too_new));
    return console_choose(d.choice, rows.items.size(), std::cin);
}

// Brings the chosen pack up to date (or downloads it). False when a pack that is not ready could not be fetched.
bool prepare_pack(const menu_item& row, const fs::path& folder) {
    const std::string name = row.name;
    const std::string where = folder.string();
    std::error_code ec;
    // A ready pack whose folder holds no pull state file is served as it is, with no update check.
    if (row.ready && !fs::exists(folder / pull_state_name, ec)) {
        emit_message("\n  Using " + name + " from " + where + ".\n", gui_note_event("Using " + name + " from " + where + "."));
        return true;
    }
    if (row.repo.empty()) return true;  // a pack the catalog does not know: nothing to check it against

    if (row.ready) {
        emit_message("\n  Checking " + name + " for updates...\n",
                     gui_status_event(row.id, "Checking " + name + " for updates", false));
    } else {
        emit_message("\n  Downloading " + name + " (" + one_decimal(row.download_gb) +
                         " GB). This can take a while.\n  If it stops, start Mivra again: it continues where it left off.\n\n",
                     gui_status_event(row.id, "Downloading " + name, true));
    }
    // Makes the pull's progress reports come out as launcher events rather than console lines.
    set_gui_progress(gui_mode);
    // No low-bit file, a manifest is required, and from_start makes the pull print "download
    // complete" instead of its serve hint.
    if (pull_pack(row.repo, where, false, false, true) == 0) return true;
    // Only a pack that was not ready makes the start fail. A ready pack whose update failed is
    // served as it was, since a failed pull leaves the old files in place.
    if (!row.ready) {
        emit_message("\n  The download did not finish. Check your internet connection and free disk space,\n"
                     "  then start Mivra again.\n",
                     gui_error_event("The download did not finish: " + last_pull_error +
                                     ". Check your internet connection and free disk space, then try again; it "
                                     "continues where it stopped."));
        return false;
    }
    const std::string offline = "Could not check for updates (offline?). Starting the copy you have.";
    emit_message("  " + offline + "\n", gui_note_event(offline));
    return true;
}

int serve_pack(const fs::path& folder, const serve_command_fn& serve) {
    // This gives the command line "mivra serve <folder> -c 12288". argv points into these strings,
    // so args must outlive the serve call.
    std::vector<std::string> args = {"mivra", "serve", folder.string(), "-c", start_context};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The terminating null follows the C convention for argv, and argc leaves it out.
    argv.push_back(nullptr);
    return serve(static_cast<int>(args.size()), argv.data());
}

}  // namespace

fs::path start_models_dir() {
    const char* dir = std::getenv("MIVRA_MODELS_DIR");
    // An empty MIVRA_MODELS_DIR counts as unset.
    if (dir && dir[0]) return fs::path(dir);
    return program_folder() / "models";
}

void emit_message(const std::string& console_text, const json& event) {
    if (gui_mode) {
        emit_json_line(event);
    } else {
        print_text(console_text);
    }
}

void open_browser_when_ready(int port) {
    const std::unique_ptr<httplib::Client> client = local_client(port);
    // Polls /health about once a second for up to 900 rounds (at least 15 minutes) and opens the
    // page on the first 200. If the server never answers, it gives up without a message.
    for (int round = 0; round < 900; ++round) {
        if (health_answers(*client)) {
            open_url(local_url(port));
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int cmd_start(int argc, char** argv, const serve_command_fn& serve) {
    bool menu_flag = false;
    // Only --gui and --menu are recognised; every other argument is ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--gui") gui_mode = true;
        if (arg == "--menu") menu_flag = true;
    }
    const fs::path models_dir = start_models_dir();
    std::error_code ec;
    // A failure here is ignored; reading links or downloading into the folder later reports it.
    fs::create_directories(models_dir, ec);

    if (!gui_mode) {
        print_text(std::string("\n  Mivra ") + program_version + " - AI models on your own PC\n"
                   "  ------------------------------------\n\n");
        if (report_running_copy()) return 0;
        // The console tells the user about the path only when set_user_path returns true; the
        // launcher branch makes the same call silently.
        if (!env_set("MIVRA_NO_PATH") && set_user_path(true, false)) {
            print_text("  From now on you can start Mivra from any folder: open a new terminal and type  mivra start\n"
                       "  (undo with: mivra path off)\n\n");
        }
        print_text("  Checking the list of models...\n");
    } else if (!env_set("MIVRA_NO_PATH")) {
        set_user_path(true, false);
    }

    const std::vector<catalog_entry> catalog = load_catalog();
    print_update_note();
    model_links links = read_links(models_dir);
    locate_packs_on_pc(catalog, models_dir, links);

    menu_rows rows = build_menu_rows(catalog, models_dir, links);
    if (rows.items.empty()) {
        emit_message("\n  No models are available for this version of Mivra.\n",
                     gui_error_event("No models are available for this version of Mivra."));
        return 1;
    }
    // The last model started is read here so it can be offered as the default row.
    const menu_default defaults = pick_default(rows.items, read_last_model(models_dir));
    const std::optional<size_t> chosen = choose_row(rows, defaults, menu_flag, catalog, models_dir, links);
    // The user ended the program from the menu, which is not an error.
    if (!chosen) return 0;

    const menu_item& row = rows.items[*chosen];
    // Rows without a known folder live under the models folder, named by their id.
    const fs::path folder = row.folder.empty() ? models_dir / row.id : row.folder;
    if (!prepare_pack(row, folder)) return 1;

    // The model is remembered only after prepare_pack succeeded, so a failed download never
    // becomes the next default.
    write_last_model(models_dir, row.id);
    emit_message("\n  Starting " + row.name +
                     ". Your browser opens the chat page when it is ready (about a minute).\n"
                     "  Keep this window open while you chat. Close it to stop Mivra.\n\n",
                 gui_starting_event(row.id, row.name));

    // The launcher shows the page itself.
    if (!gui_mode && !env_set("MIVRA_NO_BROWSER")) std::thread(open_browser_when_ready, start_port).detach();

    // The browser thread is detached and keeps polling while serve runs in this thread.
    const int result = serve_pack(folder, serve);
    // A failing serve most often means the port is taken, which is why the message points to a
    // copy already running.
    if (result != 0) {
        emit_message("\n  Mivra could not start. If it is already running in another window, use that one:\n"
                     "  http://127.0.0.1:8080\n",
                     gui_error_event("Mivra could not start the model. If Mivra is already running, close it from "
                                     "its tray icon or with System Monitor, then try again."));
    }
    return result;
}
