// The scan of a JSON text against the JSON library as the oracle: for every text, the scan accepts exactly what the
// library's strict parse accepts, and reads the top-level member, numbers and decoded names as the parse does.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text_scan.h"
#include "common/sorted_json_text.h"

using nlohmann::json;

namespace {

constexpr size_t no_depth_limit = 1'000'000;

// What the library makes of `text`: whether it parses, and the top-level "updated" when the value is an object.
struct library_reading {
    bool accepted = false;
    bool object = false;
    json_text_scan::member_kind member = json_text_scan::member_kind::absent;
    double number = 0;
};

library_reading library_reads(const std::string& text) {
    library_reading r;
    r.accepted = json::accept(text);
    if (!r.accepted) return r;
    const json value = json::parse(text);
    r.object = value.is_object();
    if (r.object && value.contains("updated")) {
        const json& updated = value["updated"];
        r.member = updated.is_number() ? json_text_scan::member_kind::number : json_text_scan::member_kind::other;
        if (updated.is_number()) r.number = updated.get<double>();
    }
    return r;
}

// Checks the scan of `text` against the library; returns false (with a failure) when they differ.
bool scans_as_the_library_parses(const std::string& text) {
    const json_text_scan scan = scan_json_text(text, "updated", no_depth_limit);
    const library_reading library = library_reads(text);
    const std::string shown = text.size() > 300 ? text.substr(0, 300) + "..." : text;
    EXPECT_EQ(scan.accepted, library.accepted) << shown;
    if (scan.accepted != library.accepted) return false;
    if (!library.accepted) return true;
    EXPECT_EQ(scan.object, library.object) << shown;
    EXPECT_EQ(scan.member, library.member) << shown;
    // == also takes -0.0 for the 0 of the library's integer "-0".
    EXPECT_TRUE(scan.member_number == library.number) << shown << ": " << scan.member_number << " " << library.number;
    return scan.object == library.object && scan.member == library.member && scan.member_number == library.number;
}

// 2^1024 - 2^970: the least number that a double overflows at (it lies halfway between the largest double and 2^1024,
// and the tie goes to the even 2^1024).
const std::string overflow_point =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
    "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
    "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
    "174497792";

}  // namespace

TEST(JsonTextScan, AcceptsExactlyWhatTheLibraryParses) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<std::string> texts = {
        // Structure, space and what may follow the value.
        "", " ", "{}", " { } ", "[]", "[ ]", "{,}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}",
        "{\"a\" : 1 , \"b\" :[ 1 ,2 ] }", "[", "]", "{", "}", "[1", "[1 2]", "{\"a\":1 \"b\":2}", "{\"a\"::1}",
        "{} x", "{},", "{}{}", "1 2", "\t\r\n{}\n", "\v{}", "\f{}", std::string("{}\0garbage", 10),
        std::string("{} \0", 4), std::string("\0", 1), std::string("[\0]", 3), std::string("[1\0]", 4),
        std::string("12\0", 3), std::string("\"a\"\0x", 5), "{}/* comment */", "// comment\n{}",
        // Byte-order marks: at the very start only.
        bom + "{}", bom, bom + " \n[1]", " " + bom + "{}", bom + bom + "{}", "\xEF\xBB{}", "\xEF{}", "\xEF\xBB",
        "[" + bom + "]", "\"" + bom + "\"",
        // Literals.
        "true", "false", "null", "tru", "nul", "True", "nulll", "[true,false,null]", "[truefalse]", "t", "NaN",
        "Infinity", "-Infinity", "undefined",
        // The number grammar.
        "0", "-0", "-", "--1", "+1", "01", "-01", "00", "1.", ".5", "1.e5", "1e", "1e+", "1E-", "1e5", "1E+5",
        "-1.5e-3",
        "0.0", "0e0", "1.5E3x", "0x10", "1_000", "123456789012345678901234567890", "-9223372036854775809",
        "18446744073709551616", "1.0e", "[1e]", "[-]",
        // Numbers that a double cannot hold are errors; ones that only lose precision or underflow are not.
        "1e308", "1e309", "-1e309", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        overflow_point, "-" + overflow_point, overflow_point + ".0", overflow_point + "e0",
        "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
        "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
        "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
        "174497791",
        overflow_point + "e-1", "0." + overflow_point + "e309", "0." + overflow_point + "e308",
        "1" + std::string(308, '0'), "1" + std::string(309, '0'), "9" + std::string(307, '9'),
        "1e-400", "-1e-400", "4.9e-324", "2e-324", "1e99999999999999999999", "1e-99999999999999999999",
        "0e99999999999999999999", "0." + std::string(5000, '0') + "1e5000", "0." + std::string(5000, '0') + "1e5309",
        "1" + std::string(5000, '0') + "e-4700", "1." + std::string(5000, '9') + "e308",
        "1.7976931348623157" + std::string(3000, '9') + "e308",
        // Strings: escapes, control characters, surrogates and UTF-8.
        "\"\"", "\"a", "\"\\\"", "\"\\\\\"", "\"\\/\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\x41\"", "\"\\'\"", "\"\\u0041\"",
        "\"\\u00e9\\u00E9\"", "\"\\u004\"", "\"\\u004g\"", "\"\\u\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"",
        "\"\\uD83D\\uDE00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\ud83d\"", "\"\\ude00\"",
        "\"\\ude00\\ud83d\"", "\"\\ud83d\\", "\"\\ud83d\\u", "\"\\ud83d\\ude0\"", "\"\\udbff\\udfff\"",
        "\"\\ud800\\udc00\"", "\"\\ud83d\\n\"", std::string("\"\0\"", 3), "\"\t\"", "\"\n\"", "\"\x1f\"", "\"\x7f\"",
        "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3\x28\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xC2\x80\"", "\"\xE0\x80\x80\"",
        "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
        "\"\x80\"", "\"\xE2\x82\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\"", "{\"\xC3\":1}", "{\"\\ud83d\":1}",
        // The top-level "updated": a number (the last of several), absent, or something else.
        "{\"updated\":5}", "{\"updated\":-0}", "{\"updated\":1.5e3}", "{\"updated\":\"5\"}", "{\"updated\":null}",
        "{\"updated\":[5]}", "{\"updated\":{}}", "{\"updated\":5,\"updated\":\"x\"}",
        "{\"updated\":\"x\",\"updated\":6}",
        "{\"upd\\u0061ted\":7}", "{\"updated\\u0000\":7}", "{\"Updated\":7}", "{\"x\":{\"updated\":7}}",
        "[{\"updated\":7}]", "{\"updated\":18446744073709551615}", "{\"updated\":123456789012345678901234567890}",
        "{\"updated\":9007199254740993}", "{\"updated\":-9223372036854775808}", "{\"updated\":1e-400}",
        "{\"updated\":0." + std::string(3000, '0') + "15e3002}", "{\"updated\":1e309}",
    };
    for (const std::string& text : texts) scans_as_the_library_parses(text);
}

// Random texts: valid JSON of odd numbers, escapes, surrogates and non-ASCII text, and the same texts damaged (a
// byte changed, dropped or added, cut short), against the library; the ones it accepts also written anew.
TEST(JsonTextScan, AcceptsWhatTheLibraryParsesForGeneratedTexts) {
    std::mt19937 random(20261214);
    const auto pick = [&](size_t n) { return size_t(random() % n); };
    static const char* const pieces[] = {
        "a", "\\n", "\\\"", "\\\\", "\\/", "\\u0000", "\\u001f", "\\u00e9", "\\ud83d\\ude00", "\\uDBFF\\uDFFF",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7f", " ", "updated", "\\u0075pdated",
        // Faults: a lone surrogate, a bad escape, a control character, invalid UTF-8.
        "\\ud83d", "\\ude00", "\\x", "\\u12", "\t", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
    };
    static const char* const numbers[] = {"0", "-0", "12", "-0.5", "1e5", "1E-5", "2.50", "1e308", "1e309", "-1e400",
                                          "1e-400", "123456789012345678901234567890", "01", "1.", "-", "1e", ".5",
                                          "9223372036854775807", "9223372036854775808", "-9223372036854775809"};
    const auto string_text = [&](bool valid_only) {
        std::string s = "\"";
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) s += pieces[pick(valid_only ? 17 : std::size(pieces))];
        return s + "\"";
    };
    const std::function<std::string(int)> value = [&](int depth) -> std::string {
        const size_t kind = depth == 0 ? 2 + pick(3) : pick(5);
        if (kind == 0 || kind == 1) {
            const bool object = kind == 0;
            std::string s = object ? "{" : "[";
            const size_t n = pick(4);
            for (size_t i = 0; i < n; ++i) {
                if (i > 0) s += pick(2) ? "," : " , ";
                if (object) s += (pick(3) == 0 ? std::string("\"updated\"") : string_text(pick(4) != 0)) + ":";
                s += value(depth - 1);
            }
            return s + (object ? "}" : "]");
        }
        if (kind == 2) return string_text(pick(4) != 0);
        if (kind == 3) return numbers[pick(std::size(numbers))];
        static const char* const literals[] = {"true", "false", "null"};
        return literals[pick(3)];
    };
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = (pick(20) == 0 ? "\xEF\xBB\xBF" : "") + value(4);
        switch (pick(6)) {
            case 0: if (!text.empty()) text[pick(text.size())] = char(random()); break;
            case 1: if (!text.empty()) text.erase(pick(text.size()), 1); break;
            case 2: text.insert(pick(text.size() + 1), 1, "{}[]\",:\\ 0e-.\x80"[pick(15)]); break;
            case 3: text.resize(pick(text.size() + 1)); break;
            default: break;
        }
        if (!scans_as_the_library_parses(text)) FAIL() << "text " << i;
        if (!json::accept(text)) {
            ++refused;
            continue;
        }
        ++accepted;
        // What the scan accepts, the sorted writer writes as the library does.
        std::string written;
        append_sorted_json_text(text, written);
        ASSERT_EQ(written, json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace)) << text;
    }
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(refused, 5000);
}

TEST(JsonTextScan, ReadsNumbersAsTheLibraryDoesWithoutCopyingThem) {
    std::mt19937 random(7);
    std::vector<std::string> tokens = {"0", "-0", "0.0", "1", "-1", "1.5", "1e5", "1E+5", "1e-5",
                                       "2.2250738585072014e-308", "4.9406564584124654e-324", "2.4703282292062327e-324",
                                       "2.4703282292062328e-324", "1.7976931348623157e308", "9007199254740993",
                                       "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                       "0.1", "0.30000000000000004", overflow_point + "e-10"};
    // Digits past the 800 that the conversion keeps still decide a tie: 2^53 + 1 is halfway between two doubles.
    tokens.push_back("9007199254740993" + std::string(1000, '0') + "e-1000");
    tokens.push_back("9007199254740993" + std::string(1000, '0') + "1e-1001");
    tokens.push_back("9007199254740992." + std::string(1000, '0') + "1");
    tokens.push_back("0." + std::string(2000, '0') + "123e2000");
    for (int i = 0; i < 3000; ++i) {
        std::string token = random() % 4 == 0 ? "-" : "";
        token += std::to_string(1 + random() % 9);
        for (size_t n = random() % 25; n > 0; --n) token += char('0' + random() % 10);
        if (random() % 2) {
            token += ".";
            for (size_t n = 1 + random() % 25; n > 0; --n) token += char('0' + random() % 10);
        }
        if (random() % 2) token += "e" + std::to_string(int(random() % 700) - 350);
        tokens.push_back(token);
    }
    for (const std::string& token : tokens) {
        const double scanned = json_number_value(token);
        try {
            EXPECT_EQ(json::parse(token).get<double>(), scanned) << token.substr(0, 80);
        } catch (const json::out_of_range&) {  // a number the library finds too large
            EXPECT_TRUE(std::isinf(scanned)) << token.substr(0, 80);
        }
    }
    EXPECT_TRUE(std::signbit(json_number_value("-0")));
    EXPECT_EQ(json_number_value("1e309"), HUGE_VAL);
    EXPECT_EQ(json_number_value("-1e99999999999999999999"), -HUGE_VAL);
}

TEST(JsonTextScan, DecodesAndComparesNamesAsTheLibraryKeepsThem) {
    // Names in the order of their decoded bytes, as std::string orders them (unsigned).
    const std::vector<std::string> names = {
        R"("")", R"("\u0000")", R"("\u0000a")", R"("\t")", R"("A")", R"("\u0041a")", R"("a")", R"("\u0061b")",
        R"("b")", "\"\x7f\"", R"("\u00e9")", "\"\xC3\xA9\xC3\xA9\"", R"("\uffff")", R"("\ud83d\ude00")",
        "\"\xF4\x8F\xBF\xBF\"",
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string decoded = json::parse(names[i]).get<std::string>();
        std::string read;
        json_string_bytes bytes(names[i]);
        for (int c = bytes.next(); c >= 0; c = bytes.next()) read += char(c);
        EXPECT_EQ(read, decoded) << names[i];
        for (size_t k = 0; k < names.size(); ++k) {
            const int order = json_string_compare(names[i], names[k]);
            EXPECT_EQ(order < 0, i < k) << names[i] << " " << names[k];
            EXPECT_EQ(order == 0, i == k) << names[i] << " " << names[k];
        }
    }
    EXPECT_EQ(json_string_compare(R"("\u00e9\/")", "\"\xC3\xA9/\""), 0);
}

// The shape that tells the sorted writer's working memory: levels, and the members of the objects open at once.
TEST(JsonTextScan, MeasuresTheNestingAndTheMembersOpenAtOnce) {
    struct shape_case {
        std::string text;
        size_t deepest;
        size_t most_open_members;
    };
    const shape_case cases[] = {
        {"1", 0, 0},
        {"[]", 1, 0},
        {"{}", 1, 0},
        {R"({"a":1,"a":2,"b":3})", 1, 3},  // duplicate names counted each time, as the writer lists them
        {R"({"a":{"x":1,"y":2},"b":[{"p":1,"q":2,"r":3,"s":4}],"c":5})", 3, 7},
        {R"([{"a":1},{"a":1,"b":2,"c":3},[{"x":{"y":{"z":1}}}]])", 5, 3},
        {R"([[[[]]]])", 4, 0},
    };
    for (const shape_case& c : cases) {
        const json_text_scan scan = scan_json_text(c.text, "updated", no_depth_limit);
        EXPECT_TRUE(scan.accepted) << c.text;
        EXPECT_EQ(scan.deepest, c.deepest) << c.text;
        EXPECT_EQ(scan.most_open_members, c.most_open_members) << c.text;
    }
    // A limit on the levels: a container past it stops the scan, one at it does not.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(scan_json_text(deep, "", 128).accepted);
    const json_text_scan too_deep = scan_json_text("[" + deep + "]", "", 128);
    EXPECT_FALSE(too_deep.accepted);
    EXPECT_TRUE(too_deep.too_deep);
    const json_text_scan cut = scan_json_text(deep.substr(0, deep.size() - 1), "", 128);
    EXPECT_FALSE(cut.accepted);
    EXPECT_FALSE(cut.too_deep);
}
