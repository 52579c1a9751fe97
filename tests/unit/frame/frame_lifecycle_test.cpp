/* The plugin's lifecycle: start, refused second start, stop through the
 * module switch, restart, failed start-up steps, a missing switch. The
 * worker runs for real on the virtual clock (its one-second sleeps cost
 * nothing); waits are on log lines and the running flag, never on time. */
#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "frame_test_util.h"
#include "host/obxbase.h"
#include "../pipeline/switch_seam.h"
#include "platform/win32.h"

static const char k_started[] = "memory scan start success";
static const char k_exited[] = "memory scan thread exit.";

/* No processes: the snapshot walk ends at once, so passes stay idle. */
static int no_processes(kvo_pid_entry *, int, void *) { return 0; }

class frame_lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvo_clock_use_virtual(5000000, 1767225600, 0);
        kvo_pid_source_set(no_processes, nullptr);
        obx_set_root(root.path().c_str());
        obx_set_module_dir(fakes_dir().c_str());
        obx_log_set_level(OBX_LOG_INFO); /* the capture still sees every line */
        root.write("config/mem_scan.ini", "[config]\nsqlite_num = 500\nscan_max_time = 10\n"
                                          "process_live_time = 60\nrescan_max_time = 100\n");
        g_host_calls.reset();
        fake_switch_set(1, 0, 1, 1);
        /* The plugin keeps the switch record it found for the process's
         * life; each case starts with none bound, as in a fresh agent. */
        ASSERT_EQ(kvo_mem_scan_running(), 0) << "a worker outlived the previous case";
        mem_scan_forget_switch_for_tests();
        log.install();
    }

    void TearDown() override
    {
        /* Never leave a worker behind: the process exits next. */
        if (kvo_mem_scan_running()) {
            obx_set_module_dir(fakes_dir().c_str());
            fake_switch_set(1, 0, 0, 0);
            EXPECT_TRUE(wait_running(0));
        }
        log.remove();
        kvo_pid_source_set(nullptr, nullptr);
        kvo_clock_set(nullptr);
    }

    void start_and_wait(int nth)
    {
        ASSERT_EQ(kvo_mem_scan_init(), 0);
        ASSERT_TRUE(log.wait_count(k_started, nth, OBX_LOG_INFO));
    }

    void stop_and_wait(int nth)
    {
        fake_switch_set(1, 0, 0, 0);
        ASSERT_TRUE(wait_running(0));
        EXPECT_EQ(log.count(k_exited, OBX_LOG_INFO), nth);
    }

    temp_root root;
    frame_log log;
};

TEST_F(frame_lifecycle, second_start_while_running_is_refused)
{
    start_and_wait(1);
    EXPECT_EQ(kvo_mem_scan_init(), 0);
    EXPECT_EQ(log.count("kvo_memory_scan thread already runing.", OBX_LOG_DEBUG), 1);
    EXPECT_EQ(log.count("kvo_memory_scan plugin init", OBX_LOG_INFO), 1);
    ASSERT_TRUE(log.wait_more_passes(5));
    EXPECT_EQ(g_host_calls.reg_ipc_handler.load(), 1);
    EXPECT_EQ(log.count(k_started), 1);
    stop_and_wait(1);
}

TEST_F(frame_lifecycle, switch_off_stops_and_next_start_initialises_afresh)
{
    start_and_wait(1);
    stop_and_wait(1);
    EXPECT_EQ(g_host_calls.unreg_ipc_handler.load(), 1);
    EXPECT_EQ(g_host_calls.unload_keepalive_resource.load(), 1);

    /* The settings file is read again at the next start. */
    root.write("config/mem_scan.ini", "[config]\nscan_max_time = 7\n");
    fake_switch_set(1, 0, 1, 1);
    start_and_wait(2);
    EXPECT_EQ(log.count("kvo_memory_scan thread already runing."), 0);
    EXPECT_EQ(g_host_calls.reg_ipc_handler.load(), 2);
    EXPECT_EQ(g_host_calls.reg_module.load(), 2);
    EXPECT_EQ(log.count("scan_max_time[10]-sqlite_max_num[500]-process_live_time[60]"), 1);
    EXPECT_EQ(log.count("scan_max_time[7]-sqlite_max_num[100000]-process_live_time[60000]"), 1);
    stop_and_wait(2);
}

TEST_F(frame_lifecycle, teardown_messages_come_in_order)
{
    start_and_wait(1);
    stop_and_wait(1);
    std::vector<test_log_line> lines = log.lines();
    int started = -1, exited = -1;
    for (int i = 0; i < (int)lines.size(); i++) {
        if (lines[i].text == k_started)
            started = i;
        if (lines[i].text == k_exited)
            exited = i;
    }
    ASSERT_GE(started, 0);
    EXPECT_GT(exited, started);
    EXPECT_EQ(exited, (int)lines.size() - 1) << "nothing is logged after the exit line";
}

TEST_F(frame_lifecycle, keepalive_module_lives_with_the_worker)
{
    start_and_wait(1);
    obx_keepalive_entry e[8];
    int n = obx_keepalive_list(e, 8);
    int found = -1;
    for (int i = 0; i < n && i < 8; i++) {
        if (std::string(e[i].name) == "mem_scan")
            found = i;
    }
    ASSERT_GE(found, 0);
    EXPECT_EQ(e[found].timeout_s, 300);
    /* The 30-second keep-alive timer runs inside the main loop's pump. */
    uint64_t first_stamp = e[found].last_ms;
    ASSERT_TRUE(log.wait_more_passes(65));
    n = obx_keepalive_list(e, 8);
    ASSERT_GT(n, found);
    EXPECT_GE(e[found].last_ms, first_stamp + 30000);
    EXPECT_EQ(e[found].stale, 0);
    stop_and_wait(1);
    n = obx_keepalive_list(e, 8);
    for (int i = 0; i < n && i < 8; i++)
        EXPECT_NE(std::string(e[i].name), "mem_scan");
}

TEST_F(frame_lifecycle, every_idle_pass_sleeps_one_second)
{
    uint64_t t0 = get_uptime_msec();
    start_and_wait(1);
    ASSERT_TRUE(log.wait_more_passes(50));
    stop_and_wait(1);
    uint64_t passes = log.passes();
    uint64_t slept = get_uptime_msec() - t0;
    /* Only the passes move the virtual clock; the last pass may have been
     * cut short by the switch before it logged, or have seen the switch off
     * before its pause and left without taking it. */
    EXPECT_GE(slept, (passes - 1) * 1000);
    EXPECT_LE(slept, (passes + 1) * 1000);
}

/* Which record settings keep the worker scanning. */
struct switch_case {
    uint16_t in_force;
    uint32_t mode;
    int16_t mem_scan;
    int16_t mem_scan_alt;
    int scan_on;
};

static const switch_case k_switch_cases[] = {
    {0, 0, 0, 0, 1},  /* not in force: flags do not matter */
    {0, 7, 0, 0, 1},
    {1, 0, 1, 0, 1},  /* mode 0: mem_scan counts */
    {1, 0, 0, 1, 0},
    {1, 3, 0, 1, 1},  /* mode not 0: mem_scan_alt counts */
    {1, 3, 1, 0, 0},
    {2, 0, -1, 0, 1}, /* any non-zero flag is on */
    {1, 0x80000000u, 1, 0, 0},
};

TEST(frame_switch, record_decides_by_in_force_then_mode)
{
    for (const switch_case &c : k_switch_cases) {
        ms_conf conf = {};
        conf.in_force = c.in_force;
        conf.mode = c.mode;
        conf.mem_scan = c.mem_scan;
        conf.mem_scan_alt = c.mem_scan_alt;
        EXPECT_EQ(ms_conf_scan_on(&conf), c.scan_on)
            << "in_force " << c.in_force << " mode " << c.mode << " flags " << c.mem_scan << "/"
            << c.mem_scan_alt;
    }
}

TEST_F(frame_lifecycle, switch_not_in_force_keeps_scanning_with_both_flags_off)
{
    /* The worker reads the record's fields one by one, without a lock, while
     * the test writes them one by one: a pass that read a field before a
     * change and another after it would see a record that was never set
     * (in force with a flag already off) and stop. So each change moves one
     * field at a time between records that all keep scanning on, and waits
     * two passes (the read in progress ends within the first) before the
     * next. */
    auto step = [this](uint16_t in_force, uint32_t mode, int16_t mem_scan, int16_t mem_scan_alt) {
        fake_switch_set(in_force, mode, mem_scan, mem_scan_alt);
        return log.wait_more_passes(2);
    };
    start_and_wait(1);
    ASSERT_TRUE(step(0, 0, 1, 1));
    ASSERT_TRUE(step(0, 0, 0, 0));
    ASSERT_TRUE(log.wait_more_passes(20));
    EXPECT_EQ(kvo_mem_scan_running(), 1);
    /* Mode 1 reads the second flag only. */
    ASSERT_TRUE(step(0, 1, 0, 0));
    ASSERT_TRUE(step(0, 1, 0, 1));
    ASSERT_TRUE(step(1, 1, 0, 1));
    ASSERT_TRUE(log.wait_more_passes(20));
    EXPECT_EQ(kvo_mem_scan_running(), 1);
    fake_switch_set(1, 1, 1, 0);
    ASSERT_TRUE(wait_running(0));
    EXPECT_EQ(log.count(k_exited), 1);
}

TEST_F(frame_lifecycle, failed_ipc_registration_still_tears_down_once)
{
    g_host_calls.fail_reg_ipc_handler = 13;
    ASSERT_EQ(kvo_mem_scan_init(), 0);
    ASSERT_TRUE(log.wait_count(k_exited, 1, OBX_LOG_INFO));
    ASSERT_TRUE(wait_running(0));
    EXPECT_EQ(log.count("init_ipc_handle failed, error: 13", OBX_LOG_ERROR), 1);
    EXPECT_EQ(g_host_calls.unreg_ipc_handler.load(), 1);
    EXPECT_EQ(g_host_calls.unload_keepalive_resource.load(), 1);
    /* Later steps never ran. */
    EXPECT_EQ(g_host_calls.load_keepalive_resource.load(), 0);
    EXPECT_EQ(log.count(k_started), 0);
    EXPECT_EQ(log.passes(), 0u);

    /* The plugin stays stopped until the host starts it again. */
    g_host_calls.fail_reg_ipc_handler = 0;
    start_and_wait(1);
    stop_and_wait(2);
}

TEST_F(frame_lifecycle, unusable_socket_directory_fails_the_start)
{
    /* <root>/var/run is a file: the real registration cannot listen. */
    root.write("var/run", "not a directory");
    ASSERT_EQ(kvo_mem_scan_init(), 0);
    ASSERT_TRUE(log.wait_count(k_exited, 1));
    ASSERT_TRUE(wait_running(0));
    EXPECT_EQ(g_host_calls.unreg_ipc_handler.load(), 1);
    EXPECT_EQ(g_host_calls.unload_keepalive_resource.load(), 1);
    EXPECT_EQ(log.count(k_started), 0);
    EXPECT_TRUE(log.has_prefix("init_ipc_handle failed, error: ", OBX_LOG_ERROR));
}

TEST_F(frame_lifecycle, thread_that_cannot_start_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_host_calls.fail_thread_create = 11;
    /* The death test's child runs this case's set-up again, in a tree of
     * its own, and exits without the tear-down: it removes that tree at
     * its exit. */
    EXPECT_EXIT(
        {
            static std::string child_root;
            child_root = root.path();
            atexit([] { std::filesystem::remove_all(child_root); });
            kvo_mem_scan_init();
        },
        ::testing::ExitedWithCode(255), "create memory scan thread failed\\.");
    g_host_calls.fail_thread_create = 0;
}

/* Without a switch module the plugin scans as if no switch were in force,
 * and the loader tries again (and says so) on every pass. */
TEST_F(frame_lifecycle, missing_switch_module_keeps_scanning_and_retries)
{
    temp_root empty;
    obx_set_module_dir(empty.path().c_str());
    start_and_wait(1);
    ASSERT_TRUE(log.wait_more_passes(5));
    EXPECT_EQ(kvo_mem_scan_running(), 1);
    EXPECT_GE(log.count_prefix("load switch module failed, errno: ", OBX_LOG_WARN), 5);

    /* The module appears: the next pass binds it and obeys it. */
    obx_set_module_dir(fakes_dir().c_str());
    fake_switch_set(1, 0, 0, 0);
    ASSERT_TRUE(wait_running(0));
    EXPECT_EQ(log.count(k_exited), 1);
}

TEST_F(frame_lifecycle, switch_module_without_record_is_closed_and_retried)
{
    obx_set_module_dir((fakes_dir() + "/nosym").c_str());
    start_and_wait(1);
    ASSERT_TRUE(log.wait_more_passes(3));
    EXPECT_GE(log.count_prefix("module_switch load g_ms_conf symbol failed, errno: ", OBX_LOG_WARN),
              3);
    EXPECT_EQ(kvo_mem_scan_running(), 1);
}
