/* Process acquisition and filters: the executable test, the order of the
 * filters, and the live time on the wall clock. */
#include <sys/stat.h>

#include "config.h"
#include "pipeline_fixture.h"

namespace {

/* A pid above the kernel's limit: never a running process. */
const uint32_t k_gone_pid = 4000000;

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
    }
};

struct filter_case {
    const char *name;
    bool real_pid;       /* a live child, else a pid that does not exist */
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
        {"empty_cmdline", true, "", "/opt/white/x", 60, -1, "proc:%s cmdline is null"},
        /* White-listed before the creation time is read: no open attempt. */
        {"white_cmd", false, "white-cmd --flag", k_sleep_path, 60, -1, "proc:%s is in white list"},
        {"white_path", false, "tool", "/opt/white/bin/tool", 60, -1, "proc:%s is in white list"},
        /* A creation time that cannot be read fails the live time. */
        {"no_create_time", false, "tool", k_sleep_path, 60, -1, "proc:%s lives less than 60."},
        {"too_young", true, "sleep 300", k_sleep_path, 36000, -1,
         "proc:%s lives less than 36000."},
        {"not_executable", true, "sh script", "@script", 60, -1, "proc:%s is not a ELF/PE file"},
        {"accepted", true, "sleep 300", k_sleep_path, 60, 0, nullptr},
        /* A deleted (or memfd) image is tested through /proc/PID/exe. */
        {"deleted_image", true, "sleep 300", "/gone/sleep (deleted)", 60, 0, nullptr},
        {"missing_image", true, "sleep 300", "/gone/sleep", 60, -1, "proc:%s is not a ELF/PE file"},
    };
    uint32_t child = spawn_child("300");
    for (const filter_case &c : cases) {
        lines.clear();
        process_live_time = c.live_time;
        std::string path = std::string(c.path) == "@script" ? file_in_root("files/script.sh")
                                                            : std::string(c.path);
        uint32_t pid = c.real_pid ? child : k_gone_pid;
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
    }
}

class LiveTime : public Pipeline {
protected:
    uint32_t child = 0;
    uint64_t created = 0; /* local seconds */

    void SetUp() override
    {
        Pipeline::SetUp();
        child = spawn_child("300");
        created = get_process_create_time(child);
        ASSERT_NE(created, 0u);
    }
    /* Puts the clock at the given live time of the child, in a zone tz
     * seconds ahead of UTC. created was read at offset 0, so it is UTC. */
    void live_for(int64_t seconds, int32_t tz)
    {
        kvo_clock_use_virtual(50000000, (int64_t)created + seconds, tz);
    }
};

TEST_F(LiveTime, ReachedExactlyAtTheThreshold)
{
    struct {
        int64_t live_s;
        int32_t threshold_ms;
        int32_t expect;
    } cases[] = {
        {100, 100000, 0},   /* reached */
        {100, 100001, -1},  /* one millisecond short */
        {99, 100000, -1},
        {0, 1, -1},         /* just created */
        {-30, 1000, -1},    /* clock set back behind the creation */
        {7200, 2147483647, -1},
    };
    for (int32_t tz : {0, 3600, -18000}) {
        for (const auto &c : cases) {
            live_for(c.live_s, tz);
            EXPECT_EQ(check_process_live_time(child, c.threshold_ms), c.expect)
                << "live " << c.live_s << " s, threshold " << c.threshold_ms << " ms, tz " << tz;
        }
    }
}

TEST_F(LiveTime, CreateTimeFollowsTheZoneButLiveTimeDoesNot)
{
    kvo_clock_use_virtual(50000000, (int64_t)created + 500, 0);
    uint64_t at_utc = get_process_create_time(child);
    kvo_clock_use_virtual(50000000, (int64_t)created + 500, 7200);
    uint64_t at_plus2 = get_process_create_time(child);
    EXPECT_EQ(at_plus2, at_utc + 7200);
    EXPECT_EQ(check_process_live_time(child, 500000), 0);
    EXPECT_EQ(check_process_live_time(child, 501000), -1);
}

TEST_F(LiveTime, UnreadableCreationTimeIsYoung)
{
    EXPECT_EQ(get_process_create_time(k_gone_pid), 0u);
    EXPECT_TRUE(has_line("open process[4000000] failed.", 1));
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
        process_live_time = c.configured;
        EXPECT_EQ(live_time_threshold_ms(), c.threshold) << c.configured;
    }
    live_for(25 * 86400, 0);
    process_live_time = 4000000;
    process_info rec = make_record(child, "sleep 300", k_sleep_path);
    EXPECT_EQ(filter_process(&rec), 0); /* 25 days old: past the held threshold */
    live_for(7200, 0);
    lines.clear();
    EXPECT_EQ(filter_process(&rec), -1);
    EXPECT_TRUE(has_line(std::string("proc:") + k_sleep_path + " lives less than 4000000.", 3));
}

} // namespace
