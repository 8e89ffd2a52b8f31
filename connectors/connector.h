// One MCP connector: a server program run as a child process and spoken to in JSON-RPC 2.0, one compact JSON message
// per line, over its standard input and output. This file is the `connector` record and its life: made by
// new_connector, started with the MCP handshake by start_connector, read by its own reader thread, asked by
// connector_request, torn down by destroy_connector when its last owner lets go.
//
// The child: `/bin/sh -c SCRIPT COMMAND ARGS...`, where the shell stays the leader of the connector's own process
// group, runs COMMAND with ARGS exactly as given (no quoting; COMMAND is looked up along the PATH of the child's
// environment) and, on SIGTERM, kills the whole group. It is spawned from the process-wide spawner thread with
// SIGTERM as its parent-death signal, so that when mivra ends, however it ends, the shell ends the connector and
// everything it started in its group; what leaves the group is ended by the program's adoption of orphans
// (platform/child_process.h) once its parent ends. Its standard error (the shell's own messages included) goes
// through a pipe to the connector's log file, which keeps the last few MiB (platform/capped_log.h).
//
// The child's environment: this process's environment with PATH replaced by connector_search_path(), then the
// configured "env" members, each replacing an inherited variable of its name.
//
// Messages to the child go through `outgoing`, which one writer thread writes out in order, so that no thread but
// the writer ever blocks on a child that stops reading: a requester waits for its reply only up to its deadline,
// and the reader's answers to the server's own requests are dropped when max_queued_answers of them are waiting.
// A line of output longer than max_reply_line_bytes is not kept, nor a message whose parsed value would take more
// than max_reply_value_bytes: the request it answers fails at once. A line that the JSON library refuses only for a
// lone surrogate escape ("\udcff", what Python writes for a file name that is not UTF-8) or bytes that are not UTF-8
// is read with U+FFFD in their place. A line that still is no JSON fails at once the request whose integer "id" it
// names beside a "result" or "error" member (read from its raw text), with "<name>: the reply is not valid JSON";
// a line without them (a log line written to the wrong stream) answers nothing and is passed over.
//
// Threads and locking:
// - `error`, `tools`, `config`, the child and the log are written only by the thread that runs start_connector,
//   before the connector is published (under agent_mutex) to other threads; afterwards they are only read.
// - `lock` guards `pending_replies`, `waiting`, `next_id`, `stopped`, `outgoing`, `queued_answers`, `unsent`,
//   `input_closed` and `closing`; `replies_ready` is notified whenever a reply is stored, `stopped` or
//   `input_closed` becomes true or a request's line was written; `outgoing_ready` whenever a line is queued or
//   `closing` is set. `lock` is never held during a read or a write on the pipes, nor together with any other lock.
// - connector_request may be called by several threads at once on one connector.
// - end_connector_process may be called from any thread at any time, while calls hold the connector.
// - destroy_connector runs once, when the last owner lets go of the connector (connector_ptr): never on the reader
//   or writer thread, which are not owners, and never while a connector_request on it is running, since every
//   caller holds an owner for the length of its call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/capped_log.h"
#include "platform/child_process.h"
#include "platform/files.h"

// A line of the child's output longer than this is not kept (a reply parsed from it could take many times as much
// memory): the request it answers fails with "<name>: the reply is longer than 8 MiB".
constexpr size_t max_reply_line_bytes = size_t(8) << 20;
// A line shorter than that but dense with small values parses to some 35 times its size: a message whose parsed
// value would take more memory than this (common/bounded_json_parse.h) is dropped while it is parsed, and the request
// it answers fails with "<name>: the reply would take more than 64 MiB of memory".
constexpr size_t max_reply_value_bytes = size_t(64) << 20;
// Answers to the server's own requests that may wait to be written; more are dropped.
constexpr size_t max_queued_answers = 64;
// The bounds of a connector's log file: cut to its last 2 MiB whenever it would grow past 4 MiB.
constexpr size_t max_log_bytes = size_t(4) << 20;
constexpr size_t log_keep_bytes = size_t(2) << 20;

// One line waiting for the writer.
struct outgoing_line {
    int32_t id = 0;        // the request's id; 0 for a notification or an answer
    bool answer = false;   // an answer to a request of the server (counted in queued_answers)
    std::string bytes;     // the message and its "\n"
};

struct connector {
    std::string name;                    // its key in the settings' "mcpServers"
    std::string error;                   // empty while healthy; why the start failed otherwise
    std::filesystem::path log_path;      // the child's standard error; empty: none (/dev/null)
    nlohmann::json tools = nlohmann::json::array();  // "tools" of the server's tools/list reply
    nlohmann::json config;               // the settings entry it was started with (null before the start)

    child_process child;
    std::unique_ptr<capped_log> log;     // copies the child's standard error into log_path; null without a log
    wake_event writer_wake;              // signalled by the teardown to end a write in progress
    std::thread writer;
    wake_event reader_wake;              // signalled by the teardown to end the reader
    std::thread reader;

    std::mutex lock;
    std::condition_variable replies_ready;
    std::condition_variable outgoing_ready;
    std::map<int32_t, nlohmann::json> pending_replies;  // [lock] replies not yet taken by their requester
    std::set<int32_t> waiting;                          // [lock] ids whose requester still waits
    int32_t next_id = 1;                                // [lock]
    bool stopped = false;                               // [lock] the child's output has ended
    std::deque<outgoing_line> outgoing;                 // [lock] lines not yet taken by the writer
    size_t queued_answers = 0;                          // [lock] answers among them
    std::set<int32_t> unsent;                           // [lock] ids of requests whose line is not written whole
    bool input_closed = false;                          // [lock] a write failed: nothing more is written
    bool closing = false;                               // [lock] the teardown runs: the writer ends
};

// Shared ownership of a connector: the registry holds one owner, and every call in flight holds another; the last
// owner to let go runs destroy_connector.
using connector_ptr = std::shared_ptr<connector>;

// Time limits of the handshake, in seconds.
struct connector_start_limits {
    int32_t initialize_seconds = 240;
    int32_t tools_list_seconds = 60;
};

// A new connector, not started: empty texts, no tools, next id 1. Its deleter is destroy_connector.
connector_ptr new_connector(const std::string& name, const std::filesystem::path& log_path);

// The log file of a connector: <app data folder>/logs/connector-<log_safe_name(name)>.log.
std::filesystem::path connector_log_path(const std::string& name);
// `name` with every byte other than an ASCII letter, digit, '_' or '-' replaced by '_'.
std::string log_safe_name(const std::string& name);

// The PATH of connectors and of the runtime search: this process's PATH as it was at start-up without its empty
// entries (which would stand for the current folder), followed by ~/.local/bin, ~/.cargo/bin, /usr/local/bin,
// /usr/bin and /bin, each where it is not already listed.
std::string connector_search_path();

// The child's environment for a settings entry (see the top of this file). Throws nlohmann::json's type error when
// an "env" value is not a string.
std::vector<std::string> connector_environment(const nlohmann::json& config);

// Starts the child for `config` (a settings entry: "command" string, "args" array of strings, "env" object of
// strings) and does the handshake: "initialize" (protocol version "2025-06-18"), the "notifications/initialized"
// notification, one "tools/list". True on success; false with `error` set otherwise (never throws). A connector is
// started at most once. The child of a failed start keeps running until the connector is destroyed.
bool start_connector(connector& conn, const nlohmann::json& config, const connector_start_limits& limits = {});

// Sends one request and waits at most `timeout_seconds` for its reply: the reply's "result" (an empty object when it
// has none). The time limit covers the wait for the writer too: a request still queued at its deadline is taken out
// of the queue. Throws std::runtime_error: "<method>: no answer from connector <name> in <timeout> s",
// "connector <name> stopped", "connector stopped" (the write failed), "<name>: <error message>" (the reply of more
// than max_reply_line_bytes or max_reply_value_bytes included). A reply that comes after its requester gave up is dropped. Safe from several
// threads at once.
nlohmann::json connector_request(connector& conn, const std::string& method, const nlohmann::json& params,
                                 int32_t timeout_seconds);

// Queues one message, as one line, for the child's standard input and returns at once (lines go out in the order
// they were queued). Throws std::runtime_error("connector stopped") when an earlier write failed, and
// nlohmann::json's type error when the message holds text that is not valid UTF-8.
void connector_send(connector& conn, const nlohmann::json& message);

// Ends the child and its whole process group now (SIGKILL), while calls may still hold the connector: they end with
// "connector <name> stopped" or "connector stopped". The record itself stays until its last owner lets go. Called
// when a connector is removed from the registry. Safe from any thread.
void end_connector_process(connector& conn);

// The tools of a tools/list result that can be offered: the objects of its "tools" array whose "name" is a plain
// tool name (plain_tool_name), in order, with a "description" that is not a string and an "inputSchema" that is not
// an object left out. An empty array when "tools" is missing or not an array.
nlohmann::json usable_tools(const nlohmann::json& listed);
// A name of 1 to 128 bytes without control characters (NUL and line ends included), '/' or '\\'.
bool plain_tool_name(const std::string& name);

// Ends the child and its whole process group, ends and joins the writer and the reader, reaps the child, ends what
// it left outside its group and frees the record. Null does nothing. The deleter of connector_ptr; see the
// threading rules above.
void destroy_connector(connector* conn);
