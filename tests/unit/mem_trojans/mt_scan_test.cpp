/* Scanning one process through the scripted engine: the target handed over,
 * the summary and GUID kept for the report, what never reports, progress
 * events with their pause and keep-alive refresh, other events, and a stop
 * served during the pause. */
#include "mt_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/obxbase.h"
#include "mem_scan_impl.h"
#include "platform/win32.h"

namespace {

class Scan : public MemTrojans {
protected:
    void SetUp() override
    {
        MemTrojans::SetUp();
        ASSERT_EQ(mem_trojans_init(), 0);
        log.clear();
        /* The calls of the scans alone: the start asked for the summary
         * once too (the number of rules loaded). */
        memset(script.calls, 0, sizeof script.calls);
    }
    void TearDown() override
    {
        mem_trojans_deinit();
        MemTrojans::TearDown();
    }
};

TEST_F(Scan, TheProcessIsHandedOverAndItsMatchingRulesReported)
{
    // An arbitrary non-null value: the test only checks that what the lookup returned is what the
    // scan is given.
    script.target_value = (void *)0x5150;
    script_record(0, "R1", 9, 2);
    // The top bit is set on purpose: the GUID must appear in the log as 9223372036854775809, and a
    // signed conversion would print a negative number.
    process_info p = make_record(4242, 0x8000000000000001ull, "java -jar app.jar", "/usr/bin/java");
    EXPECT_EQ(mem_trojans_scan(&p), 1);
    EXPECT_EQ(script.seen_target.pid, 4242u);
    EXPECT_EQ(std::string(script.seen_path), "/usr/bin/java");
    EXPECT_EQ(std::string(script.seen_cmd_line), "java -jar app.jar");
    EXPECT_EQ(script.seen_target.target, nullptr); /* filled only after the lookup */
    EXPECT_EQ(script.scanned_target, (void *)0x5150);
    EXPECT_EQ(g_cur_proc_guid, 0x8000000000000001ull);
    ASSERT_EQ(g_detection_info.count, 1);
    EXPECT_STREQ(g_detection_info.records[0].rule_id, "R1");
    EXPECT_TRUE(log.has("intact proc_cmdline: java -jar app.jar", 3));
    EXPECT_TRUE(log.has("== start mem trojans scan, pid[4242], pFilePath[/usr/bin/java].", 3));
    EXPECT_TRUE(log.has("== stop mem trojans scan, used time: 0 ", 3));
    /* The resend filter decided on the summary. */
    EXPECT_TRUE(log.has("== match rule: proc_guid[9223372036854775809], rule_id[R1], "
                         "rule_name[name of R1], rule_version[1.0], score[9]",
                         2));
    EXPECT_EQ(script.stale_scanner_calls, 0);
}

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed
// comparison.
std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(Scan, AMatchedBlockIsDumpedAndARepeatedDetectionInsideTheWindowIsFiltered)
{
    // sizeof counts the terminating zero too, so the event, the MD5 and the expected file content
    // all cover the same 20 bytes.
    static const uint8_t k_block[] = "planted block bytes";
    script.target_value = (void *)0x5150;
    script_record(0, "R1", 9, 1);
    md_fake_event *e = &script.events[script.event_count++];
    e->event = MD_EVENT_BLOCK_MATCHED;
    // Ties the matched block to record 0 of the summary, the R1 scripted above.
    e->record = 0;
    e->size = sizeof k_block;
    e->data = k_block;
    process_info p = make_record(300, 0x8000000000000002ull, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 1);
    char md5[33] = {0};
    mem_trojans_md5_hex(md5, k_block, sizeof k_block);
    // The dump is named after the MD5 of its content, so the test can work out the path from the
    // block alone.
    std::string dump = in_root("var/mem_block/") + md5;
    EXPECT_EQ(file_text(dump), std::string((const char *)k_block, sizeof k_block));
    EXPECT_FALSE(log.has("dump mem block failed."));
    /* The same detection again, ten seconds later and so within
     * filter_interval_time: suppressed. */
    Sleep(10000);
    // Drops the lines of the first scan, so the "is filtered" line can only come from the second.
    log.clear();
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_TRUE(log.has("event guid[9223372036854775810] is filtered.", 3));
    /* A rescan reports it all the same. */
    g_rescan_flag = 1;
    EXPECT_EQ(mem_trojans_scan(&p), 1);
    // The flag is global; left set, it would let later scans past the resend filter.
    g_rescan_flag = 0;
}

TEST_F(Scan, AFailedDumpIsLoggedAndTheScanGoesOn)
{
    static const uint8_t k_block[] = "planted block bytes";
    /* A file where the dump directory belongs. */
    std::ofstream(in_root("var/mem_block")) << "x";
    script.target_value = (void *)0x5150;
    script_record(0, "R1", 9, 1);
    md_fake_event *e = &script.events[script.event_count++];
    e->event = MD_EVENT_BLOCK_MATCHED;
    e->size = sizeof k_block;
    e->data = k_block;
    // Placed after the block so that delivered == 2 proves the callback did not cancel the scan
    // when the dump failed.
    script_events(MD_EVENT_PROGRESS, 1);
    process_info p = make_record(300, 17, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 1);
    EXPECT_TRUE(log.has("dump mem block failed.", 1));
    EXPECT_EQ(script.delivered, 2);
}

TEST_F(Scan, WithoutATargetNothingIsScannedAndTheLastScanStaysForTheReport)
{
    script.target_value = (void *)0x5150;
    script_record(0, "R1", 9, 2);
    process_info a = make_record(100, 1111, "a", "/a");
    ASSERT_EQ(mem_trojans_scan(&a), 1);
    md_detection_info before = g_detection_info;

    script.target_value = nullptr;
    script_record(0, "R2", 9, 0);
    process_info b = make_record(200, 2222, "b", "/b");
    EXPECT_EQ(mem_trojans_scan(&b), 0);
    EXPECT_EQ(script.calls[MDF_SCAN_PROCESS], 1);
    EXPECT_EQ(script.calls[MDF_GET_DETECTION_INFO], 1);
    EXPECT_EQ(g_cur_proc_guid, 1111u);
    EXPECT_EQ(g_detection_info.count, before.count);
    EXPECT_EQ(g_detection_info.records, before.records);
    EXPECT_EQ(g_detection_info.hits, before.hits);
    EXPECT_FALSE(log.has("== start mem trojans scan, pid[200], pFilePath[/b]."));
    /* The summary stays, but no report may name it: b was not scanned, and
     * the scan that started for b ended a's claim to it. */
    EXPECT_FALSE(mt_summary_is_of(&b));
    EXPECT_FALSE(mt_summary_is_of(&a));
    script.target_value = (void *)0x5150;
    (void)mem_trojans_scan(&a);
    EXPECT_TRUE(mt_summary_is_of(&a));
}

struct summary_case {
    const char *what;
    uint32_t score;
    int32_t hits;
    uint32_t threshold;
    int32_t expected;
};

// All but the last row fail one half of the test, hits above zero or score at least the threshold.
// The last has score 4 against threshold 4 and must report, so the comparison includes equality.
const summary_case k_summaries[] = {
    {"no hits", 9, 0, 4, 0},
    {"negative hits", 9, -1, 4, 0},
    {"score below the threshold", 3, 5, 4, 0},
    {"score below a threshold of 11", 10, 5, 11, 0},
    {"score at the threshold", 4, 1, 4, 1},
};

TEST_F(Scan, OnlyRecordsWithHitsAndEnoughScoreMakeAScanReport)
{
    script.target_value = (void *)0x5150;
    // Every scan below gets a GUID of its own, starting at 501. With a repeated one the resend
    // filter could suppress a detection, and a 0 would no longer tell which check produced it.
    uint64_t guid = 500;
    for (const summary_case &c : k_summaries) {
        SCOPED_TRACE(c.what);
        score_upload_threshold = c.threshold;
        memset(script.records, 0, sizeof script.records);
        // script_record() never lowers the count, so it is reset by hand.
        script.record_count = 0;
        script_record(0, "R1", c.score, c.hits);
        process_info p = make_record(300, ++guid, "p", "/p");
        EXPECT_EQ(mem_trojans_scan(&p), c.expected);
    }
    /* Two records that each fail one half of the test do not add up. */
    script.record_count = 0;
    score_upload_threshold = 4;
    // R1 has the score but no hits, and R2 has 7 hits but scores 3 against a threshold of 4.
    // Combining the hits of one with the score of the other would wrongly report.
    script_record(0, "R1", 9, 0);
    script_record(1, "R2", 3, 7);
    process_info p = make_record(300, ++guid, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    /* An empty summary reports nothing. */
    script.record_count = 0;
    p = make_record(300, ++guid, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 0);
}

// The event count runs on across scans, so the refreshes fall on events 3, 6, 9 and 12 and not on
// the third event of each scan. A refresh comes before its own event's pause: at event 12 eleven
// pauses of 1000 ms have passed, hence 11000.
TEST_F(Scan, ProgressEventsPauseEachAndRefreshTheKeepAliveOnEveryThirdOfThePluginsLife)
{
    ASSERT_EQ(reg_module("mem_scan", 300), 0);
    script.target_value = (void *)0x5150;
    script_events(MD_EVENT_PROGRESS, 4);
    scan_interval_time = 1000;
    // Returns 0 when mem_scan is not registered; subtracting t0 then wraps to a huge number and
    // the check fails. The list may report more entries than the array holds, so the loop is
    // bounded by both.
    auto last_stamp = [] {
        obx_keepalive_entry e[8];
        int n = obx_keepalive_list(e, 8);
        for (int i = 0; i < n && i < 8; i++)
            if (std::string(e[i].name) == "mem_scan")
                return e[i].last_ms;
        return (uint64_t)0;
    };
    // Time is virtual and moves with the pauses, which is why exact differences can be expected.
    uint64_t t0 = get_uptime_msec();
    process_info p = make_record(300, 9, "p", "/p");
    /* Events 1-4: refreshed at 3, after two pauses. */
    mem_trojans_scan(&p);
    EXPECT_EQ(get_uptime_msec() - t0, 4000u);
    EXPECT_EQ(last_stamp() - t0, 2000u);
    /* Events 5-8: at 6, one pause into this scan. */
    mem_trojans_scan(&p);
    EXPECT_EQ(last_stamp() - t0, 5000u);
    /* Events 9-12: at 9 and at 12, the last after three pauses. */
    mem_trojans_scan(&p);
    EXPECT_EQ(last_stamp() - t0, 11000u);
    EXPECT_EQ(sleeps(), 12);
    unload_keepalive_resource();
}

TEST_F(Scan, AnIntervalOfZeroTakesNoPause)
{
    script.target_value = (void *)0x5150;
    script_events(MD_EVENT_PROGRESS, 10);
    scan_interval_time = 0;
    uint64_t t0 = get_uptime_msec();
    process_info p = make_record(300, 9, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_EQ(get_uptime_msec(), t0);
    // Checked besides the clock, because a sleep of zero length would leave the time unchanged and
    // still count as a pause.
    EXPECT_EQ(sleeps(), 0);
    EXPECT_EQ(script.delivered, 10);
}

TEST_F(Scan, OtherEventsAreLoggedAndIgnored)
{
    script.target_value = (void *)0x5150;
    script_events(MD_EVENT_SCAN_BEGIN, 1);
    script_events(MD_EVENT_SCAN_END, 1);
    // 77 stands for an event number the callback has no case for; it must be logged like the
    // others and not end the scan.
    script_events(77, 1);
    uint64_t t0 = get_uptime_msec();
    process_info p = make_record(300, 9, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_TRUE(log.has("recv: 1, dont handle.", 3));
    EXPECT_TRUE(log.has("recv: 3, dont handle.", 3));
    EXPECT_TRUE(log.has("recv: 77, dont handle.", 3));
    EXPECT_EQ(script.delivered, 3);
    EXPECT_EQ(script.cancelled, 0);
    EXPECT_EQ(get_uptime_msec(), t0);
}

// Calls the callback directly, with no scan running and no switch bound, which counts as scanning
// being on. Null scanner, context and, for an unhandled event, null data must all be accepted.
TEST_F(Scan, TheCallbackReturnsZeroForEveryEventWhileScanningIsOn)
{
    int dummy = 0;
    md_progress_event progress = {};
    EXPECT_EQ(mem_trojans_callback(&dummy, MD_EVENT_SCAN_BEGIN, &progress, &dummy), 0);
    EXPECT_EQ(mem_trojans_callback(nullptr, MD_EVENT_PROGRESS, &progress, nullptr), 0);
    EXPECT_EQ(mem_trojans_callback(nullptr, 42, nullptr, nullptr), 0);
}

TEST_F(Scan, AStopDuringTheProgressPauseEndsTheScanAtOnceAndItCountsAsNotDone)
{
    bind_switch();
    script.target_value = (void *)0x5150;
    // This record would make the scan return 1 if it ran to its end, so the -1 below shows that
    // the stop takes precedence over a match.
    script_record(0, "R1", 9, 1);
    script_events(MD_EVENT_PROGRESS, 20);
    /* The default pause: twenty events would take 40 s. */
    switch_off_at_sleep(2);
    uint64_t t0 = get_uptime_msec();
    process_info p = make_record(300, 9, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), -1);
    EXPECT_EQ(script.delivered, 2);
    EXPECT_EQ(script.cancelled, 1);
    EXPECT_EQ(sleeps(), 2);
    // An upper limit only: two full pauses of 2000 ms make 4000, and the second may end early once
    // the switch is off.
    EXPECT_LE(get_uptime_msec() - t0, 4000u);
    /* Nothing was decided for the report: the resend filter never ran. */
    EXPECT_FALSE(log.has("== match rule: proc_guid[9], rule_id[R1], rule_name[name of R1], "
                          "rule_version[1.0], score[9]"));
    EXPECT_TRUE(log.has("mem trojans scan of pid[300] cut short by a stop: not done", 2));
    /* The summary was still taken, so it never points at arrays of an
     * earlier scan. */
    EXPECT_EQ(script.calls[MDF_GET_DETECTION_INFO], 1);
}

// With no pause to notice the stop in, the switch must still be looked at on each progress event:
// the first of five already cancels.
TEST_F(Scan, ASwitchAlreadyOffEndsTheScanAtTheFirstProgressEventEvenWithoutPause)
{
    bind_switch();
    scan_interval_time = 0;
    script.target_value = (void *)0x5150;
    script_events(MD_EVENT_PROGRESS, 5);
    set_switch(0);
    process_info p = make_record(300, 9, "p", "/p");
    EXPECT_EQ(mem_trojans_scan(&p), -1);
    EXPECT_EQ(script.delivered, 1);
    EXPECT_EQ(sleeps(), 0);
    /* Switched on again, the next scan runs whole and is done. */
    set_switch(1);
    // No record is scripted, so a completed scan returns 0, distinct from the -1 of one cut short.
    // The fake counts delivered and cancelled anew for each scan, hence 5 and not 6.
    EXPECT_EQ(mem_trojans_scan(&p), 0);
    EXPECT_EQ(script.delivered, 5);
    EXPECT_EQ(script.cancelled, 0);
}

} // namespace
