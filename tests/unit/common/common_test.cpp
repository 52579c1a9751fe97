/* The shared test helpers: the capture keeps every line of every thread,
 * matches as asked, tallies without keeping, and is gone once removed; the
 * host facts come from the host. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/file_access.h"
#include "common/host_facts.h"
#include "common/log_capture.h"
#include "host/obxbase.h"

namespace {

TEST(TestLog, KeepsEveryLineOfEveryThreadInOrderPerThread)
{
    // 8 threads of 500 lines give 4000. The threads interleave freely, so only the order within a
    // thread can be checked.
    const int k_threads = 8, k_each = 500;
    test_log log;
    log.install(TEST_LOG_QUIET);
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < k_each; i++)
                OBX_LOG(OBX_LOG_INFO, "t%d line %d", t, i);
        });
    // All writers have finished before the sink is taken away, so no line can be lost to the
    // removal.
    for (std::thread &w : workers)
        w.join();
    log.remove();

    ASSERT_EQ(log.size(), (size_t)(k_threads * k_each));
    // next[t] is the line number expected from thread t. A lost, repeated or swapped line makes
    // the comparison fail.
    std::vector<int> next(k_threads, 0);
    for (const test_log_line &l : log.lines()) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(l.text.c_str(), "t%d line %d", &t, &i), 2) << l.text;
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(l.module, "common_test.cpp");
        EXPECT_GT(l.line, 0);
    }
}

// One lookup and the number of lines it must find. A level of -1 accepts every level; name only
// labels a failure.
struct match_case {
    const char *name;
    test_log_match how;
    const char *text;
    int level;
    int want;
};

TEST(TestLog, MatchesByTextAndLevel)
{
    test_log log;
    log.install(TEST_LOG_QUIET);
    // The first two lines differ in level alone, which lets the cases tell a text match from a
    // level match.
    OBX_LOG(OBX_LOG_WARN, "open process[7] failed.");
    OBX_LOG(OBX_LOG_DEBUG, "open process[7] failed.");
    OBX_LOG(OBX_LOG_WARN, "open process[8] failed.");
    OBX_LOG(OBX_LOG_ERROR, "cache over max size");
    log.remove();

    const match_case cases[] = {
        {"exact_any_level", TEST_LOG_EXACT, "open process[7] failed.", -1, 2},
        {"exact_one_level", TEST_LOG_EXACT, "open process[7] failed.", OBX_LOG_WARN, 1},
        {"exact_is_not_prefix", TEST_LOG_EXACT, "open process[7]", -1, 0},
        {"prefix", TEST_LOG_PREFIX, "open process[", -1, 3},
        {"prefix_one_level", TEST_LOG_PREFIX, "open process[", OBX_LOG_WARN, 2},
        {"prefix_is_not_contains", TEST_LOG_PREFIX, "process[", -1, 0},
        {"contains", TEST_LOG_CONTAINS, "max", -1, 1},
        {"contains_wrong_level", TEST_LOG_CONTAINS, "max", OBX_LOG_WARN, 0},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(log.count_matching(c.how, c.text, c.level), c.want) << c.name;
    EXPECT_EQ(log.index("open process[7] failed."), 0);
    EXPECT_EQ(log.index("open process[7] failed.", 1), 1);
    EXPECT_EQ(log.index("open process[7] failed.", 0, OBX_LOG_DEBUG), 1);
    EXPECT_EQ(log.index("open process[7] failed.", 2), -1);
    EXPECT_EQ(log.dump(), "1 open process[7] failed.\n3 open process[7] failed.\n"
                          "1 open process[8] failed.\n0 cache over max size\n");
}

TEST(TestLog, TalliesALoopLineWithoutKeepingIt)
{
    test_log log;
    // Registered before install, so that even the first such line is counted and not stored.
    log.tally_only("scan process cache");
    log.install(TEST_LOG_QUIET);
    for (int i = 0; i < 1000; i++)
        OBX_LOG(OBX_LOG_DEBUG, "scan process cache");
    // A tally takes the whole text, not a prefix, so this longer line is stored and becomes the
    // single one in size().
    OBX_LOG(OBX_LOG_DEBUG, "scan process cache once more");
    EXPECT_EQ(log.tally("scan process cache"), 1000u);
    EXPECT_EQ(log.size(), 1u);
    // Clearing sets the count to 0 and drops stored lines.
    log.clear();
    EXPECT_EQ(log.tally("scan process cache"), 0u);
    EXPECT_EQ(log.size(), 0u);
}

TEST(TestLog, WaitsForLinesAnotherThreadLogs)
{
    test_log log;
    log.tally_only("pass");
    log.install(TEST_LOG_QUIET);
    std::thread worker([] {
        for (int i = 0; i < 50; i++)
            OBX_LOG(OBX_LOG_DEBUG, "pass");
        OBX_LOG(OBX_LOG_INFO, "worker done");
    });
    // Both waits run before the join, so they may have to sleep until the worker logs. Its last
    // line comes after all 50 passes, so by then the tally is already complete.
    EXPECT_TRUE(log.wait_count("worker done", 1, OBX_LOG_INFO));
    EXPECT_TRUE(log.wait_tally("pass", 50));
    worker.join();
    /* Nothing more comes: the wait gives up at its bound. */
    EXPECT_FALSE(log.wait_count("worker done", 2, -1, 10));
}

TEST(TestLog, RemovedOrDestroyedCaptureSeesNothingMore)
{
    test_log kept;
    kept.install(TEST_LOG_QUIET);
    OBX_LOG(OBX_LOG_INFO, "one");
    kept.remove();
    OBX_LOG(OBX_LOG_INFO, "two");
    EXPECT_EQ(kept.size(), 1u);
    {
        // Destroyed while still installed, unlike the first capture, so the destructor itself has
        // to detach the sink.
        auto gone = std::make_unique<test_log>();
        gone->install(TEST_LOG_QUIET);
    }
    /* The destroyed capture took its sink with it (ASan would see a use
     * after free here otherwise). */
    OBX_LOG(OBX_LOG_INFO, "three");
    EXPECT_EQ(kept.size(), 1u);
}

TEST(HostFacts, PidAboveMaxBelongsToNoProcess)
{
    uint32_t max = test_pid_max();
    ASSERT_GT(max, 0u) << "no /proc/sys/kernel/pid_max";
    uint32_t pid = test_pid_above_max();
    EXPECT_GE(pid, max);
    // Signal 0 delivers nothing and only checks the target. ESRCH means no such process; EPERM
    // would mean that one exists.
    EXPECT_EQ(kill((pid_t)pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_GT(pid, (uint32_t)getpid());
}

TEST(HostFacts, FindsProgramsOnPath)
{
    std::string sh = test_find_program("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(access(sh.c_str(), X_OK), 0);
    EXPECT_EQ(test_find_program("kvo-no-such-program-here"), "");

    /* PATH is searched in order; a directory entry that is not executable
     * is passed over. */
    char tmpl[] = "/tmp/kvo_find_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string plain = dir + "/sh";
    // fopen creates the file without execute permission, so this sh must be skipped although its
    // directory comes first.
    FILE *f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const char *old = getenv("PATH");
    std::string saved = old != nullptr ? old : "";
    setenv("PATH", (dir + ":" + saved).c_str(), 1);
    // From here on the checks are EXPECT, so a failure still reaches the lines that restore PATH
    // and delete the files.
    EXPECT_EQ(test_find_program("sh"), sh);
    // Only the mode changes, and the same search now stops at the first directory.
    chmod(plain.c_str(), 0755);
    EXPECT_EQ(test_find_program("sh"), plain);
    setenv("PATH", saved.c_str(), 1);
    unlink(plain.c_str());
    rmdir(dir.c_str());
}

TEST(FileAccess, ModeBitsHoldOnThisThreadWhileHeld)
{
    char tmpl[] = "/tmp/kvo_modes_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/ro";
    // The mode given at creation applies to later opens, so this descriptor is writable although
    // the file is 0444.
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0);
    close(fd);
    bool root = geteuid() == 0;
    {
        test_mode_bits_hold modes;
        ASSERT_TRUE(modes.ok());
        // Cleared so that EACCES can only come from the open below.
        errno = 0;
        EXPECT_EQ(open(file.c_str(), O_WRONLY), -1);
        EXPECT_EQ(errno, EACCES);
    }
    /* Given back: root writes through the mode again. */
    fd = open(file.c_str(), O_WRONLY);
    // Without root the file stays refused, as it was before the hold; the test therefore expects
    // success exactly when the effective user is root.
    EXPECT_EQ(fd >= 0, root);
    if (fd >= 0)
        close(fd);
    unlink(file.c_str());
    rmdir(tmpl);
}

} // namespace
