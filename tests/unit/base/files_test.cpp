/*
 * Checks the file helpers against real files, links, FIFOs and directories made in a temporary
 * directory. The checked reader opens a path, refuses what is not a regular file or is above the
 * caller's limit, and reports the outcome in three ways: the return value, a fail code and errno.
 * The directory walk is a create, read until null, destroy sequence that hands out full paths with
 * a flag. The existence test accepts files and directories alike.
 */
#include "host/obxbase.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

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
