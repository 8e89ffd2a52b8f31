// The writer thread of a connector: writes the queued lines to the child's standard input in order, and is the only
// thread that ever waits for a child that does not read.
#include "connectors/connector.h"
#include "platform/files.h"
#include "platform/signals.h"

void connector_writer_thread(connector& conn, file_descriptor in) {
    // A child that stops reading ends the writing (EPIPE): SIGPIPE stays pending on this thread only.
    block_sigpipe_on_this_thread();
    make_nonblocking(in.get());
    for (;;) {
        outgoing_line next;
        {
            std::unique_lock<std::mutex> hold(conn.lock);
            conn.outgoing_ready.wait(hold, [&] { return conn.closing || !conn.outgoing.empty(); });
            if (conn.closing) return;
            next = std::move(conn.outgoing.front());
            conn.outgoing.pop_front();
            if (next.answer) --conn.queued_answers;
        }
        const bool written = write_or_wake(in.get(), conn.writer_wake, next.bytes.data(), next.bytes.size());
        std::lock_guard<std::mutex> hold(conn.lock);
        if (written) {
            conn.unsent.erase(next.id);
        } else {
            conn.input_closed = true;
            conn.outgoing.clear();
            conn.queued_answers = 0;
        }
        conn.replies_ready.notify_all();
        if (!written) return;
    }
}
