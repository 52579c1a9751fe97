/* Candidate queues, the snapshot walk, and the search of a rescan request. */
#include "pipeline_fixture.h"

namespace {

const uint32_t k_gone_base = test_pid_above_max();

class Queues : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        write_default_ini("[process_path]\nsum=1\nprocess_path0=/opt/white/\n");
        ASSERT_EQ(start_pipeline(), 0);
        write_file("files/script.sh", "#!/bin/sh\n");
    }
    uint32_t held(proc_cache &q) { return fifo_saved_element(q.scan_cache); }
    std::vector<int32_t> drain(proc_cache &q)
    {
        std::vector<int32_t> out;
        process_info r;
        while (fifo_pop(q.scan_cache, &r, PROC_INFO_SIZE) == 0)
            out.push_back(r.pid);
        return out;
    }
};

TEST_F(Queues, HoldFourRecordsAtMost)
{
    for (int i = 0; i < 4; i++) {
        process_info r = make_record(100 + i, "c", "/p");
        EXPECT_EQ(add_proc_to_cache(&scan_queue, &r), 0);
    }
    process_info fifth = make_record(200, "c", "/p");
    EXPECT_EQ(add_proc_to_cache(&scan_queue, &fifth), -1);
    EXPECT_TRUE(has_line("proc cache has get the max num:5", 3));
    EXPECT_EQ(held(scan_queue), 4u);
    EXPECT_EQ(drain(scan_queue), (std::vector<int32_t>{100, 101, 102, 103}));
}

TEST_F(Queues, WalkOf200ProcessesQueuesFourAtATime)
{
    /* 200 processes; every 20th is a live child that passes the filters,
     * the others fail in turn: no record, empty command line, a creation
     * time that cannot be read, white-listed. */
    std::vector<int32_t> passing;
    for (uint32_t i = 0; i < 200; i++) {
        if (i % 20 == 7) {
            uint32_t c = spawn_child(std::to_string(300 + i));
            add_record(make_record(c, "sleep " + std::to_string(300 + i), k_sleep_path));
            pids.push_back(c);
            passing.push_back((int32_t)c);
            continue;
        }
        uint32_t pid = k_gone_base + i;
        pids.push_back(pid);
        switch (i % 4) {
        case 0:
            break; /* exited: the capture plugin has no record */
        case 1:
            add_record(make_record(pid, "", k_sleep_path));
            break;
        case 2:
            add_record(make_record(pid, "gone", k_sleep_path));
            break;
        case 3:
            add_record(make_record(pid, "white", "/opt/white/tool"));
            break;
        }
    }
    uint64_t t0 = get_uptime_msec();
    create_proc_snapshot();
    HANDLE snap = g_proc_snapshot;
    ASSERT_NE(snap, nullptr);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);

    std::vector<int32_t> seen;
    std::vector<uint32_t> per_step;
    for (int step = 0; step < 3; step++) {
        ASSERT_NE(g_proc_snapshot, nullptr) << "released early, before step " << step + 1;
        enum_process(&g_proc_snapshot);
        per_step.push_back(held(scan_queue));
        for (int32_t p : drain(scan_queue))
            seen.push_back(p);
        if (step < 2) {
            create_proc_snapshot(); /* a held snapshot is not replaced */
            EXPECT_EQ(g_proc_snapshot, snap);
        }
    }
    EXPECT_EQ(per_step, (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(g_proc_snapshot, nullptr);
    EXPECT_EQ(seen, passing);
    /* 100 ms before every process after the first. */
    EXPECT_EQ(get_uptime_msec() - t0, 199u * 100u);
}

TEST_F(Queues, FailedSnapshotIsReleasedByTheNextStep)
{
    fail_snapshot = true;
    create_proc_snapshot();
    EXPECT_TRUE(has_line("create proc snapshot failed.", 0));
    EXPECT_EQ(g_proc_snapshot, INVALID_HANDLE_VALUE);
    enum_process(&g_proc_snapshot);
    EXPECT_EQ(g_proc_snapshot, nullptr);
    EXPECT_EQ(held(scan_queue), 0u);

    /* The next tick takes a good one and the walk starts from the top. */
    fail_snapshot = false;
    uint32_t c = spawn_child("301");
    add_record(make_record(c, "sleep 301", k_sleep_path));
    pids = {c};
    create_proc_snapshot();
    enum_process(&g_proc_snapshot);
    EXPECT_EQ(drain(scan_queue), (std::vector<int32_t>{(int32_t)c}));
    EXPECT_EQ(g_proc_snapshot, nullptr);
}

struct rescan_case {
    const char *name;
    const char *cmd;
    const char *path;
    int32_t expect;
    uint32_t queued;
};

TEST_F(Queues, RescanMatchesWholeCommandLineAndPath)
{
    uint32_t a = spawn_child("401");
    uint32_t b = spawn_child("402");
    add_record(make_record(a, "sleep 401", k_sleep_path));
    add_record(make_record(b, "sleep 402", k_sleep_path));
    uint32_t w = k_gone_base + 1;
    add_record(make_record(w, "white 1", "/opt/white/tool"));
    pids = {k_gone_base, a, b, w};

    const rescan_case cases[] = {
        {"exact", "sleep 402", k_sleep_path, 1, 1},
        {"letter_case", "SLEEP 402", k_sleep_path, 0, 0},
        {"prefix_only", "sleep 40", k_sleep_path, 0, 0},
        {"other_path", "sleep 402", "/bin/sleep2", 0, 0},
        {"white_listed", "white 1", "/opt/white/tool", 0, 0},
        {"empty", "", "", 0, 0},
    };
    for (const rescan_case &c : cases) {
        EXPECT_EQ(rescan_by_cmd_path(c.cmd, c.path), c.expect) << c.name;
        EXPECT_EQ(held(rescan_queue), c.queued) << c.name;
        drain(rescan_queue);
    }
}

TEST_F(Queues, RescanStopsAtTheFourthMatch)
{
    pids.push_back(k_gone_base);
    for (int i = 0; i < 6; i++) {
        /* same command line and path: six instances of one program */
        uint32_t c = spawn_child("500");
        add_record(make_record(c, "sleep 500", k_sleep_path));
        pids.push_back(c);
    }
    auto calls = (cap_fake_calls_fn)dll_get_addr(dll_open("kvo_cap_process.4.dll"), "cap_fake_calls");
    auto reset = (cap_fake_reset_fn)dll_get_addr(dll_open("kvo_cap_process.4.dll"), "cap_fake_reset");
    reset();
    EXPECT_EQ(rescan_by_cmd_path("sleep 500", k_sleep_path), 1);
    EXPECT_EQ(held(rescan_queue), 4u);
    EXPECT_EQ(calls(), 5u); /* the first (gone) and four matches; the last two not read */
}

TEST_F(Queues, RescanTracesTheFirstProcessBeforeItsFilterAndMatchesTwice)
{
    /* The first process of the walk is traced before the filters run; a
     * later one only once the filters accepted it, and once more when it
     * matches. The first process is not traced again on a match. */
    uint32_t a = spawn_child("411");
    uint32_t b = spawn_child("412");
    add_record(make_record(a, "sleep 411", k_sleep_path));
    add_record(make_record(b, "sleep 412", k_sleep_path));
    uint32_t w1 = k_gone_base + 11, w2 = k_gone_base + 12;
    add_record(make_record(w1, "white 11", "/opt/white/tool"));
    add_record(make_record(w2, "white 12", "/opt/white/tool"));
    auto trace = [](uint32_t pid, const char *cmd, const char *path) {
        return "pid " + std::to_string(pid) + " cmdline " + cmd + ", filepath " + path;
    };

    /* white-listed first and second, then the match */
    pids = {w1, w2, b};
    EXPECT_EQ(rescan_by_cmd_path("sleep 412", k_sleep_path), 1);
    EXPECT_EQ(count_lines(trace(w1, "white 11", "/opt/white/tool"), 2), 1);
    EXPECT_EQ(count_lines(trace(w2, "white 12", "/opt/white/tool"), 2), 0);
    EXPECT_EQ(count_lines(trace(b, "sleep 412", k_sleep_path), 2), 2);
    EXPECT_EQ(drain(rescan_queue), (std::vector<int32_t>{(int32_t)b}));

    /* the match first, then an accepted process that does not match */
    log.clear();
    pids = {a, b};
    EXPECT_EQ(rescan_by_cmd_path("sleep 411", k_sleep_path), 1);
    EXPECT_EQ(count_lines(trace(a, "sleep 411", k_sleep_path), 2), 1);
    EXPECT_EQ(count_lines(trace(b, "sleep 412", k_sleep_path), 2), 1);
    EXPECT_TRUE(has_line(std::string("input path ") + k_sleep_path + ". cmd sleep 411", 3));
    EXPECT_EQ(drain(rescan_queue), (std::vector<int32_t>{(int32_t)a}));
}

TEST_F(Queues, UnmatchedRescanReportsTheRootRecord)
{
    input_type = 1;
    report_unmatched_rescan("no such --cmd", "/no/such/path");
    ASSERT_EQ(reports.size(), 1u);
    const process_info &r = reports[0].rec;
    EXPECT_EQ(reports[0].revalidation, 1);
    EXPECT_EQ(g_api_table.api[0].revalidation, 0);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.ppid, 0);
    EXPECT_EQ(r.guid, 0u);
    EXPECT_STREQ(r.cmd_line, "no such --cmd");
    EXPECT_STREQ(r.path, "/no/such/path");
    for (const char *t : {r.cur_path, r.md5, r.user_name, r.papp_type})
        EXPECT_STREQ(t, "/root");

    /* Texts longer than their fields are cut to fit. */
    std::string long_cmd(3000, 'c');
    report_unmatched_rescan(long_cmd.c_str(), "/p");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(std::string(reports[1].rec.cmd_line), long_cmd.substr(0, 1024));

    input_type = 7;
    report_unmatched_rescan("x", "y");
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_TRUE(has_line("input type error 7", 2));
}

} // namespace
