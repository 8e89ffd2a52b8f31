/*
 * Checks both string readers: json_string_or_empty gives "" for a missing member, a non-string
 * member or a non-object value, while json_string_required throws std::runtime_error whose message
 * names the member.
 */
#include "common/json_members.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonMembers, JsonStringMembers) {
    const nlohmann::json value = {{"path", "a/b"}, {"n", 5}};
    EXPECT_EQ(json_string_or_empty(value, "path"), "a/b");
    EXPECT_EQ(json_string_or_empty(value, "n"), "");
    EXPECT_EQ(json_string_or_empty(value, "none"), "");
    EXPECT_EQ(json_string_or_empty(nlohmann::json::array({"path"}), "path"), "");
    EXPECT_EQ(json_string_required(value, "path"), "a/b");
    for (const char* name : {"missing", "n"}) {
        try {
            json_string_required(value, name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("missing \"") + name + "\"");
        }
    }
}

} // namespace
