#include "host/obxbase.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

/* What each kind of file at the path gives the checked reader: a FIFO and a
 * device are refused at once (the call would hang on a FIFO if it were
 * opened blocking), a link only where the caller refuses links. */
TEST(ReadRegular, EachKindOfFileAtThePath)
{
    tmp_dir d;
    d.write("plain", "a=1\n");
    // 65 bytes is one more than the limit of 64 passed below, the smallest size that must be
    // refused.
    d.write("big", std::string(65, 'x'));
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((d / "plain").c_str(), (d / "link").c_str()), 0);
    mkdir((d / "dir").c_str(), 0700);
    const struct {
        std::string path;
        int flags;
        int fail;
        int err;
        const char *text;
    } cases[] = {
        {d / "plain", 0, OBX_READ_OK, 0, "a=1\n"},
        {d / "link", 0, OBX_READ_OK, 0, "a=1\n"},
        {d / "link", OBX_READ_NOFOLLOW, OBX_READ_OPEN, ELOOP, nullptr},
        {d / "fifo", 0, OBX_READ_NOT_REGULAR, EINVAL, nullptr},
        {"/dev/zero", 0, OBX_READ_NOT_REGULAR, EINVAL, nullptr},
        {d / "dir", 0, OBX_READ_NOT_REGULAR, EINVAL, nullptr},
        {d / "big", 0, OBX_READ_TOO_BIG, EFBIG, nullptr},
        {d / "missing", 0, OBX_READ_OPEN, ENOENT, nullptr},
        {"", 0, OBX_READ_OPEN, ENOENT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        struct stat st;
        // fail, len and errno are preset so that a result the call leaves unset is not mistaken
        // for one it wrote.
        int fail = -1;
        size_t len = 99;
        errno = 0;
        char *text = obx_read_regular(c.path.c_str(), c.flags, 64, &len, &st, &fail);
        EXPECT_EQ(fail, c.fail);
        if (c.text != nullptr) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text, len), c.text);
            // The terminator lies just past len, so the text can also be used as a C string.
            EXPECT_EQ(text[len], '\0');
        } else {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(errno, c.err);
        }
        // The caller owns the buffer. After a refusal this is free(nullptr), which does nothing.
        free(text);
    }
}

TEST(ReadRegular, RefusedModeAndSizeAreReportedForTheMessage)
{
    tmp_dir d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    d.write("big", std::string(100, 'x'));
    struct stat st;
    int fail = -1;
    EXPECT_EQ(obx_read_regular((d / "fifo").c_str(), 0, 64, nullptr, &st, &fail), nullptr);
    EXPECT_STREQ(obx_file_kind(st.st_mode), "a FIFO");
    EXPECT_EQ(obx_read_regular((d / "big").c_str(), 0, 64, nullptr, &st, &fail), nullptr);
    // st is filled although the content was refused, so a message can name the real size: 100
    // against a limit of 64.
    EXPECT_EQ(st.st_size, 100);
    /* The descriptor of a regular file is handed out open; of others never. */
    int fd = obx_open_regular((d / "big").c_str(), 0, &st, &fail);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fail, OBX_READ_OK);
    close(fd);
    EXPECT_EQ(obx_open_regular((d / "fifo").c_str(), 0, &st, &fail), -1);
    EXPECT_EQ(fail, OBX_READ_NOT_REGULAR);
}

TEST(Dirwalk, OneLevelWithFlagsAndFullPaths)
{
    tmp_dir d;
    d.write("block_a", "x");
    d.write("block_b", "yy");
    mkdir((d / "sub").c_str(), 0700);
    d.write("sub/inner", "z");
    symlink((d / "block_a").c_str(), (d / "link_to_file").c_str());
    symlink((d / "sub").c_str(), (d / "link_to_dir").c_str());

    dirwalk *w = dirwalk_create(d.path.c_str(), 0, 1, 65001);
    ASSERT_NE(w, nullptr);
    std::map<std::string, int32_t> seen;
    // A start value that is neither 0 nor 1, so an entry whose flag was not set would differ from
    // the expected map.
    int32_t flag = -7;
    while (const char *p = dirwalk_read(w, &flag))
        seen[p] = flag;
    dirwalk_destroy(w);

    // Flag 0 goes with the regular files, 1 with the directory and with both links, even the one
    // to a file, so the flag describes the entry itself and not a link's target. sub/inner is
    // absent because the walk does not descend.
    std::map<std::string, int32_t> expected = {
        {d / "block_a", 0}, {d / "block_b", 0}, {d / "sub", 1},
        {d / "link_to_file", 1}, {d / "link_to_dir", 1},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Dirwalk, MissingDirectoryAndNulls)
{
    EXPECT_EQ(dirwalk_create("/nonexistent/dir", 0, 1, 65001), nullptr);
    EXPECT_EQ(dirwalk_create(nullptr, 0, 1, 65001), nullptr);
    int32_t f;
    EXPECT_EQ(dirwalk_read(nullptr, &f), nullptr);
    dirwalk_destroy(nullptr);
    tmp_dir d;
    // A trailing slash on the path must not keep the directory from being opened.
    dirwalk *w = dirwalk_create((d.path + "/").c_str(), 0, 1, 65001);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(dirwalk_read(w, &f), nullptr); /* empty: "." and ".." are not entries */
    dirwalk_destroy(w);
}

TEST(FileExist, FilesAndDirectories)
{
    tmp_dir d;
    d.write("f", "1");
    EXPECT_NE(is_file_exist((d / "f").c_str()), 0);
    EXPECT_NE(is_file_exist(d.path.c_str()), 0);
    EXPECT_EQ(is_file_exist((d / "none").c_str()), 0);
    EXPECT_EQ(is_file_exist(nullptr), 0);
    EXPECT_EQ(is_file_exist(""), 0);
}

} // namespace

namespace {

/* The names in the directory, sorted: a failed or finished replace leaves
 * no temporary behind. */
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* Replacing a file whole: nothing or a regular file at the path is
 * replaced with the new bytes and mode; anything else planted there is
 * refused and left as it was (a FIFO without blocking on it). */
TEST(ReplaceFile, EachKindOfFileAtThePath)
{
    tmp_dir d;
    std::string victim = d.write("victim", "keep\n");
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
        int ok;
        const char *why;
    } cases[] = {
        {"new", [](const std::string &) {}, 1, ""},
        {"regular", [&](const std::string &p) { d.write("regular", "old text, longer\n", 0600); }, 1, ""},
        {"link", [&](const std::string &p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }, 0,
         "refused: it is a symbolic link, not a regular file"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 0,
         "refused: it is a FIFO, not a regular file"},
        {"dir", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 0,
         "refused: it is a directory, not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = d / c.name;
        c.plant(path);
        struct stat before;
        int had = lstat(path.c_str(), &before) == 0;
        char why[256] = "x";
        int rc = obx_replace_file(path.c_str(), "new\n", 4, 0644, why, sizeof why);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(read_file(path), "new\n");
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_mode & 0777, 0644u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_STREQ(why, c.why);
            ASSERT_TRUE(had);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
        }
    }
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(names_in(d.path),
              (std::vector<std::string>{"dir", "fifo", "link", "new", "regular", "victim"}));

    char why[256];
    EXPECT_EQ(obx_replace_file((d / "no/such/dir/f").c_str(), "x", 1, 0600, why, sizeof why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(std::string(why).find("its directory cannot be opened"), std::string::npos) << why;
}

} // namespace
