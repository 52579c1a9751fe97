/* A switch-off is served between two processes: the walk's 100 ms pauses and
 * the passes end at once instead of finishing their step. The switch is the
 * fake module switch, bound as the plugin binds it; a hook on the virtual
 * clock turns it off at a chosen pause. */
#include <dlfcn.h>

#include "switch_seam.h"
#include "pipeline_fixture.h"
#include "platform/win32.h"
#include "plugins/module_switch.h"

namespace {

class Stop : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
        volatile ms_conf *sw = bind_fake_switch(KVO_BINARY_DIR "/tests/fakes/cap_process");
        ASSERT_NE(sw, nullptr);
        switch_at_sleep_install(sw);
    }
    void TearDown() override
    {
        switch_at_sleep_remove();
        mem_scan_forget_switch_for_tests();
        Pipeline::TearDown();
    }
    /* n scripted processes that all exist and pass no filter. */
    void present(int n)
    {
        for (int i = 0; i < n; i++) {
            uint32_t pid = test_pid_above_max() + (uint32_t)i;
            pids.push_back(pid);
            add_record(make_record(pid, "", "/p"));
        }
    }
};

TEST_F(Stop, WalkStepEndsAtThePauseThatSeesTheSwitchOff)
{
    present(200);
    create_proc_snapshot();
    ASSERT_NE(g_proc_snapshot, nullptr);
    g_switch_at_sleep.off_at = 7;
    enum_process(&g_proc_snapshot);
    /* The seventh pause turned scanning off: no eighth pause is taken and
     * the step returns with the walk unfinished. */
    EXPECT_EQ(g_switch_at_sleep.sleeps, 7);
    EXPECT_TRUE(mem_scan_stopping());
    /* Switched off before the step begins, a step takes no pause at all. */
    enum_process(&g_proc_snapshot);
    EXPECT_EQ(g_switch_at_sleep.sleeps, 7);
}

TEST_F(Stop, WalkWithoutStopPausesBetweenEveryProcess)
{
    present(20);
    create_proc_snapshot();
    enum_process(&g_proc_snapshot);
    EXPECT_EQ(g_proc_snapshot, nullptr); /* walked to its end */
    ASSERT_EQ(g_switch_at_sleep.sleeps, 19);
    for (uint32_t ms : g_switch_at_sleep.slept_ms)
        EXPECT_EQ(ms, 100u);
}

TEST_F(Stop, ScanPassEndsAfterTheCurrentProcess)
{
    for (int i = 0; i < 4; i++) {
        uint32_t c = spawn_child(std::to_string(2600 + i));
        process_info r = make_record(c, "sleep " + std::to_string(2600 + i), k_sleep_path);
        ASSERT_EQ(add_proc_to_cache(&scan_queue, &r), 0);
    }
    scan_ms = 1000;
    g_switch_at_sleep.off_at = 2; /* during the second process's scan */
    scan_once(&scan_queue);
    EXPECT_EQ(scans.size(), 2u);
    EXPECT_EQ(fifo_saved_element(scan_queue.scan_cache), 2u);
}

TEST_F(Stop, RescanWalkEndsAtTheSwitchOffAndTheRequestIsAbandonedWithItsOutcome)
{
    present(50);
    uint32_t c = spawn_child("2700");
    pids.push_back(c);
    add_record(make_record(c, "sleep 2700", k_sleep_path));
    g_switch_at_sleep.off_at = 3;
    rescan_submit("sleep 2700", k_sleep_path);
    EXPECT_EQ(g_switch_at_sleep.sleeps, 3);
    /* The match at the end was never reached; the request is not told
     * "nothing matched" while it waits ... */
    EXPECT_TRUE(reports.empty());
    ASSERT_EQ(rescan_request_count(), 1);
    /* ... and the stop gives it its last outcome. */
    rescan_abandon_requests();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].revalidation, 4);
    EXPECT_EQ(reports[0].cmd_line, "sleep 2700");
    EXPECT_EQ(rescan_request_count(), 0);
}

TEST_F(Stop, RescanScanCutShortByAStopIsNotReportedClean)
{
    uint32_t c = spawn_child("2750");
    pids.push_back(c);
    add_record(make_record(c, "sleep 2750", k_sleep_path));
    rescan_submit("sleep 2750", k_sleep_path);
    ASSERT_EQ(fifo_saved_element(rescan_queue.scan_cache), 1u);
    /* The scanner answers -1 for a scan that a stop cut short. */
    scan_result[(int32_t)c] = -1;
    scan_ms = 1000;
    g_switch_at_sleep.off_at = 1;
    rescan_once(&rescan_queue);
    EXPECT_TRUE(reports.empty()); /* no "clean" for a scan not done */
    ASSERT_EQ(rescan_request_count(), 1);
    rescan_abandon_requests();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].revalidation, 4);
}

} // namespace
