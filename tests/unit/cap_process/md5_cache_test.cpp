/* The executable-digest cache: hit for the same binary, refreshed when the
 * file changes, bounded in size. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cap_process.h"
#include "cap_process_test_util.h"
#include "common/host_facts.h"

namespace {

// Each test gets its own copy of the sleep program, so it can modify the file without touching the
// system's. The cache is shared by the whole process and is therefore cleared first.
struct Md5Cache : ::testing::Test {
    temp_dir dir;
    std::string prog;

    void SetUp() override
    {
        cap_md5_cache_clear();
        prog = dir.path + "/prog";
        ASSERT_TRUE(copy_file(test_find_program("sleep"), prog, 0755));
    }

    static cap_md5_counters counters()
    {
        cap_md5_counters c;
        cap_md5_get_counters(&c);
        return c;
    }

    /* md5 of a new process running prog. */
    std::string md5_of_run()
    {
        // spawn_child returns only after exec, so the query below sees prog and not the forked
        // test program.
        pid_t pid = spawn_child({prog, "30"});
        EXPECT_GT(pid, 0);
        process_info info{};
        EXPECT_EQ(CAP_PROC_OK, _get_process_info((uint32_t)pid, &info));
        stop_child(pid);
        return info.md5;
    }

    // Call this only while no child runs prog: Linux refuses to open a running executable for
    // writing. md5_of_run has already killed and reaped its child.
    void append(const char *bytes)
    {
        int fd = open(prog.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)strlen(bytes), write(fd, bytes, strlen(bytes)));
        close(fd);
    }
};

TEST_F(Md5Cache, SameBinaryIsHashedOnce)
{
    // Counters are compared as differences, so the test does not depend on their starting values.
    cap_md5_counters c0 = counters();
    std::string a = md5_of_run();
    std::string b = md5_of_run();   /* another process, same file */
    cap_md5_counters c1 = counters();
    EXPECT_EQ(file_md5(prog), a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c0.computed + 1, c1.computed);
    EXPECT_EQ(c0.hits + 1, c1.hits);
}

TEST_F(Md5Cache, ChangedFileIsHashedAgain)
{
    std::string before = md5_of_run();
    append("appended bytes");
    std::string after = md5_of_run();
    EXPECT_NE(before, after);
    EXPECT_EQ(file_md5(prog), after);
}

TEST_F(Md5Cache, RewriteWithRestoredTimeAndSizeIsHashedAgain)
{
    // This fixes the last byte as '9', so the "X" written later is sure to change the content.
    append("0123456789");
    std::string before = md5_of_run();
    struct stat st;
    ASSERT_EQ(0, stat(prog.c_str(), &st));
    /* Same size, last byte changed, modification time put back. */
    int fd = open(prog.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "X", 1, st.st_size - 1));
    // Size, inode and modification time now all match the old state, but the change time has moved
    // and cannot be set back this way. A cache keyed on the first three alone would return the old
    // digest.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
    struct stat now;
    ASSERT_EQ(0, stat(prog.c_str(), &now));
    ASSERT_EQ(st.st_size, now.st_size);
    ASSERT_EQ(st.st_mtim.tv_sec, now.st_mtim.tv_sec);
    ASSERT_EQ(st.st_mtim.tv_nsec, now.st_mtim.tv_nsec);

    std::string after = md5_of_run();
    EXPECT_NE(before, after);
    EXPECT_EQ(file_md5(prog), after);
}

TEST_F(Md5Cache, SizeIsBoundedAndRecentEntriesStay)
{
    /* More distinct files than the cache holds. */
    const int files = CAP_MD5_CACHE_SIZE + 50;
    int first_fd = -1;
    for (int i = 0; i < files; ++i) {
        /* Files that all exist at once, so no inode number comes twice. */
        std::string path = dir.path + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string body = "file " + std::to_string(i);
        ASSERT_EQ((ssize_t)body.size(), write(fd, body.data(), body.size()));
        char md5[33];
        ASSERT_EQ(0, cap_exe_md5(fd, md5));
        /* Keep the first file open and use it often: it must survive. */
        if (i == 0)
            first_fd = fd;
        else
            close(fd);
        // Looking the first file up every 100 files keeps it recently used, while files not looked
        // up again become the ones to evict.
        if (i % 100 == 0) {
            ASSERT_EQ(0, cap_exe_md5(first_fd, md5));
        }
    }
    cap_md5_counters c = counters();
    // With 50 files more than the capacity, the count must stop exactly at the limit.
    EXPECT_EQ((uint32_t)CAP_MD5_CACHE_SIZE, c.entries);
    char md5[33];
    ASSERT_EQ(0, cap_exe_md5(first_fd, md5));
    // One more hit shows the first file was still cached; had it been evicted, this lookup would
    // have computed the digest again.
    EXPECT_EQ(c.hits + 1, counters().hits);
    close(first_fd);
}

TEST_F(Md5Cache, NotARegularFile)
{
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The buffer starts non-empty to show that a failed call clears it.
    char md5[33] = "x";
    EXPECT_NE(0, cap_exe_md5(fd, md5));
    EXPECT_STREQ("", md5);
    close(fd);
}

} // namespace
