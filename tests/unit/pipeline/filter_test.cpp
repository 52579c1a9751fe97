/* Process acquisition and filters: the executable test, the order of the
 * filters, and the live time on the boot clock. */
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "config.h"
#include "pipeline_fixture.h"
#include "platform/proc_facts.h"

namespace {

/* A pid above the kernel's limit: never a running process. */
const uint32_t k_gone_pid = test_pid_above_max();

/* The real boot clock, whatever clock the seam holds. */
using FilterTest = Pipeline;

struct exec_case {
    const char *name;
    std::string bytes;
    int32_t expect;
};

TEST_F(FilterTest, ExecutableIsPeOrElfByItsFirstBytes)
{
    const exec_case cases[] = {
        {"mz_two_bytes", std::string("MZ"), -1},
        {"mz_three_bytes", std::string("MZx"), -1},
        {"mz_four_bytes", std::string("MZ\0\0", 4), 0},
        {"mz_then_anything", std::string("MZ\x90\x00\x03 rest of image", 20), 0},
        {"elf", std::string("\x7f" "ELF\x02\x01", 6), 0},
        {"elf_wrong_fourth", std::string("\x7f" "ELG\x02", 5), -1},
        {"zm_reversed", std::string("ZM\0\0", 4), -1},
        {"empty", std::string(), -1},
        {"script", std::string("#!/bin/sh\n"), -1},
    };
    for (const exec_case &c : cases) {
        write_file(std::string("files/") + c.name, c.bytes);
        EXPECT_EQ(check_exec_file(file_in_root(std::string("files/") + c.name).c_str()), c.expect)
            << c.name;
    }
}

TEST_F(FilterTest, NonRegularFilesAreNotOpened)
{
    /* A directory is refused without the missing-file line; a FIFO is
     * refused without being opened (opening it would block). */
    std::string dir = file_in_root("files/adir");
    std::string fifo_path = file_in_root("fifo");
    write_file("files/adir/x", "MZxx");
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    EXPECT_EQ(check_exec_file(dir.c_str()), -1);
    EXPECT_EQ(check_exec_file(fifo_path.c_str()), -1);
    EXPECT_EQ(count_prefix("get file["), 0);

    std::string missing = file_in_root("files/missing");
    EXPECT_EQ(check_exec_file(missing.c_str()), -1);
    EXPECT_TRUE(has_line("get file[" + missing + "] lstat filed", 3));
}

class FilterOrder : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        write_default_ini("[cmdline]\nsum=1\ncmdline0=white-cmd\n"
                          "[process_path]\nsum=1\nprocess_path0=/opt/white/\n");
        ASSERT_EQ(start_pipeline(), 0);
        write_file("files/script.sh", "#!/bin/sh\nsleep 1\n");
        /* Children started now are two hours old on both clocks. */
        kvo_clock_use_virtual(boot_now_ms() + 7200000, (int64_t)time(nullptr) + 7200, 0);
    }
    /* A child that has exited and is not reaped yet: it has a creation
     * time but no executable any more. */
    uint32_t spawn_zombie()
    {
        uint32_t pid = spawn_child("0");
        siginfo_t si;
        waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);
        return pid;
    }
};

enum filter_pid { LIVE, GONE, ZOMBIE };

struct filter_case {
    const char *name;
    filter_pid which;    /* a live child, a pid that does not exist, a zombie */
    const char *cmd;
    const char *path;    /* "@script" for a non-executable file in the root */
    uint32_t live_time;  /* process_live_time in seconds */
    int32_t expect;
    const char *line;    /* expected rejection line, with %s for the path */
};

TEST_F(FilterOrder, FirstRejectingFilterDecides)
{
    const filter_case cases[] = {
        /* An empty command line goes first, even for a white-listed path. */
        {"empty_cmdline", LIVE, "", "/opt/white/x", 60, -1, "proc:%s cmdline is null"},
        /* White-listed before the creation time is read: no open attempt. */
        {"white_cmd", GONE, "white-cmd --flag", k_sleep_path, 60, -1, "proc:%s is in white list"},
        {"white_path", GONE, "tool", "/opt/white/bin/tool", 60, -1, "proc:%s is in white list"},
        /* A creation time that cannot be read fails the live time. */
        {"no_create_time", GONE, "tool", k_sleep_path, 60, -1, "proc:%s lives less than 60."},
        {"too_young", LIVE, "sleep 300", k_sleep_path, 36000, -1,
         "proc:%s lives less than 36000."},
        {"accepted", LIVE, "sleep 300", k_sleep_path, 60, 0, nullptr},
        /* The image the process runs is judged, not the file its path text
         * names now: deleted, replaced by a script, or never there. */
        {"deleted_image", LIVE, "sleep 300", "/gone/sleep (deleted)", 60, 0, nullptr},
        {"path_names_a_script", LIVE, "sleep 300", "@script", 60, 0, nullptr},
        {"path_names_nothing", LIVE, "sleep 300", "/gone/sleep", 60, 0, nullptr},
        /* Ended after its record was taken: no image to examine. */
        {"ended", ZOMBIE, "sleep 0", k_sleep_path, 60, -1, "proc:%s is not a ELF/PE file"},
    };
    uint32_t child = spawn_child("300");
    uint32_t zombie = spawn_zombie();
    for (const filter_case &c : cases) {
        log.clear();
        g_settings.process_live_time = c.live_time;
        std::string path = std::string(c.path) == "@script" ? file_in_root("files/script.sh")
                                                            : std::string(c.path);
        uint32_t pid = c.which == LIVE ? child : c.which == ZOMBIE ? zombie : k_gone_pid;
        process_info rec = make_record(pid, c.cmd, path);
        EXPECT_EQ(filter_process(&rec), c.expect) << c.name;
        if (c.line != nullptr) {
            char want[2048];
            snprintf(want, sizeof want, c.line, path.c_str());
            EXPECT_TRUE(has_line(want, 3)) << c.name;
        }
        if (std::string(c.name).rfind("white", 0) == 0) {
            EXPECT_EQ(count_prefix("open process["), 0) << c.name;
        }
        if (c.expect == 0) {
            EXPECT_EQ(count_prefix("get file["), 0) << c.name;
        }
    }
    EXPECT_TRUE(has_line("get file[" + std::string(k_sleep_path) + "] lstat filed", 3));
}

class LiveTime : public Pipeline {
protected:
    uint32_t child = 0;
    uint64_t created = 0;  /* local seconds, at offset 0 */
    uint64_t start_ms = 0; /* after boot */

    void SetUp() override
    {
        Pipeline::SetUp();
        child = spawn_child("300");
        created = get_process_create_time(child);
        ASSERT_NE(created, 0u);
        ASSERT_EQ(kvo_process_start_ms(child, &start_ms), 0);
    }
    /* Puts the boot clock at the given age of the child, the wall clock at
     * wall_s and the zone tz seconds ahead of UTC. */
    void live_for(int64_t age_ms, int64_t wall_s, int32_t tz = 0)
    {
        kvo_clock_use_virtual((uint64_t)((int64_t)start_ms + age_ms), wall_s, tz);
    }
};

TEST_F(LiveTime, ReachedExactlyAtTheThresholdWhateverTheWallClock)
{
    struct {
        int64_t age_ms;
        int32_t threshold_ms;
        int32_t expect;
    } cases[] = {
        {100000, 100000, 0},  /* reached */
        {100000, 100001, -1}, /* one millisecond short */
        {99999, 100000, -1},
        {0, 1, -1},           /* just created */
        {-30000, 1000, -1},   /* a start after now is young */
        {7200000, 2147483647, -1},
        {2147483647, 2147483647, 0},
    };
    /* The wall clock as the child saw it at its start, stepped ten years
     * ahead, and set back to 2001, before the child was created: the age
     * stays what the boot clock says. */
    const int64_t walls[] = {(int64_t)created, (int64_t)created + 315360000, 1000000000};
    for (int64_t wall : walls) {
        for (int32_t tz : {0, 3600, -18000}) {
            for (const auto &c : cases) {
                live_for(c.age_ms, wall, tz);
                EXPECT_EQ(check_process_live_time(child, c.threshold_ms), c.expect)
                    << "age " << c.age_ms << " ms, threshold " << c.threshold_ms << " ms, wall "
                    << wall << ", tz " << tz;
            }
        }
    }
    live_for(100000, 1000000000);
    log.clear();
    EXPECT_EQ(check_process_live_time(child, 1000), 0);
    EXPECT_TRUE(has_line("proc[" + std::to_string(child) + "] timeout,live time:100", 3));
}

TEST_F(LiveTime, YoungProcessIsNamedByPid)
{
    /* The line a waiter looks for: the walk passed this pid over for its
     * age (a start after now counts as age 0). */
    const struct {
        int64_t age_ms;
        const char *live;
    } cases[] = {{99999, "99999"}, {0, "0"}, {-30000, "0"}};
    for (const auto &c : cases) {
        live_for(c.age_ms, (int64_t)created);
        log.clear();
        EXPECT_EQ(check_process_live_time(child, 100000), -1);
        EXPECT_EQ(count_lines("proc[" + std::to_string(child) +
                                  "] younger than process_live_time, live time:" + c.live + " ms",
                              3),
                  1)
            << c.age_ms;
    }
    /* A process old enough, or one whose start cannot be read, has no such
     * line. */
    live_for(100000, (int64_t)created);
    log.clear();
    EXPECT_EQ(check_process_live_time(child, 100000), 0);
    EXPECT_EQ(check_process_live_time(k_gone_pid, 1), -1);
    EXPECT_EQ(count_prefix("proc[" + std::to_string(child) + "] younger"), 0);
    EXPECT_EQ(count_prefix("proc[" + std::to_string(k_gone_pid) + "] younger"), 0);
}

TEST_F(LiveTime, CreateTimeFollowsTheZoneButLiveTimeDoesNot)
{
    live_for(500000, (int64_t)created + 500, 0);
    uint64_t at_utc = get_process_create_time(child);
    live_for(500000, (int64_t)created + 500, 7200);
    uint64_t at_plus2 = get_process_create_time(child);
    EXPECT_EQ(at_plus2, at_utc + 7200);
    EXPECT_EQ(check_process_live_time(child, 500000), 0);
    EXPECT_EQ(check_process_live_time(child, 500001), -1);
}

TEST_F(LiveTime, UnreadableCreationTimeIsYoung)
{
    EXPECT_EQ(get_process_create_time(k_gone_pid), 0u);
    EXPECT_TRUE(has_line("open process[" + std::to_string(k_gone_pid) + "] failed.", 1));
    EXPECT_EQ(check_process_live_time(k_gone_pid, 1), -1);
}

TEST_F(LiveTime, HugeConfiguredLiveTimeIsHeldAtTheLargestThreshold)
{
    /* 2147483 s is the last value whose milliseconds fit; above it the
     * threshold stays at INT32_MAX ms (24.8 days) instead of wrapping. */
    struct {
        uint32_t configured;
        int32_t threshold;
    } cases[] = {
        {60, 60000},
        {2147483, 2147483000},
        {2147484, INT32_MAX},
        {4000000, INT32_MAX},
        {0x7fffffff, INT32_MAX},
    };
    for (const auto &c : cases) {
        g_settings.process_live_time = c.configured;
        EXPECT_EQ(live_time_threshold_ms(), c.threshold) << c.configured;
    }
    live_for(25 * 86400000ll, (int64_t)created);
    g_settings.process_live_time = 4000000;
    process_info rec = make_record(child, "sleep 300", k_sleep_path);
    EXPECT_EQ(filter_process(&rec), 0); /* 25 days old: past the held threshold */
    live_for(7200000, (int64_t)created);
    log.clear();
    EXPECT_EQ(filter_process(&rec), -1);
    EXPECT_TRUE(has_line(std::string("proc:") + k_sleep_path + " lives less than 4000000.", 3));
}

} // namespace
