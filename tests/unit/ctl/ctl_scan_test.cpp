/* kvo-ctl scan-pid and the print commands: the "scan_pid:" block of the
 * status output read back, the print blocks out of the log,
 * the exit code of each outcome and the operator's line. */
#include <gtest/gtest.h>

#include "kvo_ctl.h"

namespace {

const char k_status[] =
    "mem_scan:memory trojans\n"
    "scan_sum: [3]\n"
    "pid [7] serial [9] outcome [clean] detail [x]\n" /* not in the block */
    "scan_pid:\n"
    "pid [42] serial [1] outcome [clean] detail [scanned, no rule matched]\n"
    "pid [43] serial [2] outcome [matched] detail [KVO-TEST-0001:10; reported]\n"
    "pid [42] serial [3] outcome [matched] detail [A:5,B:7; not reported again (x)]\n"
    "pid [42] serial [0] outcome [clean] detail [serial 0 is never given]\n"
    "pid [42] serial [4] outcome [clean] detail [no end\n"
    "pid [42] serial [5]outcome [clean] detail []\n"
    "pid [x42] serial [6] outcome [clean] detail []\n"
    "pid [42] serial [7] outcome [not_scannable] detail []\n"
    "keepalive:\n"
    "pid [42] serial [8] outcome [clean] detail [after the block]\n";

TEST(CtlScanOutcomes, ReadsTheLinesOfThePidInTheBlock)
{
    std::vector<ctl_scan_outcome> got = ctl_scan_outcomes(k_status, 42);
    struct {
        uint32_t serial;
        const char *word;
        const char *detail;
    } want[] = {
        {1, "clean", "scanned, no rule matched"},
        {3, "matched", "A:5,B:7; not reported again (x)"},
        {7, "not_scannable", ""},
    };
    ASSERT_EQ(got.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pid, 42);
        EXPECT_EQ(got[i].serial, want[i].serial);
        EXPECT_EQ(got[i].word, want[i].word);
        EXPECT_EQ(got[i].detail, want[i].detail);
    }
    EXPECT_EQ(ctl_scan_outcomes(k_status, 43).size(), 1u);
    EXPECT_TRUE(ctl_scan_outcomes(k_status, 7).empty());
    EXPECT_TRUE(ctl_scan_outcomes("", 42).empty());
    EXPECT_TRUE(ctl_scan_outcomes("scan_pid:", 42).empty());
}

TEST(CtlScanOutcomes, EachOutcomeHasItsExitCodeAndLine)
{
    struct {
        const char *word;
        int code;
        const char *line;
    } cases[] = {
        {"clean", 0, "pid 5: clean: d"},
        {"matched", 1, "pid 5: matched: d"},
        {"no_such_process", 8, "pid 5: no such process: d"},
        {"not_scannable", 9, "pid 5: not scannable: d"},
        {"later", 10, "pid 5: later: d"},
        {"", 10, "pid 5: : d"},
    };
    for (auto &c : cases) {
        ctl_scan_outcome o{5, 1, c.word, "d"};
        EXPECT_EQ(ctl_scan_exit(c.word), c.code) << c.word;
        EXPECT_EQ(ctl_scan_line(o), c.line);
    }
    ctl_scan_outcome bare{5, 1, "clean", ""};
    EXPECT_EQ(ctl_scan_line(bare), "pid 5: clean");
}

} // namespace

namespace {

/* print-config and friends: the print's block out of what the log gained. */
TEST(CtlPrintBlock, TakesTheHeaderAndTheScannersLinesAfterIt)
{
    const char log[] =
        "2026-01-02 03:04:05.006 I ipc_cmd.cpp:40 print all config:\n"
        "2026-01-02 03:04:05.006 I debug.cpp:12 =====print_all_config=====\n"
        "2026-01-02 03:04:05.006 I debug.cpp:13 === sqlite_max_num:   [100000]\n"
        "2026-01-02 03:04:05.006 W scan_sched.cpp:9 a line of another part\n"
        "2026-01-02 03:04:05.006 D debug.cpp:50 == process pid:7\n"
        "2026-01-02 03:04:05.006 I debug.cpp:15 === proc_live_time:   [1]\n"
        "2026-01-02 03:04:05.007 I debug.cpp:35 =====print_scan_status=====\n"
        "2026-01-02 03:04:05.007 I debug.cpp:37 scan_sum: [3]\n"
        "2026-01-02 03:04:05.007 I debug.cpp:37 no end of line";
    struct {
        const char *header;
        std::vector<std::string> want;
    } cases[] = {
        {"=====print_all_config=====",
         {"=====print_all_config=====", "=== sqlite_max_num:   [100000]",
          "=== proc_live_time:   [1]"}},
        {"=====print_scan_status=====", {"=====print_scan_status=====", "scan_sum: [3]"}},
        {"=====print_api_info=====", {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(ctl_print_block(log, c.header), c.want) << c.header;
    EXPECT_TRUE(ctl_print_block("", "=====print_all_config=====").empty());
    EXPECT_TRUE(ctl_print_block("broken\n", "=====print_all_config=====").empty());
}

} // namespace
