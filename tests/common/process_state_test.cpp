#include "common/process_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks the start values of the shared process state, and that project_override is held per
// thread: a new thread sees it empty, and its own write never reaches the main thread.
TEST(ProcessState, StartValuesAndPerThreadOverride) {
    EXPECT_EQ(last_pull_error, "");
    EXPECT_EQ(secret_prefix, "dpapi:");
    EXPECT_EQ(agent_state.port, 8080);
    EXPECT_TRUE(agent_state.served_locally);
    EXPECT_TRUE(agent_state.settings.is_null());
    EXPECT_TRUE(agent_state.update_notice.is_null());
    EXPECT_FALSE(agent_state.connectors_started || agent_state.connectors_starting);
    project_override = "/here";
    std::string seen = "unset";
    std::thread([&] {
        seen = project_override;
        project_override = "/there";
    }).join();
    EXPECT_EQ(seen, "");
    EXPECT_EQ(project_override, "/here");
    // Cleared so that later tests in this process start with an empty override.
    project_override.clear();
}

} // namespace
