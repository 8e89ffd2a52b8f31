// The preview listener: a second listening socket on 127.0.0.1 that serves only the previewed folders' files, each
// below "/preview/" + the key of its folder (agent/tools/preview_sites.h). The port and the keys are kept in the
// app data folder (previews.json), so that preview addresses handed out before a restart still work after it.
//
// Why a second origin: a previewed website must load its stylesheets, scripts, images, fonts and other pages as a
// browser loads any site's own files. On the main port it would share the origin of "/" and /simple, which carry
// the page token, so it could only run sandboxed with an opaque origin, and then every request it makes looks like
// a foreign site's. On its own origin it runs as written, and the main port's guard refuses its Host and Origin
// (another port), so it can neither read the pages that carry the token nor call the agent or API routes.
//
// Why the keys: the listener answers any program on this machine, and a foreign website that the user opens can
// reach 127.0.0.1 too (a script tag or an image needs no permission to be loaded, only to be read). Without a key,
// which only the token-holding page and the previewed site itself ever see, such a page finds nothing there. A key
// opens one site (a top-level folder of a project, or a project that is itself a website) and what lies below it,
// so a previewed page cannot read the project's other folders either.
//
// Why the same port: a site's origin is its port; a new port at every start would cut every preview address in the
// chats and lose the site's own storage (localStorage, IndexedDB). The last port is tried first, and another one,
// chosen by the system, only when something else holds it.
//
// Threads and locking: the listener's own accept thread and its connection threads; handlers read agent_state's
// start-up fields without a lock and the preview sites under their own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "server/http_server.h"

class preview_listener {
public:
    // Loads the preview sites kept in `sites_file`, binds 127.0.0.1 on the port kept there when it is free (with
    // SO_REUSEADDR only: the port is not shared), else on a port the system chooses and keeps that one, records it
    // in agent_state.preview_port and starts accepting on a thread of its own. A port that cannot be kept is said
    // on stderr, and the listener serves all the same. Throws "cannot listen for previews on 127.0.0.1" when no
    // port can be bound. Main thread, after setup_agent_routes and before the main server listens.
    explicit preview_listener(const std::filesystem::path& sites_file);
    // Stops accepting and waits for the accept thread.
    ~preview_listener();
    preview_listener(const preview_listener&) = delete;
    preview_listener& operator=(const preview_listener&) = delete;

private:
    std::unique_ptr<bounded_http_server> server_;
    std::thread thread_;
};

// A preview listener over the app data folder's previews.json when the server is served locally (the only case in
// which a page can ask for a preview address), else none. Main thread, after setup_agent_routes and before the main
// server listens.
std::unique_ptr<preview_listener> start_preview_listener();
