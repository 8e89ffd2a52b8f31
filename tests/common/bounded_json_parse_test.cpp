// Parsing within a bound on the parsed value's memory: the same value and the same errors as the JSON library's own
// parse, members dropped while they are parsed, and the count of what is built, before and while building it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json_parse.h"
#include "fixtures/error_of.h"

using nlohmann::json;

namespace {

// `count` empty arrays in an array: 3 bytes of text per value, the costliest text per byte.
std::string empty_arrays(size_t count) {
    std::string text = "[[]";
    text.reserve(count * 3 + 2);
    for (size_t i = 1; i < count; ++i) text += ",[]";
    return text + "]";
}

}  // namespace

TEST(BoundedJsonParse, GivesTheLibrarysValueAndErrors) {
    const std::vector<std::string> texts = {
        R"({"b":1,"a":[true,false,null,-0,1.5e3,18446744073709551615,-9223372036854775808,"x\u00e9\ud83d\ude00"]})",
        R"({"a":1,"a":{"b":2},"c":{"d":[{}, [], {"e":[[]]}]}})",  // of two "a" the later stays
        R"( [ 1 , {"k":"v"} , [ [ "deep" ] ] ] )",
        R"("just a string")",
        "7",
        empty_arrays(1000),
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(parse_json_within(text, size_t(1) << 30), json::parse(text)) << text;
    }
    // A text that is no JSON fails with the library's own error, whatever the bound.
    const std::vector<std::string> bad = {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\xff\"", "1e999", "[1e999]", "nul"};
    for (const std::string& text : bad) {
        const std::string expected = error_of([&] { [[maybe_unused]] const json parsed = json::parse(text); });
        ASSERT_NE(expected, "") << text;
        EXPECT_EQ(error_of([&] { (void)parse_json_within(text, 1000); }), expected) << text;
        EXPECT_EQ(error_of([&] { (void)parsed_json_bytes(text); }), expected) << text;
    }
}

TEST(BoundedJsonParse, DropsTheMembersItIsNotToKeep) {
    const json_member_filter keep = json_members_named({"id", "kept"});
    const std::string junk = empty_arrays(100000);
    const std::string text = R"({"junk":)" + junk + R"(,"id":"a","kept":{"inner":[1,{"junk":2}]},"more":"x"})";
    // Only members of the top-level object are filtered; what a kept member holds stays whole.
    EXPECT_EQ(parse_json_within(text, 4096, keep), json::parse(R"({"id":"a","kept":{"inner":[1,{"junk":2}]}})"));
    EXPECT_LT(parsed_json_bytes(text, keep), 1000u);
    // A top-level array keeps nothing under a filter; scalars are kept as they are.
    EXPECT_EQ(parse_json_within(R"([{"id":"a"},1])", 4096, keep), json::array());
    EXPECT_EQ(parse_json_within(R"("text")", 4096, keep), json("text"));
    // Without a filter everything is kept, and counted.
    EXPECT_GT(parsed_json_bytes(text), junk.size() * 20);
}

TEST(BoundedJsonParse, RefusesAValueLargerThanItsBound) {
    // Dense small values cost more than 20 times their text; long strings about their length.
    const std::string dense = empty_arrays(100000);
    const size_t dense_bytes = parsed_json_bytes(dense);
    EXPECT_GT(dense_bytes, dense.size() * 20);
    const std::string long_text = "\"" + std::string(1 << 20, 'a') + "\"";
    EXPECT_GE(parsed_json_bytes(long_text), long_text.size());
    EXPECT_LT(parsed_json_bytes(long_text), long_text.size() + 100);

    // The count before building is the bound the building keeps to: exactly at it the value is built, one byte
    // less and the parse stops with json_too_large.
    EXPECT_EQ(parse_json_within(dense, dense_bytes).size(), 100000u);
    try {
        (void)parse_json_within(dense, dense_bytes - 1);
        ADD_FAILURE() << "no error";
    } catch (const json_too_large& e) {
        EXPECT_EQ(e.max_bytes(), dense_bytes - 1);
    }
    // An error of the text before the bound is passed is the library's; after it, the bound's.
    EXPECT_EQ(error_of([&] { (void)parse_json_within("[1,," + dense, 1000); }),
              error_of([&] { [[maybe_unused]] const json parsed = json::parse("[1,," + dense); }));
    EXPECT_EQ(error_of([&] { (void)parse_json_within(dense.substr(0, dense.size() - 1), 1000); }),
              "the parsed JSON would take more than 1000 bytes");
}
