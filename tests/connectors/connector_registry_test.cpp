// The registry and the tool index: the start-all pass over real fakes, the keys, the queries, and the lifetime of a
// connector whose call is in flight while the registry drops it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/process_state.h"
#include "common/settings_file.h"
#include "connector_state_test.h"
#include "connector_test_support.h"
#include "connectors/connector_management.h"
#include "connectors/connector_registry.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Fixture over connector_state_test that sets the configured servers, runs one start-all pass to
// its end, and lists what the registry holds.
struct registry_test : connector_state_test {
    void set_servers(const json& servers) {
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        agent_state.settings["mcpServers"] = servers;
    }
    // Launches a pass as the tool table does and waits for its end.
    void run_pass(const std::function<void()>& meanwhile = {}) {
        {
            // Both launches happen in one hold of agent_mutex, the lock the wait below also takes
            // to read connectors_starting. Clearing connectors_started first makes the pass start
            // from the state the tool table sees.
            std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
            agent_state.connectors_started = false;
            start_all_connectors();
            EXPECT_TRUE(agent_state.connectors_starting);
            start_all_connectors();  // a second launch while the pass runs does nothing
        }
        // Runs after the lock is released, while the pass may still be going, so a test can change
        // the settings or save a connector mid-pass.
        if (meanwhile) meanwhile();
        ASSERT_TRUE(wait_for(60s, [] {
            std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
            return !agent_state.connectors_starting;
        }));
    }
    std::vector<std::string> registered() {
        // Names come in the order the registry map iterates them, which the tests compare against
        // as a fixed list.
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        std::vector<std::string> names;
        for (const auto& [name, conn] : agent_connectors().connectors) names.push_back(name);
        return names;
    }
};

// Flattens the tool index into "key=server/tool" strings. It is called only with agent_mutex held.
std::vector<std::string> index_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, ref] : agent_connectors().index) keys.push_back(key + "=" + ref.server + "/" + ref.tool);
    return keys;
}

// Builds a connector that was never started, with an empty log path and only the given tools
// value. This lets indexing be tested without any process.
connector_ptr with_tools(const std::string& name, const json& tools) {
    connector_ptr conn = new_connector(name, "");
    conn->tools = tools;
    return conn;
}

}  // namespace

TEST_F(registry_test, tool_keys) {
    // Every character outside letters, digits, '-' and '_' becomes '_', byte by byte, so "é" gives
    // two. Keys are cut to 64 characters, and "mcp__s__" takes 8 of them, leaving 56 't'.
    EXPECT_EQ(connector_tool_key("my.server", "read file"), "mcp__my_server__read_file");
    EXPECT_EQ(connector_tool_key("a-b_c", "x/y\xC3\xA9"), "mcp__a-b_c__x_y__");
    std::string long_tool(80, 't');
    EXPECT_EQ(connector_tool_key("s", long_tool), "mcp__s__" + std::string(64 - 8, 't'));

    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    auto& registry = agent_connectors().connectors;
    // Two tools whose cut keys are equal: the later one stays. Tools without a string name are skipped.
    registry["s"] = with_tools("s", json::array({{{"name", long_tool + "1"}}, {{"name", long_tool + "2"}},
                                                 {{"name", 7}}, json("bare"), {{"title", "no name"}}}));
    index_connector_tools("s");
    // The single key points at the second tool's full, uncut name, which is what a call must send
    // to the server.
    EXPECT_EQ(index_keys(), std::vector<std::string>{"mcp__s__" + std::string(56, 't') + "=s/" + long_tool + "2"});

    // a.b and a_b make the same keys: re-indexing either takes over what they share.
    registry["a.b"] = with_tools("a.b", json::parse(R"([{"name":"x"},{"name":"only-dot"}])"));
    registry["a_b"] = with_tools("a_b", json::parse(R"([{"name":"x"}])"));
    index_connector_tools("a.b");
    index_connector_tools("a_b");
    auto& index = agent_connectors().index;
    EXPECT_EQ(index["mcp__a_b__x"].server, "a_b");
    EXPECT_EQ(index["mcp__a_b__only-dot"].server, "a.b");
    // Indexing is last-writer-wins per key: re-indexing "a.b" takes mcp__a_b__x back from "a_b",
    // while only-dot never changed hands.
    index_connector_tools("a.b");
    EXPECT_EQ(index["mcp__a_b__x"].server, "a.b");

    // A failed connector has no keys and shows its error; a tools list that is not an array gives no names.
    registry["bad"] = with_tools("bad", json::parse(R"([{"name":"x"}])"));
    registry["bad"]->error = "it failed";
    // A connector with an error gets no keys, yet its status still lists the names of the tools it
    // reported.
    index_connector_tools("bad");
    EXPECT_EQ(index.count("mcp__bad__x"), 0u);
    EXPECT_EQ(connector_status("bad"), json::parse(R"({"name":"bad","connected":false,"error":"it failed","tools":["x"]})"));
    // The failed connector gives no names. With the flag true, "a_b" gives none, its only key now
    // belonging to "a.b". "a.b" lists both tools in their listed order.
    EXPECT_EQ(connector_tool_names(registry["bad"].get(), false), json::array());
    EXPECT_EQ(connector_tool_names(registry["a_b"].get(), true), json::array());
    EXPECT_EQ(connector_tool_names(registry["a.b"].get(), false), json::parse(R"(["x","only-dot"])"));
    // A tools value that is an object, not an array, yields an empty tools list in the status.
    registry["odd"] = with_tools("odd", json::object({{"name", "x"}}));
    EXPECT_EQ(connector_status("odd")["tools"], json::array());
    // An unregistered name answers "not running", with no tools member at all.
    EXPECT_EQ(connector_status("nothing"), json::parse(R"({"name":"nothing","connected":false,"error":"not running"})"));
}

TEST_F(registry_test, a_pass_registers_what_started_and_indexes_the_healthy) {
    json flagged = fake_config("plain");
    flagged["disabled"] = "yes";  // only true disables
    json off = fake_config("plain");
    off["disabled"] = true;
    // The entries cover one healthy, one failing, one disabled, one that is not an object, and one
    // whose disabled flag is not true.
    set_servers({{"healthy", fake_config("plain")}, {"failing", {{"command", "false"}}}, {"off", off},
                 {"not-an-object", 5}, {"flagged", flagged}});
    run_pass();
    // "failing" is registered despite its failed start so that its status can show the error.
    // "off" and "not-an-object" are not registered, and the index holds keys only for the two
    // healthy fakes.
    EXPECT_EQ(registered(), (std::vector<std::string>{"failing", "flagged", "healthy"}));

    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    std::vector<std::string> keys;
    for (const auto& [key, ref] : agent_connectors().index) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "mcp__flagged__answers", "mcp__flagged__echo", "mcp__flagged__env", "mcp__flagged__late",
                        "mcp__flagged__odd_types", "mcp__flagged__schema-less", "mcp__flagged__wrong_ids",
                        "mcp__healthy__answers", "mcp__healthy__echo", "mcp__healthy__env", "mcp__healthy__late",
                        "mcp__healthy__odd_types", "mcp__healthy__schema-less", "mcp__healthy__wrong_ids"}));
    json failing = connector_status("failing");
    EXPECT_EQ(failing, json({{"name", "failing"}, {"connected", false},
                             {"error", "stopped while starting (check the command and its arguments)"},
                             {"tools", json::array()}}));
    EXPECT_EQ(connector_status("healthy")["connected"], true);
    EXPECT_EQ(connector_status("off")["error"], "not running");
    // At its end the pass has cleared connectors_starting and set connectors_started.
    EXPECT_FALSE(agent_state.connectors_starting);
    EXPECT_TRUE(agent_state.connectors_started);
}

TEST_F(registry_test, schemas_of_registered_tools) {
    set_servers({{"healthy", fake_config("plain")}});
    run_pass();
    // A tool with a schema answers it as listed. A tool without one, an unknown tool and an
    // unknown server all give an empty object, not an error.
    EXPECT_EQ(connector_tool_schema({"healthy", "echo"}), json::parse(R"({"type":"object","properties":{"value":{}}})"));
    EXPECT_EQ(connector_tool_schema({"healthy", "schema-less"}), json::object());
    EXPECT_EQ(connector_tool_schema({"healthy", "nothing"}), json::object());
    EXPECT_EQ(connector_tool_schema({"nobody", "echo"}), json::object());
}

// Changes made to the settings while the pass runs are honoured at its end: the removed and the
// disabled entries are not registered, and the removed one's processes end.
TEST_F(registry_test, entries_removed_or_disabled_during_a_pass_are_gone_after_it) {
    std::string marker = unique_sleep_marker();
    // "slow" holds the pass until the settings have been changed.
    const std::string go_on = (folder / "go-on").string();
    set_servers({{"removed", fake_config("grandchild", marker)}, {"slow", fake_config("slowstart", go_on)},
                 {"kept", fake_config("plain")}});
    run_pass([&] {
        const fake_release pass_released{go_on};
        // Waiting until the marked processes exist makes sure the removed connector's child really
        // started before its entry is erased.
        ASSERT_TRUE(wait_for(30s, [&] { return !pids_with_argument(marker).empty(); }));
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        agent_state.settings["mcpServers"].erase("removed");
        agent_state.settings["mcpServers"]["slow"]["disabled"] = true;
    });
    EXPECT_EQ(registered(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(wait_for(3s, [&] { return pids_with_argument(marker).empty(); }));
}

TEST_F(registry_test, a_call_in_flight_outlives_its_replacement) {
    set_servers({{"a", fake_config("plain")}});
    run_pass();
    connector_ptr first;
    {
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        first = find_registered_connector("a");
    }
    ASSERT_TRUE(first);
    // The fake holds its reply until the release file exists, so the pass surely replaces the connector while the
    // call waits, however slow the machine.
    const std::string release = (folder / "release").string();
    // The lambda captures its own connector_ptr, so the connector stays alive through the call
    // even after the registry drops it.
    auto call = std::async(std::launch::async, [conn = first, release] {
        return call_text(*conn, "late", {{"until", release}});
    });
    const fake_release reply_released{release};
    // Only the raw pointer is kept, to compare identity after the pass without holding a
    // reference.
    const connector* replaced = first.get();
    first.reset();  // from now on the call is the only owner besides the registry
    // The pass runs only once the call is under way, so the replacement surely happens while the
    // call waits.
    ASSERT_TRUE(reply_released.wait_for_arrival());
    run_pass();
    {
        std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
        EXPECT_NE(find_registered_connector("a").get(), replaced);
    }
    // A zero wait reporting timeout shows the call is still pending after its connector was
    // replaced.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    reply_released.release();
    // The old connector still delivers its reply, and "a" stays registered, now as the pass's new
    // connector.
    EXPECT_EQ(call.get(), "late");
    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    EXPECT_TRUE(find_registered_connector("a"));
}

// A save made during a pass wins over the pass's own start of the same name. The registry keeps
// the saved config, the settings hold it, and its tools are indexed.
TEST_F(registry_test, a_connector_saved_during_a_pass_is_kept) {
    // The pass's "b" answers its handshake only after the save.
    const std::string go_on = (folder / "go-on").string();
    set_servers({{"b", fake_config("slowstart", go_on)}});
    json saved_config = fake_config("plain");
    run_pass([&] {
        const fake_release pass_released{go_on};
        json reply = save_connector("b", saved_config);
        EXPECT_EQ(reply["connected"], true);
    });
    std::lock_guard<std::mutex> hold(agent_state.agent_mutex);
    connector_ptr b = find_registered_connector("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->config, saved_config);
    EXPECT_EQ(agent_state.settings["mcpServers"]["b"], saved_config);
    // One key for echo shows the saved connector was indexed once, not again by the pass.
    EXPECT_EQ(agent_connectors().index.count("mcp__b__echo"), 1u);
}
