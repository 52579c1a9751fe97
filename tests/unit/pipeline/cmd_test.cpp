/* The agent's commands, the rescan request and the status query, with the
 * replies recorded by the IPC stand-ins. Malformed input must neither crash
 * the worker nor touch the cached rows. */
#include "host/cl_ev.h"
#include "ipc_cmd.h"
#include "ipc_double.h"
#include "mem_scan_sqlite.h"
#include "pipeline_fixture.h"

namespace {

// Three different values, so a reply that swaps or drops one of the caller's arguments fails in
// expect_one_reply.
void *const k_a = (void *)0x1111;
void *const k_b = (void *)0x2222;
const uint32_t k_c = 33;

// Each test starts with a running pipeline, empty reply records and one cached row with identifier
// 77. TearDown looks for that row again, so a command that clears or rebuilds the cache fails its
// test even if its reply was right.
class Commands : public Pipeline {
protected:
    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
        // Cleared only after the start, so that the counts in the tests cover nothing but what the
        // commands themselves send.
        g_replies.clear();
        g_status_calls.clear();
        insert_row(77, "/kept", 1, 2, 0, "kept row");
    }
    void TearDown() override
    {
        // Checked before the base class takes the pipeline down, while the cache can still be
        // read.
        EXPECT_EQ(cache_rows().count(77), 1u) << "a cached row was lost";
        Pipeline::TearDown();
    }
    // A failed ASSERT leaves only this helper, not the test that called it; it is there to keep
    // g_replies[0] from being read when there is no reply. The count must be exactly one, so
    // callers in a loop clear g_replies before each command.
    void expect_one_reply(int status, const char *text, const std::string &what)
    {
        ASSERT_EQ(g_replies.size(), 1u) << what;
        EXPECT_EQ(g_replies[0].a, k_a) << what;
        EXPECT_EQ(g_replies[0].b, k_b) << what;
        EXPECT_EQ(g_replies[0].c, k_c) << what;
        EXPECT_EQ(g_replies[0].status, status) << what;
        EXPECT_EQ(g_replies[0].text, text) << what;
        // Both reply texts, "recv_succ" and "error cmd", are 9 characters long, so one length fits
        // either status; the terminating NUL is not counted.
        EXPECT_EQ(g_replies[0].len, 9u) << what;
    }
};

// A null level2_line is judged by the status: with 0 the command must log nothing at level 2, with
// 1 it must leave a "recvd cmd" line at level 3.
struct cmd_case {
    uint32_t cmd;
    const char *level2_line; /* null: no level-2 line */
    int status;
};

TEST_F(Commands, NumberedCommandsAnswerAfterTheirAction)
{
    // Commands 3 and 5 are missing here because they take a message; they have tests of their own
    // below. 7, 8 and the largest uint32_t stand for numbers without an action.
    const cmd_case cases[] = {
        {0, "print all config:", 0},   {1, "print status:", 0},
        {2, "print api_info:", 0},     {4, "scan all process", 0},
        {6, nullptr, 0},               {7, nullptr, 1},
        {8, nullptr, 1},               {0xffffffffu, nullptr, 1},
    };
    for (const cmd_case &c : cases) {
        g_replies.clear();
        log.clear();
        handle_ipc_cmd(k_a, k_b, k_c, c.cmd, nullptr);
        std::string what = "cmd " + std::to_string(c.cmd);
        expect_one_reply(c.status, c.status == 0 ? "recv_succ" : "error cmd", what);
        int level2 = 0;
        for (const test_log_line &l : log.lines())
            level2 += l.level == 2;
        if (c.level2_line) {
            EXPECT_TRUE(has_line(c.level2_line, 2)) << what;
        } else if (c.status == 0) {
            EXPECT_EQ(level2, 0) << what;
        } else {
            EXPECT_TRUE(has_line("recvd cmd", 3)) << what;
        }
    }
    /* The prints themselves. */
    EXPECT_NE(g_proc_snapshot, nullptr); /* command 4 took a snapshot */
}

TEST_F(Commands, PrintsWriteTheirLines)
{
    handle_ipc_cmd(k_a, k_b, k_c, 0, nullptr);
    EXPECT_TRUE(has_line("=== sqlite_max_num:   [100000]", 2));
    EXPECT_TRUE(has_line("=== scan_max_time:    [30]", 2));
    EXPECT_TRUE(has_line("=== proc_live_time:   [60]", 2));
    // Larger than 32 bits can hold: a counter cut on its way to the log would print 705032704
    // instead.
    g_api_table.api[0].scan_sum = 5000000000ull;
    handle_ipc_cmd(k_a, k_b, k_c, 1, nullptr);
    EXPECT_TRUE(has_line("mem_scan:memory trojans", 2));
    EXPECT_TRUE(has_line("scan_sum: [5000000000]", 2));
    handle_ipc_cmd(k_a, k_b, k_c, 2, nullptr);
    EXPECT_TRUE(has_line("==api_sum : 1", 2));
    EXPECT_TRUE(has_line("=== api_event_id: MEMTROJANS", 2));
}

TEST_F(Commands, ScanProcessReadsTheNumberWithItsBase)
{
    // The only record added, so just the three spellings of 16 (hexadecimal, octal, decimal) can
    // lead to a scan. The other expected pids are a 64-bit number cut to its low 32 bits:
    // 4294967295 becomes -1, the overlong number stops at the 64-bit limit and also gives -1, and
    // -2147483649 wraps to 2147483647, which is positive but has no record.
    add_record(make_record(16, "pid sixteen", k_sleep_path));
    struct {
        const char *msg;
        int32_t pid;
        size_t scans;
    } cases[] = {
        {"0x10", 16, 1},
        {"020", 16, 1},
        {"16", 16, 1},
        {"letters", 0, 0},
        {nullptr, 0, 0},
        {"-5", -5, 0},
        {"4294967295", -1, 0},
        {"99999999999999999999999999", -1, 0},
        {"  -2147483649", 2147483647, 0},
    };
    for (const auto &c : cases) {
        g_replies.clear();
        scans.clear();
        log.clear();
        std::string what = c.msg ? c.msg : "(null)";
        handle_ipc_cmd(k_a, k_b, k_c, 3, c.msg);
        expect_one_reply(0, "recv_succ", what);
        EXPECT_TRUE(has_line("scan process, pid = " + std::to_string(c.pid), 2)) << what;
        EXPECT_EQ(scans.size(), c.scans) << what;
        // The refusal is logged for 0 and negative pids, yet the reply above is still "recv_succ":
        // the status does not tell the caller whether a scan took place.
        if (c.pid <= 0) {
            EXPECT_TRUE(has_line("pid[" + std::to_string(c.pid) + "] <= 0", 0)) << what;
        }
    }
}

struct rescan_msg_case {
    const char *name;
    const char *msg;
    const char *line; /* level-0 or level-1 line; null when accepted */
};

TEST_F(Commands, MalformedRescanRequestsGetNoReply)
{
    // Both members must be present and be strings. Valid JSON that is no object is reported as a
    // missing pCommand, the member named first when both are absent.
    const rescan_msg_case cases[] = {
        {"absent", nullptr, "msg is null"},
        {"not_json", "pCommand=x", "rescan specify process failed: not a valid json data"},
        {"truncated", "{\"pCommand\": \"x\"", "rescan specify process failed: not a valid json data"},
        {"no_path", "{\"pCommand\": \"sleep 1\"}", "rescan specify process failed: cant parse pFilePath"},
        {"no_cmd", "{\"pFilePath\": \"/bin/x\"}", "rescan specify process failed: cant parse pCommand"},
        {"number_cmd", "{\"pCommand\": 5, \"pFilePath\": \"/x\"}", "rescan specify process failed: cant parse pCommand"},
        {"null_path", "{\"pCommand\": \"x\", \"pFilePath\": null}", "rescan specify process failed: cant parse pFilePath"},
        {"object_path", "{\"pCommand\": \"x\", \"pFilePath\": {\"a\": 1}}", "rescan specify process failed: cant parse pFilePath"},
        {"array", "[\"pCommand\", \"pFilePath\"]", "rescan specify process failed: cant parse pCommand"},
        {"string", "\"pCommand\"", "rescan specify process failed: cant parse pCommand"},
    };
    for (const rescan_msg_case &c : cases) {
        g_replies.clear();
        reports.clear();
        log.clear();
        handle_ipc_cmd(k_a, k_b, k_c, 5, c.msg);
        EXPECT_TRUE(g_replies.empty()) << c.name;
        EXPECT_TRUE(reports.empty()) << c.name;
        EXPECT_TRUE(has_line(c.line)) << c.name;
        // A refused request must leave nothing queued for a later rescan either.
        EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 0u) << c.name;
    }
}

TEST_F(Commands, RescanThatMatchesNothingReportsTheRootRecord)
{
    struct {
        const char *name;
        std::string msg;
        std::string cmd, path;
    } cases[] = {
        {"empty_members", "{\"pCommand\": \"\", \"pFilePath\": \"\"}", "", ""},
        {"escapes", "{\"pCommand\": \"a \\\"q\\\" \\\\ b\", \"pFilePath\": \"/no/such\", \"x\": 1}",
         "a \"q\" \\ b", "/no/such"},
        /* Invalid UTF-8 arrives converted, with U+FFFD for the bad bytes. */
        {"invalid_utf8", "{\"pCommand\": \"bad\xff\xfe\", \"pFilePath\": \"/p\"}",
         "bad\xef\xbf\xbd\xef\xbf\xbd", "/p"},
    };
    // No record is added for this pid, so none of the requests finds a process. The report then
    // carries pid 0 and the request's own two strings, decoded from JSON.
    pids = {4000001};
    for (const auto &c : cases) {
        g_replies.clear();
        reports.clear();
        handle_ipc_cmd(k_a, k_b, k_c, 5, c.msg.c_str());
        expect_one_reply(0, "recv_succ", c.name);
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].revalidation, 1) << c.name;
        EXPECT_EQ(reports[0].pid, 0) << c.name;
        EXPECT_EQ(reports[0].cmd_line, c.cmd) << c.name;
        EXPECT_EQ(reports[0].path, c.path) << c.name;
        EXPECT_STREQ(reports[0].rec.user_name, "/root") << c.name;
        EXPECT_EQ(input_type, 1);
    }
}

int g_reparsed;

// Parses strings that differ from the request's, so that text taken from the wrong tree would show
// up in the report.
void reparse(void *)
{
    char work[1024];
    cJSON_Parse2("{\"pCommand\": \"other\", \"pFilePath\": \"/other\"}", work, 1024);
    g_reparsed++;
}

TEST_F(Commands, ParseInsideTheRequestsOwnPumpLeavesItIntact)
{
    /* The request pumps the loop after answering; whatever runs there may
     * parse JSON too, which ends the life of the request's parsed tree. */
    g_reparsed = 0;
    // Started before the request, so that it is due when handle_ipc_cmd pumps the loop. The count
    // of 1 below proves that the nested parse really ran; without it the test could pass with
    // nothing tested.
    void *timer = cl_timerplus_start(0, 0, reparse, nullptr);
    ASSERT_NE(timer, nullptr);
    handle_ipc_cmd(k_a, k_b, k_c, 5, "{\"pCommand\": \"original cmd\", \"pFilePath\": \"/orig\"}");
    cl_timerplus_close(timer);
    EXPECT_EQ(g_reparsed, 1);
    expect_one_reply(0, "recv_succ", "nested");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].cmd_line, "original cmd");
    EXPECT_EQ(reports[0].path, "/orig");
}

TEST_F(Commands, RescanQueuesTheMatchingProcess)
{
    // A real child whose record has the same command line and path as the request. A match is
    // answered in the same way as a miss, but goes to the rescan queue instead of being reported
    // at once.
    uint32_t c = spawn_child("1900");
    add_record(make_record(c, "sleep 1900", k_sleep_path));
    pids = {c};
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid for the whole call.
    handle_ipc_cmd(k_a, k_b, k_c, 5,
                   (std::string("{\"pCommand\":\"sleep 1900\",\"pFilePath\":\"") + k_sleep_path +
                    "\"}").c_str());
    expect_one_reply(0, "recv_succ", "match");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(fifo_saved_element(rescan_queue.scan_cache), 1u);
}

TEST_F(Commands, StatusQueryWritesOneBlockPerEntry)
{
    g_api_table.api[0].scan_sum = 12;
    g_api_table.api[0].scan_threat_num = 3;
    g_api_table.api[0].scan_fail_num = 5000000000ull;
    handle_status_query(k_a, k_b, k_c);
    /* The entry's block, then the scanner's figures as one JSON line. */
    ASSERT_EQ(g_status_calls.size(), 2u);
    EXPECT_EQ(g_status_calls[0].module, "mem_scan");
    EXPECT_EQ(g_status_calls[0].text, "mem_scan:memory trojans\nscan_sum: [12]\n"
                                      "scan_threat_num: [3]\nscan_fail_num: [5000000000]\n");
    const std::string &state = g_status_calls[1].text;
    ASSERT_EQ(state.rfind("mem_scan_state:\n{", 0), 0u) << state;
    ASSERT_EQ(state.back(), '\n');
    EXPECT_EQ(state.find('\n', 16), state.size() - 1) << "one line of JSON";
    cJSON *o = cJSON_Parse(state.c_str() + 16);
    ASSERT_NE(o, nullptr) << state;
    const cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItem(o, "this_start"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(entry, "scan_fail_num")->valuedouble, 5000000000.0);
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(o, "lifetime")));
    cJSON_Delete(o);
    expect_one_reply(0, "recv_succ", "status");
}

} // namespace
