// The request body's parse against the JSON library's own: the same value (member order, duplicates, nesting,
// escapes, every kind of number), the same error texts, the same members dropped, and the same measure of the prompt
// members as the library's parse callback hands their events to the meter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/anthropic_request.h"
#include "server/completion_request.h"
#include "server/request_body.h"

using nlohmann::ordered_json;

namespace {

// The library's callback parse of a body, feeding the meter each event of a kept prompt member: the reference the
// body's own parse must agree with.
ordered_json callback_parse(const std::string& text, std::initializer_list<const char*> keys, prompt_meter* meter) {
    using event = ordered_json::parse_event_t;
    bool in_prompt_member = false;
    const ordered_json::parser_callback_t keep_known = [&](int depth, event e, ordered_json& parsed) {
        if (depth == 1 && e == event::key) {
            const std::string& key = parsed.get_ref<const std::string&>();
            const bool kept = std::any_of(keys.begin(), keys.end(), [&key](const char* k) { return key == k; });
            in_prompt_member = kept && meter != nullptr && is_prompt_member(key);
            if (in_prompt_member) meter->key(depth, key);
            return kept;
        }
        if (!in_prompt_member || depth < 1) return true;
        if (e == event::key)
            meter->key(depth, parsed.get_ref<const std::string&>());
        else if (e == event::value && parsed.is_string())
            meter->text(parsed.get_ref<const std::string&>());
        else if (e == event::value)
            meter->scalar();
        else if (e == event::object_start || e == event::array_start)
            meter->open(depth, e == event::object_start);
        else
            meter->close(depth, e == event::object_end);
        return true;
    };
    return ordered_json::parse(text, keep_known);
}

// An object of `count` members "k0", "k1", ... with the value of each its number, and every third name given again
// later with a new value: a large object's duplicates.
std::string many_members_with_duplicates(size_t count) {
    std::string text = "{";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ",";
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        if (i % 3 == 2) text += ",\"k" + std::to_string(i / 2) + "\":[\"again\"," + std::to_string(i) + "]";
    }
    return text + "}";
}

}  // namespace

TEST(RequestBodyParse, GivesTheLibrarysValue) {
    // Every top-level name of the table, so that nothing is dropped.
    const std::initializer_list<const char*> all = {"a",  "b",  "c",  "f",  "m",  "n",  "t",  "z",  "é",
                                                    "é😀", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7",
                                                    "k8", "k9", "k10", "k11", "spaced"};
    const std::vector<std::string> bodies = {
        R"({})",
        R"([])",
        R"("just a string")",
        R"(-12.5e1)",
        R"({"z":1,"a":2,"m":{"y":[],"b":{}},"c":null,"t":true,"f":false})",
        R"({"a":1,"b":2,"a":{"x":[3]},"b":[{"b":1,"b":2}]})",
        R"({"n":[0,-0,1,-1,18446744073709551615,-9223372036854775808,123456789012345678901234,1.5e-3,1E+2,-0.0,2.5]})",
        R"({"\u00e9\ud83d\ude00":"a\"b\\c\/d\b\f\n\r\t\u0001\u20ac\ud834\udd1e","é":"é","m":{"\u0000":0}})",
        R"([[[[{"a":[[{"b":[1,{"c":[]}]}]]}]]],[{}],{}])",
        " \t\n{ \"spaced\" : [ 1 , 2 ] }\r\n",
        many_members_with_duplicates(12),  // the body's own object indexed, duplicates among its members
        R"({"a":[)" + many_members_with_duplicates(40) + "," + many_members_with_duplicates(3000) + R"(],"m":)" +
            many_members_with_duplicates(9) + "}",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 100));
        const ordered_json expected = ordered_json::parse(body);
        const ordered_json parsed = parse_request_body(body, all);
        EXPECT_EQ(parsed.dump(), expected.dump());
        EXPECT_EQ(parsed, expected);
    }
    // Numbers keep the kind the library gives them.
    const ordered_json numbers = parse_request_body(bodies[6], {"n"})["n"];
    const ordered_json expected_numbers = ordered_json::parse(bodies[6])["n"];
    ASSERT_EQ(numbers.size(), expected_numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].type(), expected_numbers[i].type()) << i;
}

TEST(RequestBodyParse, KeepsOnlyTheNamedMembersInTheirOrder) {
    const std::string body =
        R"({"stop":["x"],"metadata":{"deep":[{"a":1},{"stop":2}]},"model":"m","logit_bias":{"1":2},"stop":"y",)"
        R"("messages":[{"role":"user","content":"hi"}],"unknown":[[],[{}]]})";
    const ordered_json parsed = parse_request_body(body, completion_body_keys);
    EXPECT_EQ(parsed.dump(), R"({"stop":"y","model":"m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(parsed, callback_parse(body, completion_body_keys, nullptr));
    // A top-level array has no members to drop: it is kept whole.
    EXPECT_EQ(parse_request_body(R"([{"a":1},[2]])", {"b"}).dump(), R"([{"a":1},[2]])");
}

TEST(RequestBodyParse, BadJsonGivesTheLibrarysErrorText) {
    const std::string bad[] = {
        "",
        "{",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":1} x)",
        R"({"messages":[1,2)",
        R"({"metadata":{"x":[1,}},"messages":[]})",  // inside a member that is dropped
        R"({"a":"\u12"})",
        R"({"a":"\ud800"})",
        "{\"a\":\"\xff\"}",
        R"({"a":01})",
        R"({"a":tru})",
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body);
        std::string expected;
        try {
            const ordered_json parsed = ordered_json::parse(body);
            ADD_FAILURE() << "the library parsed " << parsed.dump();
        } catch (const ordered_json::parse_error& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            const ordered_json parsed = parse_request_body(body, completion_body_keys);
            ADD_FAILURE() << "parsed " << parsed.dump();
        } catch (const ordered_json::parse_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// The meter's measure is the one the library's callback events give, for both dialects' prompt members, with
// dropped members and duplicates between them.
TEST(RequestBodyParse, TheMeterSeesTheLibrarysEvents) {
    std::string properties;
    for (int i = 0; i < 30; ++i) properties += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":{\"type\":\"string\"}");
    const std::string tool = R"({"type":"function","function":{"name":"f","parameters":{"type":"object",)"
                             R"("properties":{)" + properties + R"(,"inner":{"type":"object","properties":{)" +
                             properties + "}}}}}}";
    const struct {
        std::string body;
        std::initializer_list<const char*> keys;
    } cases[] = {
        {R"({"messages":[{"role":"user","content":"hello there"},{"role":"assistant","content":[{"type":"text",)"
         R"("text":"a b c"}],"n":[1,2.5,null,true]}],"metadata":{"x":[[{}]]},"tools":[)" + tool + "," + tool + "]}",
         completion_body_keys},
        {R"({"tools":[)" + tool + R"(],"unknown":{"messages":[1]},"messages":[{"role":"user","content":"x"}],)"
         R"("messages":[{"role":"user","content":"the later one"}],"stop":["s"]})",
         completion_body_keys},
        {R"({"system":[{"type":"text","text":"be brief"}],"messages":[{"role":"user","content":"hi"}],)"
         R"("metadata":{"user_id":"u"},"tools":[{"name":"t","input_schema":{"type":"object","properties":{)" +
             properties + "}}}]}",
         anthropic_body_keys},
        {R"({"messages":"a prompt member that is a scalar","tools":7})", completion_body_keys},
    };
    const prompt_room room{piece_cuts::words, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 100));
        prompt_meter expected(room);
        const ordered_json expected_value = callback_parse(c.body, c.keys, &expected);
        prompt_meter measured(room);
        const ordered_json value = parse_request_body(c.body, c.keys, &measured);
        EXPECT_EQ(value.dump(), expected_value.dump());
        EXPECT_GT(measured.working_bytes(), 0u);
        EXPECT_EQ(measured.working_bytes(), expected.working_bytes());
    }
}
