/* The engine's pacing on the virtual clock: the CPU throttle, the time limit
 * per process and the progress interval read engine time and CPU time from
 * the platform clock and pause through it, so a test scripts the CPU a scan
 * used and sees the pauses, limits and events that follow, with no real
 * time passing.
 *
 * What stands for what: the callback of the scan-begin event moves the
 * virtual CPU count (the scan "used" that much CPU); the logger, which runs
 * on the scanning thread inside engine time, moves the virtual wall clock on
 * the line logged before the first window (the scan "worked" that long); the
 * throttle's pauses are the only other thing that moves the clock. */
#include "md_test_util.h"

#include "platform/clock.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

static const uint64_t MS = 1000000ull;

/* Scripted by each case; read by the callback, the logger and the sleep hook. */
static std::atomic<uint64_t> g_cpu_at_begin_ns{0};
static std::atomic<uint64_t> g_wall_at_begin_ms{0};   /* callback time: not engine time */
static std::atomic<uint64_t> g_work_before_ms{0};     /* logger time: engine time */
static std::atomic<uint64_t> g_slept_ms{0};
static std::atomic<uint64_t> g_scan_start_ns{0};
static std::vector<uint64_t> g_progress_at_ms;         /* engine time of each progress event */

static void pacing_logger(int32_t level, const char *file, int32_t line, const char *message)
{
    md_test_logger(level, file, line, message);
    if (strstr(message, "mappings chosen") != nullptr && g_work_before_ms.load() > 0)
        kvo_clock_advance(g_work_before_ms.load());
}

static int32_t pacing_callback(void *context, int32_t event, void *data, void *target)
{
    if (event == MD_EVENT_SCAN_BEGIN) {
        g_scan_start_ns = kvo_monotonic_ns();
        kvo_clock_advance_cpu(g_cpu_at_begin_ns.load());
        kvo_clock_advance(g_wall_at_begin_ms.load());
    } else if (event == MD_EVENT_PROGRESS) {
        /* The clock moved only by pauses and by the begin callback's advance. */
        uint64_t t = (kvo_monotonic_ns() - g_scan_start_ns.load()) / MS - g_wall_at_begin_ms.load();
        g_progress_at_ms.push_back(t);
    }
    return 0;
}

static void count_sleep(uint32_t ms, void *) { g_slept_ms += ms; }

class EnginePacing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        md_set_logger(MD_LOG_TRACE, pacing_logger);
        ASSERT_EQ(md_initialize(), MD_OK);
    }
    static void TearDownTestSuite()
    {
        md_finalize();
        md_set_logger(MD_LOG_TRACE, md_test_logger);
    }

    void SetUp() override
    {
        g_md_log.clear();
        g_cpu_at_begin_ns = 0;
        g_wall_at_begin_ms = 0;
        g_work_before_ms = 0;
        g_slept_ms = 0;
        g_progress_at_ms.clear();
        ASSERT_TRUE(md_victim_start(&victim));
        /* 2 MiB written: 32 windows of 64 KiB, each with pages to read. */
        ASSERT_NE(md_victim_addr(&victim, "region 512 random"), 0u);
        ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &scanner), MD_OK);
        std::string strategy = "[scan]\nwindow_kib = 64\noverlap_kib = 8\nthreads = 0\n"
                               "[limits]\nmax_cpu_percent = 0\nmax_process_seconds = 0\n"
                               "[progress]\nprogress_mib = 0\nprogress_ms = 0\n";
        ASSERT_EQ(md_load_strategy(scanner, md_test_write("pacing.ini", strategy).c_str()), MD_OK);
        ASSERT_EQ(md_load_rules(scanner,
                                md_test_write("pacing.yar", md_test_rule("pacing_rule", {md_test_marker("PACE")}))
                                    .c_str(),
                                nullptr),
                  MD_OK);
        ASSERT_EQ(md_set_callback(scanner, pacing_callback, nullptr), MD_OK);
        kvo_clock_use_virtual(5000, 1700000000, 0);
        kvo_clock_set_sleep_hook(count_sleep, nullptr);
    }
    void TearDown() override
    {
        kvo_clock_use_real();
        md_scanner_destroy(scanner);
        md_victim_kill(&victim);
    }

    void set(const char *section, const char *key, uint64_t value)
    {
        ASSERT_EQ(md_set_strategy_value(scanner, section, key, std::to_string(value).c_str()), MD_OK);
    }
    /* Scans the victim; the virtual ms the scan took. */
    uint64_t scan()
    {
        md_scan_target t = {};
        t.pid = (uint32_t)victim.pid;
        t.target = md_get_target_process(scanner, &t);
        EXPECT_NE(t.target, nullptr);
        uint64_t t0 = kvo_monotonic_ns();
        EXPECT_EQ(md_scan_process(scanner, &t), MD_OK);
        return (kvo_monotonic_ns() - t0) / MS;
    }
    md_scan_stats stats()
    {
        md_scan_stats k;
        md_get_scan_stats(scanner, &k);
        return k;
    }

    md_victim victim;
    md_scanner_t scanner = nullptr;
};

/* The reading thread pauses until engine time reaches CPU time / share: 1 s
 * of CPU at 25 % is 4 s of engine time, of which a second spent working
 * leaves 3 s of pauses. Time in the callback is not engine time and earns no
 * CPU budget. */
TEST_F(EnginePacing, ThrottlePausesForTheShareOfCpuUsed)
{
    struct {
        const char *what;
        uint32_t percent;
        uint64_t cpu_ms, work_ms, callback_ms;
        uint64_t slept_ms;
    } cases[] = {
        {"no throttle", 0, 1000, 0, 0, 0},
        {"25 %, no time spent", 25, 1000, 0, 0, 4000},
        {"25 %, 1 s spent working", 25, 1000, 1000, 0, 3000},
        {"50 %", 50, 1000, 0, 0, 2000},
        {"100 %", 100, 1000, 0, 0, 1000},
        {"200 %", 200, 1000, 0, 0, 500},
        {"100 %, working longer than the CPU used", 100, 1000, 1500, 0, 0},
        {"25 %, time in the callback does not count", 25, 1000, 0, 2000, 4000},
        {"25 %, no CPU used", 25, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set("limits", "max_cpu_percent", c.percent);
        g_cpu_at_begin_ns = c.cpu_ms * MS;
        g_work_before_ms = c.work_ms;
        g_wall_at_begin_ms = c.callback_ms;
        g_slept_ms = 0;
        uint64_t took = scan();
        EXPECT_EQ(g_slept_ms.load(), c.slept_ms);
        EXPECT_EQ(took, c.work_ms + c.callback_ms + c.slept_ms);
        EXPECT_EQ(stats().end_reason, (uint32_t)MD_END_COMPLETE);
    }
}

/* max_process_seconds counts engine time, pauses of the throttle among it,
 * and not the callback's time: the scan is cut at the limit with the "time
 * limit" end, after as many windows as fitted. */
TEST_F(EnginePacing, TimeLimitCutsTheScan)
{
    md_scan_stats whole;
    scan();
    whole = stats();
    ASSERT_GE(whole.windows_scanned, 8u);
    struct {
        const char *what;
        uint32_t limit_s, percent;
        uint64_t cpu_ms, work_ms, callback_ms;
        uint32_t end_reason;
        uint64_t windows; /* 0: all of them */
    } cases[] = {
        {"no limit", 0, 25, 1000, 0, 0, MD_END_COMPLETE, 0},
        {"limit above the scan's time", 10, 25, 1000, 0, 0, MD_END_COMPLETE, 0},
        {"two 1 s pauses reach 2 s", 2, 25, 1000, 0, 0, MD_END_TIME_LIMIT, 2},
        {"work before the first window reaches it", 2, 0, 0, 3000, 0, MD_END_TIME_LIMIT, 0},
        {"callback time is not counted", 2, 0, 0, 0, 5000, MD_END_COMPLETE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set("limits", "max_process_seconds", c.limit_s);
        set("limits", "max_cpu_percent", c.percent);
        g_cpu_at_begin_ns = c.cpu_ms * MS;
        g_work_before_ms = c.work_ms;
        g_wall_at_begin_ms = c.callback_ms;
        g_md_log.clear();
        scan();
        md_scan_stats k = stats();
        EXPECT_EQ(k.end_reason, c.end_reason);
        if (c.end_reason == MD_END_TIME_LIMIT) {
            EXPECT_EQ(k.windows_scanned, c.windows);
            EXPECT_LT(k.span_done, k.span_total);
            EXPECT_TRUE(g_md_log.contains("scan stopped at the time limit of 2 s"));
        } else {
            EXPECT_EQ(k.windows_scanned, whole.windows_scanned);
            EXPECT_EQ(k.span_done, k.span_total);
        }
    }
}

/* A progress event once engine time has moved progress_ms since the last
 * one, checked between windows: with 1 s pauses after each of the first four
 * windows, the events come at 1, 2, 3 and 4 s (every second interval for
 * 2 s), none when off, none for callback time. */
TEST_F(EnginePacing, ProgressEventsAtTheInterval)
{
    struct {
        const char *what;
        uint32_t interval_ms;
        uint64_t callback_ms;
        std::vector<uint64_t> at_ms;
    } cases[] = {
        {"every second", 1000, 0, {1000, 2000, 3000, 4000}},
        {"every two seconds", 2000, 0, {2000, 4000}},
        {"off", 0, 0, {}},
        {"the begin callback's 10 s are not engine time", 2000, 10000, {2000, 4000}},
    };
    set("limits", "max_cpu_percent", 25);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set("progress", "progress_ms", c.interval_ms);
        g_cpu_at_begin_ns = 1000 * MS;
        g_wall_at_begin_ms = c.callback_ms;
        g_progress_at_ms.clear();
        scan();
        EXPECT_EQ(g_progress_at_ms, c.at_ms);
    }
}
