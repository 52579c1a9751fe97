/* The scan scheduler: scan passes within their budget, what is stored in the
 * scan cache, rescan passes and their outcome reports, and the single-process
 * scan. */
#include "config.h"
#include "mem_scan_sqlite.h"
#include "pipeline_fixture.h"

namespace {

class Sched : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
    }
    /* n live children queued into q as the records of one rescan request:
     * they share its command line and path. */
    std::vector<uint32_t> queue_request(int n, int base)
    {
        // The records share this command line even though each child really runs with its own
        // number; the pipeline gets the record's text.
        std::string cmd = "sleep " + std::to_string(base);
        rescan_request *req = rescan_request_open(cmd.c_str(), k_sleep_path);
        EXPECT_NE(req, nullptr);
        std::vector<uint32_t> out;
        for (int i = 0; i < n; i++) {
            uint32_t c = spawn_child(std::to_string(base + i));
            process_info r = make_record(c, cmd, k_sleep_path);
            EXPECT_EQ(add_proc_to_cache(&rescan_queue, &r), 0);
            // The records go straight into the queue instead of through rescan_submit, so the
            // request's count has to be kept in step by hand.
            req->queued++;
            out.push_back(c);
        }
        return out;
    }
    // Opens no rescan request and gives each record its own command line. The queue holds four
    // records, so a larger n fails on the fifth unless the queue is drained.
    std::vector<uint32_t> queue_children(proc_cache &q, int n, int base)
    {
        std::vector<uint32_t> out;
        for (int i = 0; i < n; i++) {
            uint32_t c = spawn_child(std::to_string(base + i));
            process_info r = make_record(c, "sleep " + std::to_string(base + i), k_sleep_path);
            EXPECT_EQ(add_proc_to_cache(&q, &r), 0);
            out.push_back(c);
        }
        return out;
    }
    api_info &entry() { return g_api_table.api[0]; }
};

// Each scan takes 12 s of a 30 s budget. After two scans 24 s are spent and a third still starts;
// after it 36 s are spent and the pass ends with one record left. The budget is thus checked
// between scans and can be overrun by the last one.
TEST_F(Sched, PassStopsOnceTheBudgetIsSpent)
{
    g_settings.scan_max_time = 30;
    scan_ms = 12000;
    auto pids = queue_children(scan_queue, 4, 1200);
    scan_once(&scan_queue);
    EXPECT_EQ(scans.size(), 3u);
    EXPECT_TRUE(has_line("scan once timeout,spend[36000 ms]", 3));
    EXPECT_EQ(fifo_saved_element(scan_queue.scan_cache), 1u);
    // The batch runs from start up to but not including end, so only index 3, the fourth process,
    // is still to do.
    EXPECT_EQ(scan_queue.repeat_cache.start, 3);
    EXPECT_EQ(scan_queue.repeat_cache.end, 4);
    // Read now, because the next pass moves on through the batch.
    uint32_t fourth_crc = scan_queue.repeat_cache.proc[3].proc_crc;

    log.clear();
    // The second pass resumes the old batch at index 3 instead of building a new one.
    scan_once(&scan_queue);
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[3].pid, (int32_t)pids[3]);
    EXPECT_EQ(count_prefix("pick "), 0); /* no new batch */
    EXPECT_EQ(cache_rows().count(fourth_crc), 1u); /* stored under its own entry */
    EXPECT_EQ(cache_rows().size(), 4u);
}

struct result_case {
    const char *name;
    int32_t scan;
    int32_t report;      /* result of the report function */
    bool stored;
    int32_t stored_result;
    uint64_t threat, fail;
    size_t reports;
};

// A scan value of -1 counts as a failure and leaves no row, while 0 and 7 are stored as they are.
// A value of 1 counts as a threat and is reported, and its row is stored only if the report
// succeeds.
TEST_F(Sched, WhatAScanLeavesInTheCacheAndCounters)
{
    const result_case cases[] = {
        {"clean", 0, 0, true, 0, 0, 0, 0},
        {"other_value", 7, 0, true, 7, 0, 0, 0},
        {"failed", -1, 0, false, 0, 0, 1, 0},
        {"threat_reported", 1, 0, true, 1, 1, 0, 1},
        {"threat_report_failed", 1, -3, false, 0, 1, 0, 1},
    };
    int base = 1300;
    for (const result_case &c : cases) {
        scans.clear();
        reports.clear();
        // The counters add up over passes, so each case starts them from zero.
        entry().scan_sum = entry().scan_threat_num = entry().scan_fail_num = 0;
        auto pids = queue_children(scan_queue, 1, base++);
        scan_result[(int32_t)pids[0]] = c.scan;
        report_result = c.report;
        scan_once(&scan_queue);
        // One queued record makes a batch of one, found in slot 0. The row is looked up by this
        // crc because rows of earlier cases may still be in the table.
        uint32_t crc = scan_queue.repeat_cache.proc[0].proc_crc;
        auto rows = cache_rows();
        EXPECT_EQ(rows.count(crc) == 1, c.stored) << c.name;
        if (c.stored) {
            EXPECT_EQ(rows[crc].first, c.stored_result) << c.name;
        }
        EXPECT_EQ(entry().scan_sum, 1u) << c.name;
        EXPECT_EQ(entry().scan_threat_num, c.threat) << c.name;
        EXPECT_EQ(entry().scan_fail_num, c.fail) << c.name;
        EXPECT_EQ(reports.size(), c.reports) << c.name;
        if (c.reports) {
            EXPECT_EQ(reports[0].revalidation, 0) << c.name;
        }
    }
    // The fifth case ran with base 1304, the one whose report fails.
    EXPECT_TRUE(has_line("==upload process[sleep 1304] info error.", 0));
}

// A matching row is present in both rounds, so only skip_repeat decides whether the process is
// scanned again.
TEST_F(Sched, RepeatSkipsOnlyEntriesThatAskForIt)
{
    for (uint32_t skip : {0u, 1u}) {
        scans.clear();
        entry().skip_repeat = skip;
        auto pids = queue_children(scan_queue, 1, 1400 + (int)skip);
        scan_queue.repeat_cache.start = scan_queue.repeat_cache.end = 0;
        // Run once by hand just to learn the crc and times the pipeline computes for this process.
        // The record stays in the queue, and the indexes are reset below so that scan_once builds
        // the batch anew.
        build_repeat_cache(scan_queue.scan_cache, &scan_queue.repeat_cache);
        const repeat_proc &e = scan_queue.repeat_cache.proc[0];
        // Must use the entry's own crc and both times, so that the planted row describes this very
        // process.
        insert_row(e.proc_crc, k_sleep_path, e.modify_time, e.proc_create_time, 0, "x");
        scan_queue.repeat_cache.start = scan_queue.repeat_cache.end = 0;
        scan_once(&scan_queue);
        EXPECT_EQ(scans.size(), skip ? 0u : 1u) << "skip_repeat " << skip;
        // A skipped record leaves the queue just like a scanned one.
        EXPECT_EQ(fifo_saved_element(scan_queue.scan_cache), 0u);
    }
}

struct rescan_case {
    const char *name;
    int matched;
    std::vector<int> threats;     /* indexes of matched processes with a threat */
    uint32_t budget_s;
    /* expected reports as (code, index of the matched process) */
    std::vector<std::pair<int32_t, int>> reports;
};

// Code 2 reports a threat, 3 a finished request and 4 a spent budget. With three processes and a
// threat on the second, 2 is sent for index 1 and 3 for index 2. A threat on the last record sends
// only the 2, which then closes the request.
TEST_F(Sched, RescanReportsItsOutcomes)
{
    const rescan_case cases[] = {
        {"second_of_three_threat", 3, {1}, 1200, {{2, 1}, {3, 2}}},
        {"single_threat", 1, {0}, 1200, {{2, 0}}},
        {"last_threat", 2, {1}, 1200, {{2, 1}}},
        {"three_clean", 3, {}, 1200, {{3, 2}}},
        {"no_budget", 3, {}, 0, {{4, 0}}},
        {"no_budget_first_threat", 3, {0}, 0, {{2, 0}, {4, 1}}},
    };
    int base = 1500;
    input_type = 1;
    for (const rescan_case &c : cases) {
        reports.clear();
        scans.clear();
        scan_result.clear();
        g_settings.rescan_max_time = c.budget_s;
        // Three scans use 3 s, far below 1200 s. With a budget of 0 the first process is still
        // scanned, then the budget is spent: a clean first process carries the 4 itself, a threat
        // sends its 2 and leaves the 4 to the next record.
        scan_ms = 1000;
        auto pids = queue_request(c.matched, base);
        // Moves past the numbers just used, so no two cases share a command line.
        base += c.matched;
        for (int t : c.threats)
            scan_result[(int32_t)pids[t]] = 1;
        uint64_t sum = entry().scan_sum;
        // The limit of five passes makes a queue that never empties fail the checks below instead
        // of hanging the test.
        for (int pass = 0; pass < 5 && fifo_saved_element(rescan_queue.scan_cache) > 0; pass++)
            rescan_once(&rescan_queue);
        // Fatal on a mismatch, because the loop below indexes reports by the expected count.
        ASSERT_EQ(reports.size(), c.reports.size()) << c.name;
        for (size_t i = 0; i < c.reports.size(); i++) {
            EXPECT_EQ(reports[i].revalidation, c.reports[i].first) << c.name << " report " << i;
            EXPECT_EQ(reports[i].pid, (int32_t)pids[c.reports[i].second]) << c.name;
        }
        for (const api_call &s : scans)
            EXPECT_EQ(s.rescan_flag, 1) << c.name;
        EXPECT_EQ(g_rescan_flag, 0);
        EXPECT_EQ(entry().revalidation, 0);
        EXPECT_EQ(entry().scan_sum, sum) << c.name; /* rescans are not counted */
        EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 0u) << c.name;
        EXPECT_EQ(rescan_queue.repeat_cache.start, rescan_queue.repeat_cache.end) << c.name;
        EXPECT_TRUE(cache_rows().empty()) << c.name; /* nothing stored */
        EXPECT_EQ(rescan_request_count(), 0) << c.name;
    }
}

// One process waits in each queue, so the two scans show the flag at 0 for the normal pass and 1
// for the rescan, and it must be back at 0 afterwards.
TEST_F(Sched, RescanFlagOnlyInsideARescansScan)
{
    input_type = 1;
    queue_children(scan_queue, 1, 1600);
    queue_children(rescan_queue, 1, 1601);
    scan_once(&scan_queue);
    rescan_once(&rescan_queue);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].rescan_flag, 0);
    EXPECT_EQ(scans[1].rescan_flag, 1);
    EXPECT_EQ(g_rescan_flag, 0);
    EXPECT_TRUE(has_line("set g_rescan_flag", 2));
}

// When input_type selects no entry, the pass ends before it takes anything from the queue, so both
// records are still there.
TEST_F(Sched, RescanWithoutAnAddressedEntryKeepsItsRecords)
{
    input_type = 9;
    queue_children(rescan_queue, 2, 1700);
    rescan_once(&rescan_queue);
    EXPECT_TRUE(has_line("input type error 9", 2));
    EXPECT_TRUE(scans.empty());
    EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 2u);
}

// Zero and negative pids are refused by value, and 4000000 fails because the scripted plugin has
// no record of it. Only the live child reaches the scan function.
TEST_F(Sched, SingleProcessScan)
{
    uint32_t c = spawn_child("1800");
    add_record(make_record(c, "sleep 1800", k_sleep_path));
    struct {
        int32_t pid;
        size_t scans;
        const char *line;
        int level;
    } cases[] = {
        {-5, 0, "pid[-5] <= 0", 0},
        {0, 0, "pid[0] <= 0", 0},
        {4000000, 0, "get process info error.", 0},
        {(int32_t)c, 1, nullptr, 0},
    };
    for (const auto &k : cases) {
        scans.clear();
        // Cleared for each row, so the checks after the loop see only the lines of the last one;
        // the live child must stay at the end of the table.
        log.clear();
        scan_single_process(k.pid);
        EXPECT_EQ(scans.size(), k.scans) << k.pid;
        if (k.line) {
            EXPECT_TRUE(has_line(k.line, k.level)) << k.pid;
        }
    }
    EXPECT_TRUE(has_line("== process pid:" + std::to_string(c), 3));
    EXPECT_TRUE(has_line("== process cmd_line:sleep 1800", 3));
    EXPECT_TRUE(has_line("===== scan single process [" + std::to_string(c) + "] success =====", 3));
    // The single scan is counted like one of a normal pass, although its result is not stored.
    EXPECT_EQ(entry().scan_sum, 1u);
    EXPECT_TRUE(cache_rows().empty()); /* not recorded */
}

} // namespace
