/*
 * Runs a connector's life: building the shell command line and the log, spawning the child,
 * starting the writer and reader threads, doing the handshake, then queueing requests and taking
 * their replies by id. Outgoing lines go into conn.outgoing under conn.lock for the writer thread,
 * and requesters wait on replies_ready for their id to appear in pending_replies. A failed start
 * becomes conn.error, with the tail of the child's log when there is one. The teardown kills the
 * group first, then ends and joins the writer, reaps the child and joins the reader.
 */
#include "connectors/connector.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "common/file_reading.h"
#include "common/program_version.h"
#include "platform/folders.h"

void connector_reader_thread(connector& conn, file_descriptor out);  // connector_reader.cpp
void connector_writer_thread(connector& conn, file_descriptor in);   // connector_writer.cpp

namespace {

// The shell stays the group's leader: it runs the command in the background with the shell's own standard input,
// lets go of its copies of the pipes, and waits. SIGTERM (the parent-death signal) makes it kill the whole group.
constexpr const char* leader_script =
    "trap \"kill -KILL 0\" TERM; exec 3<&0; \"$@\" 0<&3 3<&- & exec 0<&- 1>&- 3<&-; wait $!";

// At most this many bytes from the end of the log are quoted in a start error.
constexpr size_t log_tail_bytes = 600;
constexpr size_t log_read_bytes = 0x100000;

// The child's log (see connector.h), in a folder made with mode 0700; null when there is none or its file cannot
// be opened.
std::unique_ptr<capped_log> open_log(const std::filesystem::path& path) {
    if (path.empty()) return nullptr;
    std::error_code ignored;
    // A folder that cannot be made is not reported here; the log then fails to open and null is
    // returned.
    create_private_folders(path.parent_path(), ignored);
    auto log = std::make_unique<capped_log>(path.string(), max_log_bytes, log_keep_bytes);
    return log->valid() ? std::move(log) : nullptr;
}

std::vector<std::string> child_argv(const nlohmann::json& config) {
    // The script becomes the shell's -c text, "sh" its $0, and the command and args its positional
    // parameters, which "$@" runs without any quoting. at() and get<std::string>() throw when
    // "command" is missing or any value is not a string, which start_connector catches.
    std::vector<std::string> argv = {"/bin/sh", "-c", leader_script, "sh", config.at("command").get<std::string>()};
    auto args = config.find("args");
    if (args != config.end()) {
        for (const auto& arg : *args) argv.push_back(arg.get<std::string>());
    }
    return argv;
}

std::string log_tail(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_file_text(path, log_read_bytes);
    } catch (const std::exception&) {
        // Any read failure just means no tail is quoted.
        return {};
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.size() > log_tail_bytes) text = "..." + text.substr(text.size() - log_tail_bytes);
    return text;
}

// A timeout of zero or less gives a deadline already passed, so the wait only checks its condition
// once. A very long one is clamped to time_point::max() rather than overflowing now + wait.
std::chrono::steady_clock::time_point deadline_after(int32_t seconds) {
    auto now = std::chrono::steady_clock::now();
    if (seconds <= 0) return now;
    auto room = std::chrono::steady_clock::time_point::max() - now;
    auto wait = std::chrono::seconds(seconds);
    return wait >= room ? std::chrono::steady_clock::time_point::max() : now + wait;
}

std::string no_answer(const connector& conn, const std::string& method, int32_t timeout_seconds) {
    return method + ": no answer from connector " + conn.name + " in " + std::to_string(timeout_seconds) + " s";
}

}  // namespace

connector_ptr new_connector(const std::string& name, const std::filesystem::path& log_path) {
    // The deleter makes the last owner's release run the full teardown instead of a plain delete.
    connector_ptr conn(new connector, destroy_connector);
    conn->name = name;
    conn->log_path = log_path;
    return conn;
}

void connector_send(connector& conn, const nlohmann::json& message) {
    // The message is serialized before the lock is taken, so a dump that throws never runs under
    // it.
    std::string line = message.dump() + "\n";
    std::lock_guard<std::mutex> hold(conn.lock);
    if (conn.input_closed) throw std::runtime_error("connector stopped");
    // Id 0 is never used by a request, so no request's cleanup removes this line from the queue.
    conn.outgoing.push_back({0, false, std::move(line)});
    conn.outgoing_ready.notify_all();
}

nlohmann::json connector_request(connector& conn, const std::string& method, const nlohmann::json& params,
                                 int32_t timeout_seconds) {
    const auto deadline = deadline_after(timeout_seconds);
    int32_t id;
    {
        std::lock_guard<std::mutex> hold(conn.lock);
        id = conn.next_id++;
        // Keeps ids positive, away from the 0 that marks notifications and answers.
        if (conn.next_id <= 0) conn.next_id = 1;
    }
    std::string line = nlohmann::json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump();
    {
        std::lock_guard<std::mutex> hold(conn.lock);
        if (conn.input_closed) throw std::runtime_error("connector stopped");
        // Both sets are filled before the line is queued: waiting lets the reply be kept, and
        // unsent makes the wait below watch input_closed instead of stopped.
        conn.waiting.insert(id);
        conn.unsent.insert(id);
        conn.outgoing.push_back({id, false, std::move(line) + "\n"});
        conn.outgoing_ready.notify_all();
    }
    // Whatever way this request ends, its id stops waiting, so a reply that comes later is not kept, and a line
    // the writer has not taken yet is not written at all.
    struct stop_waiting {
        connector& conn;
        int32_t id;
        ~stop_waiting() {
            std::lock_guard<std::mutex> hold(conn.lock);
            conn.waiting.erase(id);
            conn.unsent.erase(id);
            conn.pending_replies.erase(id);
            std::erase_if(conn.outgoing, [&](const outgoing_line& queued) { return queued.id == id; });
        }
    } stop{conn, id};

    nlohmann::json reply;
    {
        std::unique_lock<std::mutex> hold(conn.lock);
        // Until its line is written the request waits for the write; after, for the reply or the end of output.
        bool ready = conn.replies_ready.wait_until(hold, deadline, [&] {
            return conn.pending_replies.count(id) > 0 || (conn.unsent.count(id) ? conn.input_closed : conn.stopped);
        });
        // On a timeout, the destructor of `stop` also takes a line the writer has not yet taken
        // out of the queue.
        if (!ready) throw std::runtime_error(no_answer(conn, method, timeout_seconds));
        auto found = conn.pending_replies.find(id);
        if (found == conn.pending_replies.end()) {
            // No reply while the line is still unsent means the write side failed; otherwise the
            // child's output ended.
            if (conn.unsent.count(id)) throw std::runtime_error("connector stopped");
            throw std::runtime_error("connector " + conn.name + " stopped");
        }
        reply = std::move(found->second);
        conn.pending_replies.erase(found);
    }
    auto error = reply.find("error");
    if (error != reply.end()) {
        // A string message is used as it is and any other message as JSON text; an error with no
        // message, or that is not an object, is dumped whole, so {"code":-1} gives "<name>:
        // {"code":-1}".
        auto message = error->is_object() ? error->find("message") : error->end();
        std::string text;
        if (error->is_object() && message != error->end()) {
            text = message->is_string() ? message->get<std::string>() : message->dump();
        } else {
            text = error->dump();
        }
        throw std::runtime_error(conn.name + ": " + text);
    }
    auto result = reply.find("result");
    return result != reply.end() ? *result : nlohmann::json::object();
}

bool plain_tool_name(const std::string& name) {
    // Bytes from 0x80 up pass, so UTF-8 names are accepted, while "a/b" or a 129-byte name is
    // refused.
    if (name.empty() || name.size() > 128) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

nlohmann::json usable_tools(const nlohmann::json& listed) {
    nlohmann::json tools = nlohmann::json::array();
    auto all = listed.find("tools");
    if (all == listed.end() || !all->is_array()) return tools;
    for (const auto& tool : *all) {
        if (!tool.is_object()) continue;
        auto name = tool.find("name");
        if (name == tool.end() || !name->is_string() || !plain_tool_name(name->get<std::string>())) continue;
        // The tool is copied whole; only a member of the wrong type is removed, so a numeric
        // description is dropped while the tool stays.
        nlohmann::json kept = tool;
        auto description = kept.find("description");
        if (description != kept.end() && !description->is_string()) kept.erase(description);
        auto schema = kept.find("inputSchema");
        if (schema != kept.end() && !schema->is_object()) kept.erase(schema);
        tools.push_back(std::move(kept));
    }
    return tools;
}

bool start_connector(connector& conn, const nlohmann::json& config, const connector_start_limits& limits) {
    try {
        // The settings entry is stored before anything can fail, so it is kept even after a failed
        // start.
        conn.config = config;
        child_spec spec;
        spec.argv = child_argv(config);
        spec.env = connector_environment(config);
        spec.in = child_stream::pipe();
        spec.out = child_stream::pipe();
        conn.log = open_log(conn.log_path);
        // Without a log, the child's standard error goes to the null device.
        spec.err = conn.log ? child_stream::descriptor(conn.log->child_end()) : child_stream::null_device();
        spec.parent_death_signal = SIGTERM;
        try {
            conn.child = process_spawner().spawn(spec);
        } catch (const child_start_error&) {
            // Spawn failure frees the log and reports the command, not the spawner's own text.
            conn.log.reset();
            throw std::runtime_error("cannot start: " + config.at("command").get<std::string>());
        }
        if (conn.log) conn.log->start();
        // Each thread receives its own end of the child's pipes.
        conn.writer = std::thread(connector_writer_thread, std::ref(conn), conn.child.take_stdin());
        conn.reader = std::thread(connector_reader_thread, std::ref(conn), conn.child.take_stdout());

        // The handshake order is fixed: initialize must be answered before the initialized
        // notification goes out and the tools are listed. Any failure or timeout here lands in the
        // catch below with the child still running.
        connector_request(conn, "initialize",
                          {{"protocolVersion", "2025-06-18"},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "mivra"}, {"version", program_version}}}},
                          limits.initialize_seconds);
        connector_send(conn, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        conn.tools = usable_tools(connector_request(conn, "tools/list", nlohmann::json::object(),
                                                    limits.tools_list_seconds));
        return true;
    } catch (const std::exception& e) {
        bool stopped;
        {
            // A child that is ending may fail a write before the reader has seen the end of its output (and before
            // the system reports it ended): give the reader a moment, so that the failure is told as the end it is.
            const bool ending = std::string(e.what()) == "connector stopped" ||
                                (conn.child.valid() && !conn.child.running());
            // The wait for the reader happens only when a reader thread was started.
            const bool ended = ending && conn.reader.joinable();
            std::unique_lock<std::mutex> hold(conn.lock);
            if (ended) {
                conn.replies_ready.wait_for(hold, std::chrono::seconds(1), [&] { return conn.stopped; });
            }
            stopped = conn.stopped;
        }
        // A start whose child's output ended is reported as stopped, whatever the failing call
        // said; for example, "connector stopped" from a failed send becomes "stopped while
        // starting".
        conn.error = stopped ? "stopped while starting" : e.what();
        std::string tail;
        if (conn.log) {
            conn.log->settle(std::chrono::milliseconds(1000));
            tail = log_tail(conn.log_path);
        }
        // A log tail explains the failure better than the hint about the command, so the hint is
        // added only when there is no tail.
        if (!tail.empty()) {
            conn.error += ": " + tail;
        } else if (stopped) {
            conn.error += " (check the command and its arguments)";
        }
        return false;
    }
}

void end_connector_process(connector& conn) {
    // Only the process group is signalled; the threads and the record stay until
    // destroy_connector.
    if (conn.child.valid()) conn.child.kill_group(SIGKILL);
}

void destroy_connector(connector* conn) {
    if (!conn) return;
    // The child is killed first, then closing and writer_wake end the writer even in the middle of
    // a write, before the child is reaped. The reader is woken and joined only after that.
    end_connector_process(*conn);
    {
        std::lock_guard<std::mutex> hold(conn->lock);
        conn->closing = true;
        conn->outgoing_ready.notify_all();
    }
    conn->writer_wake.signal();
    if (conn->writer.joinable()) conn->writer.join();
    // The child is reaped only when it exits within two seconds.
    if (conn->child.valid() && conn->child.wait_exit(std::chrono::milliseconds(2000))) conn->child.reap();
    conn->reader_wake.signal();
    if (conn->reader.joinable()) conn->reader.join();
    conn->log.reset();
    // What the connector left outside its group, now that the leader is gone.
    end_adopted_processes();
    delete conn;  // a child still not reaped is killed and reaped by its owner's destructor
}
