// JSON text written anew without building the value, against the JSON library as the oracle: the library's parse
// and compact dump (members sorted, raw UTF-8, invalid UTF-8 replaced) must give the same bytes for every text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sorted_json_text.h"

using nlohmann::json;

namespace {

std::string oracle(const std::string& text) {
    return json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string written(const std::string& text) {
    std::string out = "<";  // appended to what is there
    append_sorted_json_text(text, out);
    return out.substr(1);
}

// A random JSON text of small values, members of repeated and escaped names, odd spacing and numbers.
std::string random_text(std::mt19937& random, int depth) {
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    static const char* const spaces[] = {"", " ", "\n\t ", "\r\n"};
    static const char* const names[] = {"a", "b", "B", "\\u0061", "\\u00e9", "é", "a\\\"b", "", "ab", "\\/"};
    static const char* const scalars[] = {"0", "-0", "-0.0", "1.5E3", "1e-7", "12345678901234567890", "-12",
                                          "123456789012345678", "1234567890123456789", "99999999999999999999999",
                                          "true", "false", "null", "\"x\"", "\"\\u0000\\t\\\\\"", "\"\x7f\xc3\xa9\"",
                                          "\"\\ud83d\\ude00\"", "0.1", "2.50"};
    const std::string sp = spaces[pick(4)];
    const int kind = depth == 0 ? 2 : pick(3);
    if (kind == 0) {
        std::string text = "{" + sp;
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += "," + sp;
            text += std::string("\"") + names[pick(10)] + "\"" + sp + ":" + sp + random_text(random, depth - 1);
        }
        return text + sp + "}";
    }
    if (kind == 1) {
        std::string text = "[" + sp;
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += sp + ",";
            text += random_text(random, depth - 1);
        }
        return text + sp + "]";
    }
    return scalars[pick(19)];
}

}  // namespace

TEST(SortedJsonText, WritesWhatTheLibraryWritesForEveryText) {
    const std::vector<std::string> texts = {
        R"({"id":"Chat_1-a","updated":1.50e3,"title":"caf\u00e9 \"x\"","messages":[{"role":"user","content":"hi"}]})",
        R"({"b":1,"a":2,"B":3,"\u00e9":4,"é2":5,"":6})",  // byte order of the decoded names
        R"({"a":1,"a":2,"\u0061":3,"b":{"c":1,"c":[1,{"z":0,"y":0}]}})",  // the last of one name stays
        R"( { "x" : [ 1 , [ ] , { } , [ { } ] , "s" ] , "e" : { } } )",
        R"([-0,0.0,1E5,1e-5,-1.5e+3,9223372036854775807,9223372036854775808,18446744073709551616,1e308])",
        R"(["\/","\u0000\u001f\u007f","\ud83d\ude00","\b\f\n\r\t","\\\""])",
        "[" + std::string(70000, 'x').insert(0, "\"").append("\"") + ",\"" + std::string(70000, 'y') + "\\n\"]",
        "\"top\"", "12", "true", " null ",
        std::string(300, '[') + R"({"b":[],"a":{}})" + std::string(300, ']'),
        // A UTF-8 byte-order mark before the value (as an editor may write one), with and without space after it.
        "\xEF\xBB\xBF{\"b\":1,\"a\":\"\xEF\xBB\xBF\"}", "\xEF\xBB\xBF \n[{\"b\":1,\"a\":2}]", "\xEF\xBB\xBF\"x\"",
    };
    for (const std::string& text : texts) EXPECT_EQ(written(text), oracle(text)) << text.substr(0, 200);

    std::mt19937 random(20240521);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_text(random, 5);
        ASSERT_EQ(written(text), oracle(text)) << text;
    }
}

TEST(SortedJsonText, HandsTheTextOnInPiecesAndStopsWhenTold) {
    std::string text = "{\"z\":[";
    for (int i = 0; i < 100000; ++i) text += (i ? ",{\"b\":" : "{\"b\":") + std::to_string(i) + ",\"a\":[]}";
    text += "],\"a\":\"" + std::string(200000, 's') + "\"}";
    std::vector<size_t> pieces;
    std::string joined;
    EXPECT_TRUE(write_sorted_json_text(text, [&](std::string_view piece) {
        pieces.push_back(piece.size());
        joined.append(piece);
        return true;
    }));
    EXPECT_EQ(joined, oracle(text));
    EXPECT_GT(pieces.size(), 20u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Pieces of about 64 KiB; a long string goes on by itself.
        EXPECT_TRUE(pieces[i] < 70000 || pieces[i] == 200002) << i << ": " << pieces[i];
    }

    size_t calls = 0;
    EXPECT_FALSE(write_sorted_json_text(text, [&](std::string_view) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3u);
}
