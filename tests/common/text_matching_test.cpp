/*
 * Checks the text helpers by example: cutting the middle out of long text behind a marker, glob
 * matching of names, finding a NUL byte, and splitting on slashes. Each test states inputs and
 * expected results directly, with no shared state.
 */
#include "common/text_matching.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(TextMatching, CutMiddle) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123"; // 30 bytes
    // A limit of 10 keeps 5 bytes from each end of the 30, and the marker reports the 20 bytes
    // dropped.
    EXPECT_EQ(cut_middle(text, 10), "abcde\n[... 20 characters cut ...]\n" "z0123");
    EXPECT_EQ(cut_middle(text, 30), text);
    EXPECT_EQ(cut_middle(text, 100), text);
    // 11 / 2 gives 5 kept at each end, so the count is the text length minus what is kept (30 - 10
    // = 20), not minus the limit.
    EXPECT_EQ(cut_middle(text, 11), "abcde\n[... 20 characters cut ...]\n" "z0123"); // odd limit: halves
    // A limit of 0 keeps nothing but the marker.
    EXPECT_EQ(cut_middle("ab", 0), "\n[... 2 characters cut ...]\n");
}

TEST(TextMatching, GlobMatch) {
    struct row {
        const char* pattern;
        const char* name;
        bool match;
    };
    const row rows[] = {
        {"*.TXT", "notes.txt", true}, {"a?c", "abc", true},     {"a?c", "ac", false},      {"*", "", true},
        {"", "", true},               {"", "a", false},         {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
        {"**", "anything/at all", true}, {"*.md", "dir/x.md", true}, {"a*", "A", true},     {"*x", "xyx", true},
        {"a\\*", "a*", false},        {"*a*", "bab", true},     {"?", "", false},          {"ab", "abc", false}};
    // The rows show that matching ignores case, that a star crosses slashes, and that a backslash
    // does not make the star literal.
    for (const row& r : rows) EXPECT_EQ(glob_match(r.pattern, r.name), r.match) << r.pattern << " " << r.name;
}

TEST(TextMatching, NulAndSlashSplitting) {
    EXPECT_FALSE(contains_nul(""));
    EXPECT_FALSE(contains_nul("abc"));
    EXPECT_TRUE(contains_nul("a\0b"s));
    // An empty part between two slashes is kept, but a trailing slash adds none; "/" gives one
    // empty part, and "" gives none.
    EXPECT_EQ(split_slash("a//b/"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_slash("/"), (std::vector<std::string>{""}));
    EXPECT_EQ(split_slash(""), (std::vector<std::string>{}));
    EXPECT_EQ(split_slash("/x"), (std::vector<std::string>{"", "x"}));
    std::vector<std::string> parts{"keep"};
    // Appends only the non-empty parts, leaving what the vector already held in front.
    split_slash_nonempty("/a//b/", parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"keep", "a", "b"}));
}

} // namespace
