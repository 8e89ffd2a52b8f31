/*
 * Tests the text helpers one by one, each test standing alone with no shared state. They cover
 * conversion between UTF-8 and UTF-16 with replacement of bad input, the length and validity of
 * one UTF-8 unit, random hex ids, base64 with a lenient decoder, and the percent, form and URL
 * path encodings built on one percent encoder.
 */
#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::string_literals;

// Bad input is never rejected: it becomes U+FFFD, which is the bytes EF BF BD in UTF-8. Strings
// are taken by their length rather than ended at a zero, so embedded zeros pass through both ways.
TEST(TextEncoding, Utf16Conversion) {
    EXPECT_EQ(utf8_from_wide(u""), "");
    EXPECT_EQ(wide_from_utf8(""), u"");
    EXPECT_EQ(utf8_from_wide(u"\xD800"), "\xEF\xBF\xBD");                   // lone high surrogate
    EXPECT_EQ(utf8_from_wide(u"a\xDC00" "b"), "a\xEF\xBF\xBD" "b");          // lone low surrogate
    EXPECT_EQ(utf8_from_wide(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");          // a pair makes one character
    EXPECT_EQ(wide_from_utf8("\xC3\x28"), u"\xFFFD(");
    EXPECT_EQ(wide_from_utf8("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
    EXPECT_EQ(utf8_from_wide(wide_from_utf8("Grüße")), "Grüße");
    EXPECT_EQ(wide_from_utf8("a\0b"s), u"a\0b"s);                            // embedded zero kept
    EXPECT_EQ(utf8_from_wide(u"a\0b"s), "a\0b"s);
    // Ill-formed input: each maximal invalid subpart becomes one U+FFFD.
    EXPECT_EQ(wide_from_utf8("\xE2\x82" "A"), u"\xFFFD" "A");                // truncated three-byte sequence
    // C0 can never start a valid sequence, so C0 and the stray continuation byte 80 are each their
    // own invalid subpart, giving two replacements.
    EXPECT_EQ(wide_from_utf8("\xC0\x80"), u"\xFFFD\xFFFD");                  // overlong
    EXPECT_EQ(wide_from_utf8("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");        // encoded surrogate
    EXPECT_EQ(wide_from_utf8("\xF4\x90\x80\x80"), u"\xFFFD\xFFFD\xFFFD\xFFFD"); // beyond U+10FFFF
    EXPECT_EQ(wide_from_utf8("\xFF" "x\x80"), u"\xFFFD" "x\xFFFD");
}

// utf8_unit returns the byte length of the unit at `at` and sets `valid`. An invalid unit counts
// only the bytes of its maximal invalid subpart, so a cut four-byte sequence is 3 long but an
// overlong start is 1.
TEST(TextEncoding, Utf8Units) {
    struct unit_case {
        std::string text;
        size_t at, length;
        bool valid;
    };
    const unit_case cases[] = {
        {"a", 0, 1, true},
        {"x\xC3\xA9", 1, 2, true},
        {"\xF0\x9F\x98\x80", 0, 4, true},
        {"\xF0\x9F\x98", 0, 3, false},      // cut at the end of the text, as a streamed piece may be
        {"\xF0\x9F\x98" "A", 0, 3, false},
        {"\xE0\x80\x80", 0, 1, false},      // overlong: the second byte is out of range
        {"\xED\xA0\x80", 0, 1, false},      // an encoded surrogate
        {"\x80", 0, 1, false},
        {"\xFF\xBF", 0, 1, false},
    };
    for (const unit_case& c : cases) {
        // The flag starts as the opposite of the expected answer, so a call that never sets it
        // fails the check.
        bool valid = !c.valid;
        EXPECT_EQ(utf8_unit(c.text, c.at, valid), c.length) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

// Each id must be 32 lowercase hex digits, that is 128 bits.
TEST(TextEncoding, RandomHexIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = random_hex_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // A repeat among 100 ids of 128 bits would point to a broken source of randomness.
    EXPECT_EQ(seen.size(), 100u);
}

// Leftover bytes are padded with "=": one byte ("a") gives two pad signs, two bytes ("ab") give
// one.
TEST(TextEncoding, Base64) {
    const std::pair<std::string, std::string> encoded[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\xfe\xfd\x00"s, "//79AA=="}};
    for (const auto& [plain, text] : encoded) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), plain);
    }
    // Spaces, newlines and zeros are skipped, and "-" and "_" are read as "+" and "/". A lone "Y"
    // holds only 6 bits, too few for a byte, so it decodes to nothing, while "YW" holds 12 bits
    // and gives "a".
    const std::pair<std::string, std::string> lenient[] = {
        {"YW Jj\n", "abc"}, {"Y", ""}, {"YW", "a"}, {"Y-W_Jj", "abc"}, {"Y\0WJj"s, "abc"}, {"====", ""}};
    for (const auto& [text, plain] : lenient) EXPECT_EQ(base64_decode(text), plain) << text;
}

TEST(TextEncoding, PercentAndFormEncoding) {
    // An escape without two hex digits after it stays literal. In "%%41" the first "%" is kept and
    // "%41" becomes "A".
    const std::pair<std::string, std::string> decoded[] = {
        {"a+b%20c", "a b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%41", "A"}, {"%c3%BC", "ü"},
        {"%%41", "%A"}};
    for (const auto& [text, plain] : decoded) EXPECT_EQ(percent_decode(text), plain) << text;
    EXPECT_EQ(query_encode("a b&c/ü"), "a+b%26c%2F%C3%BC");
    EXPECT_EQ(query_encode("AZaz09-._~"), "AZaz09-._~");
    // Leading and trailing slashes are dropped, inner "//" is kept, and "+" and "?" are escaped
    // inside a segment.
    const std::pair<std::string, std::string> paths[] = {
        {"skills/my skill/SKILL.md", "skills/my%20skill/SKILL.md"}, {"/a//b/", "a//b"}, {"", ""},
        {"//a", "a"}, {"a/", "a"}, {"ü+?", "%C3%BC%2B%3F"}};
    for (const auto& [text, path] : paths) EXPECT_EQ(encode_url_path(text), path) << text;
}

// One encoder under every percent-encoding: the bytes it keeps are the only difference.
TEST(TextEncoding, PercentEncode) {
    using keep_fn = bool (*)(unsigned char);
    // These predicates sit beside url_unreserved. With nothing kept, every byte is written as
    // uppercase hex, so "az" becomes "%61%7A".
    const keep_fn everything = [](unsigned char) { return true; };
    const keep_fn nothing = [](unsigned char) { return false; };
    const keep_fn name_bytes = [](unsigned char c) { return c != ' ' && c != '\\'; };
    const struct {
        std::string text;
        keep_fn keep;
        std::string encoded;
    } rows[] = {
        {"", url_unreserved, ""},
        {"AZaz09-._~", url_unreserved, "AZaz09-._~"},
        {"a b/c%d+e?", url_unreserved, "a%20b%2Fc%25d%2Be%3F"},
        {"\xC3\xBC", url_unreserved, "%C3%BC"},
        {"\0\x1F\x7F\xFF"s, url_unreserved, "%00%1F%7F%FF"},
        {"site/my page\\x.html", name_bytes, "site/my%20page%5Cx.html"},
        {"a b%", everything, "a b%"},
        {"az", nothing, "%61%7A"},
    };
    for (const auto& row : rows) EXPECT_EQ(percent_encode(row.text, row.keep), row.encoded) << row.text;
}

} // namespace
