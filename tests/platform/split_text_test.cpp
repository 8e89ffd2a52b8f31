// Splitting at a separator: every part kept, or read like lines; PATH lists.
#include "platform/split_text.h"

#include <gtest/gtest.h>

namespace {

using parts = std::vector<std::string>;

TEST(SplitText, PartsAndLines) {
    const struct {
        std::string text;
        parts every_part;  // split_text
        parts lines;       // split_lines
    } rows[] = {
        {"", {""}, {}},
        {"a", {"a"}, {"a"}},
        {"a:", {"a", ""}, {"a"}},
        {":a", {"", "a"}, {"", "a"}},
        {"a::b", {"a", "", "b"}, {"a", "", "b"}},
        {"a::", {"a", "", ""}, {"a", ""}},
        {":", {"", ""}, {""}},
    };
    // split_text keeps every part, so n separators give n + 1; split_lines drops only one empty
    // part at the end, so "a::" gives {"a", ""} and "" gives none.
    for (const auto& row : rows) {
        EXPECT_EQ(split_text(row.text, ':'), row.every_part) << row.text;
        EXPECT_EQ(split_lines(row.text, ':'), row.lines) << row.text;
    }
    // The default separator is the newline, and a carriage return stays in its part.
    EXPECT_EQ(split_lines("one\ntwo\r\n\n"), (parts{"one", "two\r", ""}));
    EXPECT_EQ(path_list_entries("/usr/bin::/bin:"), (parts{"/usr/bin", "", "/bin", ""}));
}

}  // namespace
