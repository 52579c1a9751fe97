/* Rescan requests and their outcomes: every accepted request ends with
 * exactly one final outcome (code 1, 3 or 4, or code 2 for its last record),
 * and only its own, when requests overlap: one that arrives inside another's
 * pump, one that finds the queue full, a budget that runs out over the
 * records of several requests. */
#include "config.h"
#include "host/cl_ev.h"
#include "ipc_cmd.h"
#include "ipc_double.h"
#include "pipeline_fixture.h"

namespace {

void *const k_a = (void *)0x3333;
void *const k_b = (void *)0x4444;

class Rescan : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
        g_replies.clear();
    }
    /* n live children that share one command line (a request's processes). */
    std::string spawn_group(int n, int tag)
    {
        std::string cmd = "sleep " + std::to_string(tag);
        for (int i = 0; i < n; i++) {
            uint32_t c = spawn_child(std::to_string(tag));
            add_record(make_record(c, cmd, k_sleep_path));
            pids.push_back(c);
        }
        return cmd;
    }
    static std::string request(const std::string &cmd)
    {
        return "{\"pCommand\":\"" + cmd + "\",\"pFilePath\":\"" + k_sleep_path + "\"}";
    }
    void run_passes(int n = 20)
    {
        for (int i = 0; i < n; i++) {
            rescan_waiting_requests();
            if (fifo_saved_element(rescan_queue.scan_cache) > 0)
                rescan_once(&rescan_queue);
        }
    }
    /* The codes reported for cmd, in order. */
    std::vector<int32_t> codes_of(const std::string &cmd)
    {
        std::vector<int32_t> out;
        for (const api_call &r : reports)
            if (r.cmd_line == cmd)
                out.push_back(r.revalidation);
        return out;
    }
};

std::string g_inner_msg;

void inner_request(void *)
{
    handle_ipc_cmd(k_a, k_b, 2, 5, g_inner_msg.c_str());
}

struct nested_case {
    const char *name;
    int outer_n, inner_n; /* processes of each request */
    bool same;            /* both requests name the same processes */
};

TEST_F(Rescan, RequestInsideAnothersPumpLeavesBothTheirOwnOutcome)
{
    const nested_case cases[] = {
        {"same_processes", 2, 2, true},
        {"same_four_processes", 4, 4, true},
        {"inner_fills_the_queue", 1, 4, false},
        {"both_fit", 2, 2, false},
    };
    int tag = 2800;
    for (const nested_case &c : cases) {
        reports.clear();
        scans.clear();
        g_replies.clear();
        pids.clear();
        std::string outer = spawn_group(c.outer_n, tag++);
        std::string inner = c.same ? outer : spawn_group(c.inner_n, tag++);
        /* The inner request is handled in the pump that the outer one runs
         * after answering, before it walks. */
        g_inner_msg = request(inner);
        void *timer = cl_timerplus_start(0, 0, inner_request, nullptr);
        ASSERT_NE(timer, nullptr);
        handle_ipc_cmd(k_a, k_b, 1, 5, request(outer).c_str());
        cl_timerplus_close(timer);
        EXPECT_EQ(g_replies.size(), 2u) << c.name;
        /* Nobody is told "nothing matched" while its processes run. */
        for (const api_call &r : reports)
            EXPECT_NE(r.revalidation, 1) << c.name;
        run_passes();
        EXPECT_EQ(codes_of(outer), std::vector<int32_t>{3}) << c.name;
        if (!c.same) {
            EXPECT_EQ(codes_of(inner), std::vector<int32_t>{3}) << c.name;
        }
        /* Each process is scanned once, even when both requests name it. */
        size_t procs = (size_t)c.outer_n + (c.same ? 0 : (size_t)c.inner_n);
        EXPECT_EQ(scans.size(), procs) << c.name;
        EXPECT_EQ(rescan_request_count(), 0) << c.name;
        EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 0u) << c.name;
    }
}

TEST_F(Rescan, SpentBudgetGivesEveryRequestWhoseRecordsAreDroppedItsTimeout)
{
    g_settings.rescan_max_time = 0;
    std::string a = spawn_group(2, 2900);
    std::string b = spawn_group(2, 2901);
    rescan_submit(a.c_str(), k_sleep_path);
    rescan_submit(b.c_str(), k_sleep_path);
    ASSERT_EQ(fifo_saved_element(rescan_queue.scan_cache), 4u);
    rescan_once(&rescan_queue);
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(codes_of(a), std::vector<int32_t>{4});
    EXPECT_EQ(codes_of(b), std::vector<int32_t>{4});
    EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 0u);
    EXPECT_EQ(rescan_request_count(), 0);
}

TEST_F(Rescan, RequestThatFindsTheQueueFullWaitsAndIsWalkedWhenItEmpties)
{
    std::string a = spawn_group(4, 2950);
    std::string b = spawn_group(1, 2951);
    rescan_submit(a.c_str(), k_sleep_path);
    rescan_submit(b.c_str(), k_sleep_path);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(rescan_request_count(), 2);
    run_passes();
    EXPECT_EQ(codes_of(a), std::vector<int32_t>{3});
    EXPECT_EQ(codes_of(b), std::vector<int32_t>{3});
    EXPECT_EQ(scans.size(), 5u);
    EXPECT_EQ(rescan_request_count(), 0);
}

TEST_F(Rescan, ThreatOnTheLastRecordIsTheFinalOutcome)
{
    std::string a = spawn_group(2, 2960);
    rescan_submit(a.c_str(), k_sleep_path);
    scan_result[(int32_t)pids[1]] = 1;
    run_passes();
    EXPECT_EQ(codes_of(a), std::vector<int32_t>{2});
    EXPECT_EQ(rescan_request_count(), 0);
}

TEST_F(Rescan, StopGivesOpenRequestsTheirTimeout)
{
    std::string a = spawn_group(2, 2970);
    std::string b = spawn_group(4, 2971);
    rescan_submit(a.c_str(), k_sleep_path);
    rescan_submit(b.c_str(), k_sleep_path); /* 2 of 4 fit, the rest dropped */
    std::string c = spawn_group(1, 2972);
    rescan_submit(c.c_str(), k_sleep_path); /* waits: the queue is full */
    ASSERT_EQ(rescan_request_count(), 3);
    rescan_abandon_requests();
    EXPECT_EQ(codes_of(a), std::vector<int32_t>{4});
    EXPECT_EQ(codes_of(b), std::vector<int32_t>{4});
    EXPECT_EQ(codes_of(c), std::vector<int32_t>{4});
    EXPECT_EQ(rescan_request_count(), 0);
    EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 0u);
}

} // namespace
