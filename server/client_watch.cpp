#include "server/client_watch.h"

#include <cstdio>

#include "platform/socket_io.h"

client_gone_fn watch_client(int sock) {
    if (sock < 0) return {};
    probe_connection(sock, client_probe_idle_s, client_probe_interval_s, client_probe_count);
    return [sock] { return socket_failed(sock); };
}

bool dropped_before_it_ran(const generation_stats& stats) { return stats.prompt_tokens == 0; }

void log_dropped_request(const std::string& id) {
    std::fprintf(stderr, "request %s: dropped before it ran, the client has gone\n", id.c_str());
}
