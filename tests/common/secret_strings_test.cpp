/*
 * Tests secret protection. Each stored value is "dpapi:" followed by base64, and must read back to
 * the same value. The key file and its folder are private, and damaged or foreign blobs read as
 * absent. A damaged key file is left in place, and processes that start together end up with one
 * key. secret_home points XDG_CONFIG_HOME at a temporary subfolder, so secret_key_path() resolves
 * inside it; use() switches subfolders to stand for another user.
 */
#include "common/secret_strings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text_encoding.h"
#include "fixtures/temp_folder.h"
#include "platform/secret_store.h"

namespace {

using namespace std::string_literals;

// Points the secret store at a fresh configuration folder for one test.
struct secret_home {
    temp_folder dir;
    secret_home() { use("a"); }
    ~secret_home() { unsetenv("XDG_CONFIG_HOME"); }
    void use(const std::string& name) { setenv("XDG_CONFIG_HOME", (dir.path / name).c_str(), 1); }
};

TEST(SecretStrings, RoundTripAndStoredForm) {
    secret_home home;
    // The values cover an embedded zero byte, a long value and non-ASCII text.
    for (const std::string& value : {"k"s, "sk-123456"s, "with\0zero"s, std::string(5000, 'z'), "Grüße ✓"s}) {
        const std::string stored = protect_secret(value);
        // The prefix is six characters, and the rest must be base64 text.
        ASSERT_EQ(stored.compare(0, 6, "dpapi:"), 0);
        const std::string text = stored.substr(6);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // Any '=' padding may appear only at the end.
        const size_t pad = text.find('=');
        EXPECT_TRUE(pad == std::string::npos || text.find_first_not_of('=', pad) == std::string::npos) << text;
        EXPECT_EQ(unprotect_secret(stored), value);
        EXPECT_NE(protect_secret(value), stored); // a fresh nonce every time
    }
    // An empty value stays empty, and a value that already carries the prefix is returned
    // unchanged rather than protected twice.
    EXPECT_EQ(protect_secret(""), "");
    EXPECT_EQ(protect_secret("dpapi:already"), "dpapi:already");
    // Text without the prefix is returned as it is.
    EXPECT_EQ(unprotect_secret("plain value"), "plain value");
    EXPECT_EQ(unprotect_secret(""), "");

    struct stat key {};
    ASSERT_EQ(stat(secret_key_path().c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    // The key file holds exactly 32 bytes and is readable only by its owner.
    EXPECT_EQ(key.st_size, 32);
    struct stat folder {};
    ASSERT_EQ(stat(secret_key_path().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST(SecretStrings, UnreadableSecretsAreAbsentNotEmptyValues) {
    secret_home home;
    const std::string stored = protect_secret("provider key");
    std::string tampered = base64_decode(stored.substr(6));
    // One bit is flipped in the middle of the decoded blob, so it stays valid base64 but the data
    // is damaged.
    tampered[tampered.size() / 2] ^= 1;
    // The bad inputs are a bare prefix, a non-base64 body, a tampered blob, and a blob cut short
    // by eight characters.
    const std::string bad[] = {"dpapi:", "dpapi:not a blob", "dpapi:" + base64_encode(tampered),
                               stored.substr(0, stored.size() - 8)};
    for (const std::string& value : bad) {
        EXPECT_EQ(unprotect_secret(value), "") << value;
        EXPECT_EQ(try_unprotect_secret(value), std::nullopt) << value;
    }
    // Another user (another key): absent, and reading it creates no key.
    home.use("b");
    EXPECT_EQ(try_unprotect_secret(stored), std::nullopt);
    // A failed read under another folder must not create a key there.
    EXPECT_FALSE(std::filesystem::exists(secret_key_path()));
    home.use("a");
    EXPECT_EQ(unprotect_secret(stored), "provider key");
}

TEST(SecretStrings, ADamagedKeyFileIsNeverReplaced) {
    secret_home home;
    std::filesystem::create_directories(secret_key_path().parent_path());
    // A key file of the wrong length makes every protect call fail, and the file is never
    // overwritten.
    write_text(secret_key_path(), "short");
    EXPECT_EQ(try_protect_secret("value"), std::nullopt);
    EXPECT_EQ(protect_secret("value"), ""); // never the plain text
    EXPECT_EQ(read_text(secret_key_path()), "short");
}

TEST(SecretStrings, ProcessesStartingTogetherShareOneKey) {
    secret_home home;
    constexpr int children = 8;
    int pipes[children][2];
    for (int i = 0; i < children; ++i) {
        ASSERT_EQ(pipe(pipes[i]), 0);
        // Each child protects its own value, writes the result to its own pipe and leaves with
        // _exit, so it runs none of the parent's test teardown.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string stored = protect_secret("shared " + std::to_string(i));
            ssize_t ignored = write(pipes[i][1], stored.data(), stored.size());
            (void)ignored;
            _exit(0);
        }
        // The parent closes its write end, so its reads see end of file once the child exits.
        close(pipes[i][1]);
    }
    for (int i = 0; i < children; ++i) {
        std::string stored;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipes[i][0], buffer, sizeof buffer)) > 0) stored.append(buffer, static_cast<size_t>(n));
        close(pipes[i][0]);
        // The parent reads every value with the key at the same path, so all the children must
        // have used one shared key.
        EXPECT_EQ(unprotect_secret(stored), "shared " + std::to_string(i));
    }
    // Reaps every child before the temporary folder is removed.
    while (wait(nullptr) > 0) {
    }
}

} // namespace
