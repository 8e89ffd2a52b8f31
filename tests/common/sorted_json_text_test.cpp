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
    static const char* const names[] = {"a", "b", "B", "\\u0061", "\\u00e9", "é", "a\\\"b", "", "ab", "\\/",
                                        "\\u00C9", "\xC3\x89", "\\ud83d\\ude00", "\xF0\x9F\x98\x80", "\\u0000",
                                        "a\\u0000", "\\t", "\x7f", "\\uffff", "\\u0062\\n"};
    static const char* const scalars[] = {"0", "-0", "-0.0", "1.5E3", "1e-7", "12345678901234567890", "-12",
                                          "123456789012345678", "1234567890123456789", "99999999999999999999999",
                                          "true", "false", "null", "\"x\"", "\"\\u0000\\t\\\\\"", "\"\x7f\xc3\xa9\"",
                                          "\"\\ud83d\\ude00\"", "0.1", "2.50", "1e308", "-4.9e-324", "1E-400",
                                          "\"\\u00E9\\/\\b\\f\\r\\u001F\\u007f\\uDBFF\\uDFFF\\\\\\\"x\"",
                                          "\"\\u2028\\u0080\\u07ff\\u0800\"", "-0.0e0", "9223372036854775808"};
    const std::string sp = spaces[pick(4)];
    const int kind = depth == 0 ? 2 : pick(3);
    if (kind == 0) {
        std::string text = "{" + sp;
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += "," + sp;
            text += std::string("\"") + names[pick(int(std::size(names)))] + "\"" + sp + ":" + sp +
                    random_text(random, depth - 1);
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
    return scalars[pick(int(std::size(scalars)))];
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
        // The library's reader ends at a NUL byte after the value.
        std::string("12\0", 3), std::string("{\"b\":1,\"a\":2} \0x", 16), std::string("true\0", 5),
        // Long numbers, written as the double they read as.
        "[0." + std::string(5000, '0') + "15e5001," + "1." + std::string(3000, '9') + "e300," + "-1" +
            std::string(300, '0') + "," + "1" + std::string(2000, '0') + "e-2100]",
        // Long strings and names with escapes, decoded and escaped again a piece at a time.
        [] {
            std::string line, name;
            for (int i = 0; i < 20000; ++i) line += "line \\\"" + std::to_string(i) + "\\\"\\n\\u00e9\\ud83d\\ude00\\t";
            for (int i = 0; i < 5000; ++i) name += "\\u00e9\\/";
            return "{\"" + name + "b\":\"" + line + "\",\"" + name + "a\":[\"" + line + "\"],\"\xC3\xA9\":1}";
        }(),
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
    // The text written anew, in the pieces it was handed on in.
    const auto write_in_pieces = [&pieces](const std::string& json_text) {
        pieces.clear();
        std::string joined;
        EXPECT_TRUE(write_sorted_json_text(json_text, [&](std::string_view piece) {
            pieces.push_back(piece.size());
            joined.append(piece);
            return true;
        }));
        return joined;
    };
    EXPECT_EQ(write_in_pieces(text), oracle(text));
    EXPECT_GT(pieces.size(), 20u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Pieces of about 64 KiB; a long string goes on by itself.
        EXPECT_TRUE(pieces[i] < 70000 || pieces[i] == 200002) << i << ": " << pieces[i];
    }

    // A long string with escapes goes on in pieces as it is decoded and escaped again, never written whole at once.
    std::string escaped = "{\"long\":\"";
    for (int i = 0; i < 40000; ++i) escaped += "a line\\n\\\"q\\\"\\u00e9";
    escaped += "\"}";
    EXPECT_EQ(write_in_pieces(escaped), oracle(escaped));
    EXPECT_GT(pieces.size(), 5u);
    for (const size_t piece : pieces) EXPECT_LT(piece, 70000u);

    size_t calls = 0;
    EXPECT_FALSE(write_sorted_json_text(text, [&](std::string_view) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3u);
}
