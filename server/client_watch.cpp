/*
 * Builds the client_gone check of one connection and the stderr lines for requests ended by a gone
 * client. watch_client turns on keep-alive probes and returns a function that shares one
 * watched_client among its copies. Each call first looks at the socket; only for a local peer
 * whose end of file has arrived does it ask whether the peer's socket is still held. It asks at
 * most once per interval, and keeps a true answer under the mutex.
 */
#include "server/client_watch.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/socket_io.h"

namespace {

struct watched_client {
    int sock = -1;
    std::optional<tcp_connection_ends> local_peer;
    std::mutex mutex;
    bool gone = false;                                // [mutex]
    std::chrono::steady_clock::time_point next_ask{};  // [mutex] when the peer's socket may be asked after again

    bool has_gone() {
        const socket_condition socket = look_at_socket(sock);
        // A failed socket counts at once, without the lock; this answer is not stored in gone.
        if (socket.failed) return true;
        if (!local_peer || !socket.peer_finished_sending) return false;
        const std::lock_guard<std::mutex> lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        // Once gone, always gone; between asks the last answer is returned, so many calls cost one
        // query per 250 ms.
        if (gone || now < next_ask) return gone;
        next_ask = now + client_peer_ask_interval;
        // Not knowing (neither source could be read) is no proof.
        gone = tcp_peer_socket_held(*local_peer) == false;
        return gone;
    }
};

}  // namespace

client_gone_fn watch_client(int sock, const std::optional<tcp_connection_ends>& local_peer) {
    // Without a socket the function is empty, and callers test it before calling.
    if (sock < 0) return {};
    probe_connection(sock, client_probe_idle_s, client_probe_interval_s, client_probe_count);
    auto watched = std::make_shared<watched_client>();
    watched->sock = sock;
    watched->local_peer = local_peer;
    return [watched] { return watched->has_gone(); };
}

bool dropped_before_it_ran(const generation_stats& stats) { return stats.prompt_tokens == 0; }

void log_dropped_request(const std::string& id) {
    std::fprintf(stderr, "request %s: dropped before it ran, the client has gone\n", id.c_str());
}

void log_stopped_request() {
    std::fprintf(stderr, "request dropped while its prompt was tokenised, the client has gone\n");
}
