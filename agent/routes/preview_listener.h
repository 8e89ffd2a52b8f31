// The preview listener: a second listening socket on 127.0.0.1, on a port the system chooses, that serves only the
// project's files, below "/preview/" + a key made new at every start.
//
// Why a second origin: a previewed website must load its stylesheets, scripts, images, fonts and other pages as a
// browser loads any site's own files. On the main port it would share the origin of "/" and /simple, which carry
// the page token, so it could only run sandboxed with an opaque origin, and then every request it makes looks like
// a foreign site's. On its own origin it runs as written, and the main port's guard refuses its Host and Origin
// (another port), so it can neither read the pages that carry the token nor call the agent or API routes.
//
// Why the key: the listener answers any program on this machine, and a foreign website that the user opens can
// reach 127.0.0.1 too (a script tag or an image needs no permission to be loaded, only to be read). Without the
// key, which only the token-holding page and the previewed site itself ever see, such a page finds nothing there.
//
// Threads and locking: the listener's own accept thread and its connection threads; handlers read agent_state's
// start-up fields without a lock and take agent_mutex while a file is found and read.
#pragma once

#include <memory>
#include <thread>

#include "server/http_server.h"

class preview_listener {
public:
    // Binds 127.0.0.1 on a port the system chooses, makes a new preview key, records both in agent_state
    // (preview_port, preview_key) and starts accepting on a thread of its own. Throws "cannot listen for previews
    // on 127.0.0.1" when no port can be bound. Main thread, after setup_agent_routes and before the main server
    // listens.
    preview_listener();
    // Stops accepting and waits for the accept thread.
    ~preview_listener();
    preview_listener(const preview_listener&) = delete;
    preview_listener& operator=(const preview_listener&) = delete;

private:
    bounded_http_server server_;
    std::thread thread_;
};

// A preview listener when the server is served locally (the only case in which a page can ask for a preview
// address), else none. Main thread, after setup_agent_routes and before the main server listens.
std::unique_ptr<preview_listener> start_preview_listener();
