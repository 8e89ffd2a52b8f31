// Opening files beneath a folder: one table of paths (links inside and out, "..", loops) through openat2 and through
// the component walk that stands in for it, reads that never wait on a FIFO, and both against a real process that
// swaps a folder and a link to the outside without pause.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/path_swapper.h"
#include "fixtures/temp_folder.h"
#include "fixtures/whole_file.h"
#include "platform/beneath_files.h"

namespace fs = std::filesystem;

namespace {

// root/ with a file, a subfolder, links that stay inside and links that lead out; outside/ beside it.
struct beneath_tree {
    temp_folder dir;
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";

    beneath_tree() {
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        write_text(root / "a.txt", "a");
        write_text(root / "sub" / "b.txt", "b");
        write_text(outside / "secret.txt", "secret");
        fs::create_symlink("../a.txt", root / "sub" / "up");
        fs::create_directory_symlink("sub", root / "in-link");
        fs::create_directory_symlink("../outside", root / "out");
        fs::create_directory_symlink(outside, root / "abs");
        fs::create_symlink("loop", root / "loop");
        EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    }
};

std::string read_all(const file_descriptor& fd) {
    std::string text;
    read_rest(fd.get(), text, 1 << 20);
    return text;
}

using opener = std::function<file_descriptor(int, const fs::path&, int, std::error_code&)>;

}  // namespace

TEST(BeneathFiles, PathsThatStayAndPathsThatLeave) {
    struct row {
        const char* path;
        const char* content;  // nullptr: refused with `error`
        int error;
    };
    const row rows[] = {
        {"a.txt", "a", 0},
        {"sub/b.txt", "b", 0},
        {"sub/up", "a", 0},                // a relative link that stays inside
        {"in-link/b.txt", "b", 0},         // a link to a folder inside
        {"sub/../a.txt", "a", 0},          // ".." that stays inside
        {"./sub//b.txt", "b", 0},
        {"../outside/secret.txt", nullptr, EXDEV},
        {"sub/../../outside/secret.txt", nullptr, EXDEV},
        {"out/secret.txt", nullptr, EXDEV},  // a relative link that climbs out
        {"abs/secret.txt", nullptr, EXDEV},  // an absolute link
        {"loop", nullptr, ELOOP},
        {"missing", nullptr, ENOENT},
        {"a.txt/x", nullptr, ENOTDIR},
    };
    beneath_tree tree;
    std::error_code error;
    const file_descriptor root = open_folder(tree.root, error);
    ASSERT_TRUE(root.valid()) << error.message();
    const std::pair<const char*, opener> openers[] = {{"openat2", open_beneath}, {"walk", open_beneath_by_walk}};
    for (const auto& [name, open] : openers) {
        for (const row& r : rows) {
            const file_descriptor fd = open(root.get(), r.path, O_RDONLY, error);
            if (r.content != nullptr) {
                ASSERT_TRUE(fd.valid()) << name << " " << r.path << ": " << error.message();
                EXPECT_EQ(read_all(fd), r.content) << name << " " << r.path;
            } else {
                EXPECT_FALSE(fd.valid()) << name << " " << r.path;
                EXPECT_EQ(error.value(), r.error) << name << " " << r.path << ": " << error.message();
            }
        }
        // An absolute path is never taken beneath the folder.
        EXPECT_FALSE(open(root.get(), tree.outside / "secret.txt", O_RDONLY, error).valid()) << name;
        EXPECT_EQ(error.value(), EXDEV) << name;
    }
}

TEST(BeneathFiles, ReadersNeverWaitOnAFifoAndTakeOnlyRegularFiles) {
    beneath_tree tree;
    // Without O_NONBLOCK each of these opens would wait for a writer that never comes.
    errno = 0;
    EXPECT_FALSE(open_read_file((tree.root / "fifo").string()).valid());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(open_read_file(tree.root.string()).valid());
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(open_read_file((tree.root / "a.txt").string()).valid());

    std::error_code error;
    EXPECT_FALSE(open_read_file_within(tree.root, tree.root / "fifo", error).valid());
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_FALSE(open_read_file_within(tree.root, tree.root / "sub", error).valid());
    EXPECT_EQ(error.value(), EISDIR);
    EXPECT_FALSE(open_read_file_within(tree.root, tree.root / "out" / "secret.txt", error).valid());
    EXPECT_EQ(error.value(), EXDEV);
    EXPECT_FALSE(open_read_file_within(tree.root, tree.outside / "secret.txt", error).valid());
    EXPECT_EQ(error.value(), EXDEV);
    const file_descriptor inside = open_read_file_within(tree.root, tree.root / "in-link" / "b.txt", error);
    ASSERT_TRUE(inside.valid()) << error.message();
    EXPECT_EQ(read_all(inside), "b");

    // One name of an open folder: no link followed, no FIFO waited on.
    const file_descriptor root = open_folder(tree.root, error);
    EXPECT_FALSE(open_read_file_in(root.get(), "fifo", error).valid());
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_FALSE(open_read_file_in(root.get(), "loop", error).valid());
    EXPECT_EQ(error.value(), ELOOP);
    fs::create_symlink("a.txt", tree.root / "a-link");
    EXPECT_FALSE(open_read_file_in(root.get(), "a-link", error).valid());
    EXPECT_EQ(error.value(), ELOOP);
    EXPECT_FALSE(open_read_file_in(root.get(), "sub/b.txt", error).valid());
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_TRUE(open_read_file_in(root.get(), "a.txt", error).valid());
}

// A folder of the project and a link to the outside trade places without pause while both ways of opening read a
// file through that folder again and again: they read the inside file or fail, never the outside one.
TEST(BeneathFiles, ASwappingProcessNeverLeadsAReadOut) {
    beneath_tree tree;
    fs::create_directories(tree.root / "race");
    write_text(tree.root / "race" / "f.txt", "inside");
    write_text(tree.outside / "f.txt", "OUTSIDE");
    fs::create_directory_symlink("../outside", tree.root / "race_alt");
    std::error_code error;
    const file_descriptor root = open_folder(tree.root, error);
    ASSERT_TRUE(root.valid());

    const path_swapper swapper(tree.root / "race", tree.root / "race_alt", tree.dir.path);
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        const file_descriptor by_kernel = open_beneath(root.get(), "race/f.txt", O_RDONLY, error);
        const file_descriptor by_walk = open_beneath_by_walk(root.get(), "race/f.txt", O_RDONLY, error);
        const file_descriptor judged = open_read_file_within(tree.root, tree.root / "race" / "f.txt", error);
        for (const file_descriptor* fd : {&by_kernel, &by_walk, &judged}) {
            if (!fd->valid()) continue;
            const std::string text = read_all(*fd);
            ASSERT_EQ(text, "inside") << "read " << i;
            ++inside;
        }
    }
    EXPECT_GT(inside, 0);  // the race was run, not only lost
}
