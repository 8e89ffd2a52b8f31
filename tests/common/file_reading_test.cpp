/*
 * Tests reading whole files. read_json_file returns null without throwing for text that is not one
 * complete JSON value, for a missing file and for a folder, and parses a file with trailing CRLF.
 * read_file_text reads at most the given byte count, or the whole file when none is given, and
 * throws runtime_error naming the path it could not read.
 */
#include "common/file_reading.h"

#include <gtest/gtest.h>

#include "fixtures/temp_folder.h"

namespace {

TEST(FileReading, ReadJsonFile) {
    temp_folder dir;
    const std::pair<const char*, const char*> broken[] = {
        {"empty.json", ""}, {"open.json", "{"}, {"comment.json", "// c\n[1]"}, {"trailing.json", "[1] x"}};
    for (const auto& [name, text] : broken) {
        write_text(dir / name, text);
        // Empty text, an unclosed object, a comment and text after the value all give null here.
        EXPECT_TRUE(read_json_file(dir / name).is_null()) << name;
    }
    EXPECT_TRUE(read_json_file(dir / "missing.json").is_null());
    EXPECT_TRUE(read_json_file(dir.path).is_null()); // a folder
    write_text(dir / "array.json", "[1,2]\r\n");
    EXPECT_EQ(read_json_file(dir / "array.json"), nlohmann::json::parse("[1,2]"));
}

TEST(FileReading, ReadFileText) {
    temp_folder dir;
    std::string big(100000, 'x');
    // Letters cycle a to z, so a read from a wrong offset or of a wrong length shows up as a
    // mismatch.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write_text(dir / "big.bin", big);
    EXPECT_EQ(read_file_text(dir / "big.bin", 0), "");
    EXPECT_EQ(read_file_text(dir / "big.bin", 10), "abcdefghij");
    // This limit is one byte past 65536.
    EXPECT_EQ(read_file_text(dir / "big.bin", 65537), big.substr(0, 65537));
    EXPECT_EQ(read_file_text(dir / "big.bin"), big);
    // A folder must fail in the same way and with the same message as a missing file.
    for (const std::filesystem::path& bad : {dir / "missing.txt", dir.path}) {
        try {
            read_file_text(bad, 0);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read " + bad.string());
        }
    }
}

} // namespace
