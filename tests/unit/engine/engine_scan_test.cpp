/* The engine against live processes: a victim started by the test holds
 * markers planted at chosen places; the scan must report each where it
 * belongs, once, and must not read what the strategy leaves out. */
#include "md_internal.h"
#include "md_test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <tuple>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// W and O must stay equal to window_kib and overlap_kib in test_strategy: the tests work out from
// them in which window a marker belongs and at what address its block starts. A window is 16 pages
// of 4 KiB, the overlap 2 pages.
static const uint64_t W = 64 * 1024; /* the test strategy's window */
static const uint64_t O = 8 * 1024;  /* and overlap */

// The extra text comes after the [progress] section, so it has to open with a section header of
// its own or its keys would fall under [progress]. The small progress step matters to the tests
// that act on a progress event: it must arrive long before a region of 16 or 32 MiB is done.
static std::string test_strategy(const std::string &extra = "")
{
    return "[scan]\nwindow_kib = 64\noverlap_kib = 8\nthreads = 2\n"
           "[limits]\nmax_cpu_percent = 0\n"
           "[progress]\nprogress_mib = 1\nprogress_ms = 0\n" +
           extra;
}

// Fixture for scans of a live victim process. The base class supplies the victim, the scanner and
// the recorder rec; this class supplies the strategy and two helpers. A test loads rules, has the
// victim map memory, plants markers in it, scans, and then reads what rec and the scan statistics
// hold.
class EngineScan : public md_victim_test {
protected:
    std::string strategy_name() const override { return "strategy.ini"; }
    std::string strategy_text() const override { return test_strategy(); }

    // The ASSERT ends only this helper, not the test that called it; the test is then already
    // marked as failed but goes on.
    void load_rules(const std::string &text)
    {
        ASSERT_EQ(md_load_rules(scanner, md_test_write("rules.yar", text).c_str(), nullptr), MD_OK);
    }
    // Gives -1 both when there is no summary and when no loaded rule has the id, which keeps these
    // apart from 0, a rule that is loaded but was not hit.
    int32_t hits_of(const std::string &rule_id)
    {
        md_detection_info info;
        if (md_get_detection_info(scanner, &info) != MD_OK)
            return -1;
        for (int i = 0; i < info.count; i++)
            if (rule_id == info.records[i].rule_id)
                return info.hits[i];
        return -1;
    }
};

/* The block reported for a marker holds it at the right offset. */
static void expect_block_holds(const md_seen_block &b, uint64_t addr, const std::string &marker)
{
    // These two are fatal because the offset below is an unsigned difference. With a marker in
    // front of the block it would wrap to a huge number and substr would throw instead of giving a
    // readable failure.
    ASSERT_LE(b.address, addr);
    ASSERT_LE(addr + marker.size(), b.address + b.size);
    EXPECT_EQ(b.data.substr(addr - b.address, marker.size()), marker);
    EXPECT_LT(b.size, 5u * 1024 * 1024);
}

TEST_F(EngineScan, HeapMarkerIsFoundOnceInItsWindow)
{
    std::string m = md_test_marker("HEAP");
    load_rules(md_test_rule("heap_rule", {m}));
    uint64_t heap = md_victim_addr(&victim, "heap");
    // Address 0 is how a failed victim command shows itself, so it is ruled out before anything is
    // planted.
    ASSERT_NE(heap, 0u);
    md_victim_plant(&victim, heap + 1000, m);

    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(rec.blocks_for("heap_rule"), 1);
    // blocks[0] may be used because the count before it is fatal and only one rule is loaded.
    expect_block_holds(rec.blocks[0], heap + 1000, m);
    EXPECT_EQ(hits_of("heap_rule"), 1);
    EXPECT_EQ(rec.begin, 1);
    EXPECT_EQ(rec.end, 1);
    EXPECT_FALSE(rec.wrong_thread);
    // Checked on top of the return code, since a scan that ends early also returns MD_OK.
    EXPECT_EQ(stats().end_reason, (uint32_t)MD_END_COMPLETE);
}

/* Markers at window edges of one region ten windows long: each is reported
 * once, by the window in which it starts (before the next window's start). */
struct edge_case {
    const char *tag;
    // offsets[k] belongs with owner_windows[k]. Both lists must ascend, because the test pairs
    // them with the reported blocks in the order these arrive.
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> owner_windows;
};

/* Threads, and the region's fill: "random" has every page read, so each
 * window is one block for libyara; "none" has only the pages the markers
 * touch, so a window is several blocks, and the markers in the overlap are
 * in blocks of their own. */
class EngineWindows : public EngineScan, public ::testing::WithParamInterface<std::tuple<int, const char *>> {};

TEST_P(EngineWindows, EdgeAndOverlapMatchesAreReportedOnce)
{
    const int threads = std::get<0>(GetParam());
    const std::string fill = std::get<1>(GetParam());
    ASSERT_EQ(md_set_strategy_value(scanner, "scan", "threads", std::to_string(threads).c_str()), MD_OK);
    const uint64_t windows = 10, region = windows * W;
    const edge_case cases[] = {
        {"FIRST", {0}, {0}},
        {"STRADDLE01", {W - 10}, {0}},            /* crosses the edge between windows 0 and 1 */
        {"INOVERLAP", {W + 100}, {1}},            /* wholly in window 0's overlap */
        {"OVERLAPEND", {W + O - 40}, {1}},        /* at the far end of the overlap */
        {"NEXTFIRST", {2 * W}, {2}},              /* at window 2's first byte, in window 1's overlap */
        {"STRADDLE45", {5 * W - 7}, {4}},
        {"LAST", {region - 40}, {9}},
        {"THREE", {2 * W + 50, 6 * W + 50, 7 * W + 20}, {2, 6, 7}},
    };
    std::string rules;
    std::vector<std::string> markers;
    for (const edge_case &c : cases) {
        markers.push_back(md_test_marker(c.tag));
        rules += md_test_rule(std::string("edge_") + c.tag, {markers.back()});
    }
    load_rules(rules);
    uint64_t base = md_victim_addr(&victim, "region " + std::to_string(region / 4096) + " " + fill);
    ASSERT_NE(base, 0u);
    for (size_t i = 0; i < std::size(cases); i++)
        for (uint64_t off : cases[i].offsets)
            md_victim_plant(&victim, base + off, markers[i]);

    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_FALSE(rec.wrong_thread);
    /* Only what was read went to libyara, not the zero-filled rest. */
    EXPECT_EQ(stats().bytes_scanned, stats().bytes_read);
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string id = std::string("edge_") + cases[i].tag;
        SCOPED_TRACE(id);
        std::vector<md_seen_block> seen;
        for (const md_seen_block &b : rec.blocks)
            if (b.rule_id == id)
                seen.push_back(b);
        ASSERT_EQ(seen.size(), cases[i].owner_windows.size());
        EXPECT_EQ(hits_of(id), (int32_t)cases[i].owner_windows.size());
        for (size_t k = 0; k < seen.size(); k++) {
            EXPECT_EQ(seen[k].address, base + cases[i].owner_windows[k] * W);
            expect_block_holds(seen[k], base + cases[i].offsets[k], markers[i]);
        }
    }
}

// Every thread count is run with both fills, which makes six runs.
INSTANTIATE_TEST_SUITE_P(ThreadsAndFill, EngineWindows,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Values("random", "none")));

TEST_F(EngineScan, RunsCloserThanAWindowAreEachScannedFromTheirStart)
{
    /* Two 3-page regions one guard page apart: the second starts well
     * inside what would be the first region's next window. */
    std::string a = md_test_marker("RUNA"), b = md_test_marker("RUNB");
    load_rules(md_test_rule("run_a", {a}) + md_test_rule("run_b", {b}));
    uint64_t first = md_victim_addr(&victim, "pair 3");
    ASSERT_NE(first, 0u);
    // Three pages and the guard page are 16 KiB, far less than the 64 KiB window, so stepping on
    // from the first region in whole windows would jump over the start of the second.
    uint64_t second = first + 4 * 4096;
    md_victim_plant(&victim, first, a);
    md_victim_plant(&victim, second, b);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(rec.blocks_for("run_a"), 1);
    ASSERT_EQ(rec.blocks_for("run_b"), 1);
    // The two counts above are fatal, so by now both rules have exactly one block and the rule id
    // is enough to pick the expected address and marker.
    for (const md_seen_block &blk : rec.blocks)
        expect_block_holds(blk, blk.rule_id == "run_a" ? first : second, blk.rule_id == "run_a" ? a : b);
}

TEST_F(EngineScan, ProtNoneAndUntouchedPagesAreNotRead)
{
    std::string sparse = md_test_marker("SPARSE"), hidden = md_test_marker("PROTNONE");
    load_rules(md_test_rule("sparse_rule", {sparse}) + md_test_rule("protnone_rule", {hidden}));
    // This first scan is the baseline. The victim has memory of its own that is read each time, so
    // only the difference between the two scans says what the new regions added.
    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats before = stats();

    /* 8 MiB never touched but for one page; 4 pages written, then PROT_NONE. */
    uint64_t big = md_victim_addr(&victim, "region 2048 none");
    ASSERT_NE(big, 0u);
    // Planting writes to page 1000 and so makes it present; the pages around it stay untouched.
    md_victim_plant(&victim, big + 1000 * 4096 + 123, sparse);
    uint64_t prot = md_victim_addr(&victim, "region 4 random");
    // The marker has to be written before the protection changes. Its page is then filled but
    // PROT_NONE, which shows that the scan goes by the protection and not just by whether a page
    // is present.
    md_victim_plant(&victim, prot + 4096 + 5, hidden);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "protect %llx 4", (unsigned long long)prot);
    ASSERT_EQ(md_victim_cmd(&victim, cmd), "ok");

    // The recorder collects over several scans, so blocks of an earlier one must be dropped before
    // counting.
    rec.blocks.clear();
    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats after = stats();
    EXPECT_EQ(rec.blocks_for("sparse_rule"), 1);
    EXPECT_EQ(rec.blocks_for("protnone_rule"), 0);
    /* The 8 MiB region added one page of reading, not 2048. */
    EXPECT_LT(after.bytes_read, before.bytes_read + 1024 * 1024);
    // Of the region's 2048 pages 2047 are untouched; asking for 2000 leaves some room for changes
    // in the victim's other memory.
    EXPECT_GE(after.pages_skipped, before.pages_skipped + 2000);
    // 8 MiB are 128 windows, nearly all of them without a single present page.
    EXPECT_GE(after.windows_skipped, before.windows_skipped + 100);
}

// A policy and whether the marker must be found while the mapping still equals its file, and again
// after the victim has written to it.
struct file_case {
    const char *policy;
    bool found_clean;
    bool found_modified;
};

TEST_F(EngineScan, FileMappingsFollowThePolicy)
{
    const file_case cases[] = {{"modified", false, true}, {"all", true, true}, {"none", false, false}};
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.policy);
        std::string m = md_test_marker("FILE");
        load_rules(md_test_rule("file_rule", {m}));
        ASSERT_EQ(md_set_strategy_value(scanner, "regions", "file_mappings", c.policy), MD_OK);
        // The file is 16 pages long, and the marker at 20000 lies in page 4, which starts at
        // 16384.
        std::string content(65536, 'x');
        content.replace(20000, m.size(), m);
        std::string path = md_test_write(std::string("mapped_") + c.policy + ".bin", content);
        uint64_t map = md_victim_addr(&victim, "filemap " + path);
        ASSERT_NE(map, 0u);
        rec.blocks.clear();
        ASSERT_EQ(scan(victim.pid), MD_OK);
        EXPECT_EQ(rec.blocks_for("file_rule"), c.found_clean ? 1 : 0);

        char cmd[64];
        // The poke writes to the marker's own page, so under "modified" that page goes from left
        // out to read. The marker is still expected after it, so the write must leave its bytes as
        // they are.
        snprintf(cmd, sizeof cmd, "poke %llx", (unsigned long long)(map + 20000));
        ASSERT_EQ(md_victim_cmd(&victim, cmd), "ok");
        rec.blocks.clear();
        ASSERT_EQ(scan(victim.pid), MD_OK);
        EXPECT_EQ(rec.blocks_for("file_rule"), c.found_modified ? 1 : 0);
    }
}

/* A modified-only file mapping that starts where anonymous memory ends, in
 * one run: each page is judged by the mode of its own region, the file's
 * first page too, so its unchanged first page is not read while its changed
 * page and the anonymous memory before it are. */
TEST_F(EngineScan, AFileMappingRightAfterAnonymousMemoryIsJudgedByItsOwnMode)
{
    std::string clean = md_test_marker("CLEANFIRST"), changed = md_test_marker("CHANGED"),
                anon = md_test_marker("ANONTAIL");
    load_rules(md_test_rule("clean_rule", {clean}) + md_test_rule("changed_rule", {changed}) +
               md_test_rule("anon_rule", {anon}));
    ASSERT_EQ(md_set_strategy_value(scanner, "regions", "file_mappings", "modified"), MD_OK);
    const uint64_t pages = 4;
    std::string content(4 * 4096, 'w');
    content.replace(0, clean.size(), clean); /* the file's first byte */
    uint64_t base = md_victim_addr(&victim, "anonfile " + std::to_string(pages) + " " +
                                                md_test_write("anon_then_file.bin", content));
    ASSERT_NE(base, 0u);
    const uint64_t file = base + pages * 4096;
    md_victim_plant(&victim, file - 64, anon);         /* the anonymous memory's last bytes */
    md_victim_plant(&victim, file + 2 * 4096, changed); /* a private copy of the file's third page */
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(rec.blocks_for("anon_rule"), 1);
    EXPECT_EQ(rec.blocks_for("changed_rule"), 1);
    EXPECT_EQ(rec.blocks_for("clean_rule"), 0) << "the file's unchanged first page was read";
}

// Progress hook that ends the victim in the middle of a scan. It also waits for the process, so
// that the pid is really gone and does not linger as a zombie.
static void kill_victim_on_progress(md_recorder *r)
{
    md_victim *v = (md_victim *)r->user;
    // Progress can come again after the kill, and pid is then -1. kill with -1 would signal every
    // process the caller may signal, so this check must stay.
    if (v->pid > 0) {
        kill(v->pid, SIGKILL);
        waitpid(v->pid, nullptr, 0);
        v->pid = -1;
    }
}

TEST_F(EngineScan, ProcessExitingMidScanEndsTheScanCleanly)
{
    std::string m = md_test_marker("GONE");
    load_rules(md_test_rule("gone_rule", {m}));
    ASSERT_NE(md_victim_addr(&victim, "region 8192 random"), 0u); /* 32 MiB */
    // The target is taken by hand, not through the fixture's scan(), because the same value is
    // needed again once the process is gone.
    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    t.target = md_get_target_process(scanner, &t);
    ASSERT_NE(t.target, nullptr);
    rec.user = &victim;
    rec.on_progress = kill_victim_on_progress;

    // The victim's exit is not an error of the call: it returns MD_OK, and only end_reason and the
    // span that was left over show that the scan is incomplete.
    ASSERT_EQ(md_scan_process(scanner, &t), MD_OK);
    md_scan_stats k = stats();
    EXPECT_EQ(k.end_reason, (uint32_t)MD_END_PROCESS_GONE);
    EXPECT_LT(k.span_done, k.span_total);
    // The end event comes even when the process disappears, so a caller can rely on it to close
    // what it opened at the beginning.
    EXPECT_EQ(rec.end, 1);
    /* The same target value no longer names a live process. */
    EXPECT_EQ(md_scan_process(scanner, &t), MD_ERR_NO_TARGET);
    md_detection_info info;
    EXPECT_EQ(md_get_detection_info(scanner, &info), MD_OK);
}

// Only the progress event gives a non-zero result. The scan is therefore cancelled while it is
// under way and not at its begin event.
static int32_t stop_on_progress(void *, int32_t event, void *, void *)
{
    return event == MD_EVENT_PROGRESS;
}

TEST_F(EngineScan, ScansStopEarlyAtTheCallersWishAndAtTheByteLimit)
{
    load_rules(md_test_rule("stop_rule", {md_test_marker("STOP")}));
    ASSERT_NE(md_victim_addr(&victim, "region 4096 random"), 0u); /* 16 MiB */
    struct {
        const char *what;
        bool stop_in_callback;
        const char *byte_limit_mib;
        uint32_t end_reason;
    } cases[] = {
        {"callback returns non-zero", true, "0", MD_END_CANCELLED},
        {"byte limit", false, "2", MD_END_BYTE_LIMIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(md_set_strategy_value(scanner, "limits", "max_process_mib", c.byte_limit_mib), MD_OK);
        ASSERT_EQ(md_set_callback(scanner, c.stop_in_callback ? stop_on_progress : md_test_record, &rec), MD_OK);
        ASSERT_EQ(scan(victim.pid), MD_OK);
        md_scan_stats k = stats();
        EXPECT_EQ(k.end_reason, c.end_reason);
        EXPECT_LT(k.span_done, k.span_total);
        if (!c.stop_in_callback) {
            /* The limit is checked before each window: at most one window
             * with its overlap is read past it. */
            EXPECT_GE(k.bytes_read, 2u << 20);
            EXPECT_LE(k.bytes_read, (2u << 20) + W + O);
        }
    }
}

TEST_F(EngineScan, ReusedPidIsNotScannedAsTheOldProcess)
{
    load_rules(md_test_rule("reuse_rule", {md_test_marker("REUSE")}));
    // The value is taken from the live victim and decoded, to get at the start time that is put
    // together with the new pid below.
    md_scan_target old_target = {};
    old_target.pid = (uint32_t)victim.pid;
    void *old_value = md_get_target_process(scanner, &old_target);
    ASSERT_NE(old_value, nullptr);
    uint32_t old_pid;
    uint64_t old_start;
    ASSERT_EQ(md_target_decode(old_value, &old_pid, &old_start), 0);
    md_victim_kill(&victim);

    /* A new process under the pid: simulated by pairing the new process's
     * pid with the old process's start time, which is what the old target
     * value looks like once its pid has been reused. */
    md_proc_stat st = {};
    // Start times are counted in clock ticks, so a successor started within the same tick as the
    // old victim would look the same as it. Such a victim is ended and another started after 20
    // ms, up to 50 times.
    for (int tries = 0; tries < 50; tries++) {
        ASSERT_TRUE(md_victim_start(&victim));
        ASSERT_NE(md_victim_cmd(&victim, "heap"), "error");
        ASSERT_EQ(md_proc_read_stat((uint32_t)victim.pid, &st), 0);
        if (st.starttime != old_start)
            break;
        md_victim_kill(&victim); /* started within the same clock tick */
        usleep(20000);
    }
    // Also catches the case where all the tries ran out.
    ASSERT_NE(st.starttime, old_start);
    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    // The pid is alive and the start time is not its own, so only the comparison of start times
    // can turn this target away.
    t.target = md_target_encode((uint32_t)victim.pid, old_start);
    EXPECT_EQ(md_scan_process(scanner, &t), MD_ERR_NO_TARGET);
    EXPECT_TRUE(g_md_log.contains("now belongs to another process"));

    // The unaltered old value is refused as well: the process it names has ended.
    old_target.target = old_value;
    EXPECT_EQ(md_scan_process(scanner, &old_target), MD_ERR_NO_TARGET);

    /* A value whose pid is not the target's pid is refused too. */
    t.target = md_target_encode((uint32_t)victim.pid + 1, st.starttime);
    // Here the start time is right and only the pid is off by one.
    EXPECT_EQ(md_scan_process(scanner, &t), MD_ERR_NO_TARGET);

    // The counter-check: with a fresh value the same process is scanned, so the refusals above
    // came from the values and not from the process.
    t.target = md_get_target_process(scanner, &t);
    ASSERT_NE(t.target, nullptr);
    EXPECT_EQ(md_scan_process(scanner, &t), MD_OK);
}

/* The summary after a refused scan holds no hits: a caller that reads it
 * without looking at the scan's result must not see the previous process's
 * rules under the process it asked about. */
TEST_F(EngineScan, RefusedScanLeavesNoHitsOfTheScanBefore)
{
    std::string m = md_test_marker("STALE");
    load_rules(md_test_rule("stale_rule", {m}));
    uint64_t heap = md_victim_addr(&victim, "heap");
    ASSERT_NE(heap, 0u);
    md_victim_plant(&victim, heap + 64, m);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    // Fatal, because the rest proves nothing unless there is a hit that could be left over.
    ASSERT_EQ(hits_of("stale_rule"), 1);

    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    // The value must be taken while the victim lives, so that the refusal comes from
    // md_scan_process and not from the step before it.
    t.target = md_get_target_process(scanner, &t);
    ASSERT_NE(t.target, nullptr);
    md_victim_kill(&victim);
    rec.blocks.clear();
    EXPECT_EQ(md_scan_process(scanner, &t), MD_ERR_NO_TARGET);
    // 0 and not -1: the rule stays loaded and keeps its record, only its count is reset.
    EXPECT_EQ(hits_of("stale_rule"), 0);
    EXPECT_EQ(rec.blocks.size(), 0u);
}

// Polls for about two seconds at most. A child needs some time to exit after the fork, and it must
// not be waited for in the meantime, since that would remove the zombie the test needs.
static bool wait_zombie(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        md_proc_stat st;
        if (md_proc_read_stat((uint32_t)pid, &st) == 0 && st.state == 'Z')
            return true;
        usleep(1000);
    }
    return false;
}

/* A pid no process has: from the top of this kernel's range down. */
static pid_t free_pid()
{
    // Stands in when pid_max cannot be opened: the read then fails and leaves the value alone.
    long max = 32768;
    std::ifstream f("/proc/sys/kernel/pid_max");
    f >> max;
    // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH alone means that it
    // does not; a process that may not be signalled gives EPERM and is passed over. The steps of
    // 997 keep the search short: from 32768 it tries 32767, then 31770.
    for (pid_t p = (pid_t)max - 1; p > 300; p -= 997)
        if (kill(p, 0) != 0 && errno == ESRCH)
            return p;
    return 0;
}

TEST_F(EngineScan, ProcessesThatAreNoTargets)
{
    load_rules(md_test_rule("none_rule", {md_test_marker("NONE")}));
    pid_t gone = free_pid();
    ASSERT_GT(gone, 0);
    pid_t zombie = fork();
    // _exit leaves the child at once, without running the exit handlers it inherited from the test
    // program. As nobody waits for it yet, it stays a zombie.
    if (zombie == 0)
        _exit(0);
    ASSERT_TRUE(wait_zombie(zombie));
    pid_t thread_id = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The thread publishes its id under the lock and then blocks, because the id names a live
    // thread only until the thread ends. The waits use predicates, so a notification sent before
    // the other side waits is not lost.
    std::thread th([&] {
        std::unique_lock<std::mutex> lock(mu);
        thread_id = gettid();
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return thread_id != 0; });
    }
    struct {
        const char *what;
        pid_t pid;
        const char *reason;
    } cases[] = {
        {"pid 0", 0, "not a process"},
        {"itself", getpid(), "scanning process itself"},
        {"kernel thread", 2, "kernel thread"},
        {"gone", gone, "no such process"},
        {"zombie", zombie, "zombie"},
        {"a thread", thread_id, "is a thread of process"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        md_scan_target t = {};
        t.pid = (uint32_t)c.pid;
        EXPECT_EQ(md_get_target_process(scanner, &t), nullptr);
        EXPECT_TRUE(g_md_log.contains(c.reason));
    }
    {
        // Set under the lock, so the change cannot fall between the thread's check of done and its
        // going to sleep, where the notification would be missed.
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    th.join();
    // Removes the zombie, which had to last until its case was through.
    waitpid(zombie, nullptr, 0);
}

TEST_F(EngineScan, ProcessPatternsSteerOnlyTheAgentsScanner)
{
    md_scanner_t agent = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &agent), MD_OK);
    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    struct {
        const char *section_text;
        bool agent_scans;
    } cases[] = {
        {"", true},
        {"[process]\nexclude = md_vict*\n", false},
        {"[process]\nexclude = /no/such/dir/*\n", true},
        {"[process]\ninclude = nginx; java\n", false},
        {"[process]\ninclude = */md_victim\n", true},
        {"[process]\ninclude = md_victim\nexclude = md_victim\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section_text);
        std::string path = md_test_write("patterns.ini", test_strategy(c.section_text));
        ASSERT_EQ(md_load_strategy(agent, path.c_str()), MD_OK);
        // Both scanners load the same file, so a different answer can only come from their kinds.
        ASSERT_EQ(md_load_strategy(scanner, path.c_str()), MD_OK);
        EXPECT_EQ(md_get_target_process(agent, &t) != nullptr, c.agent_scans);
        EXPECT_NE(md_get_target_process(scanner, &t), nullptr);
    }
    md_scanner_destroy(agent);
}

TEST_F(EngineScan, ProcessWithoutReadAccessIsRefused)
{
    if (geteuid() != 0) {
        /* Unprivileged: pid 1 belongs to root and cannot be read. */
        md_scan_target t = {};
        t.pid = 1;
        EXPECT_EQ(md_get_target_process(scanner, &t), nullptr);
        return;
    }
    // Root can read the victim, so the privileges have to be given up first, and that cannot be
    // taken back. A child does it, and the test process keeps its rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        md_scan_target t = {};
        t.pid = (uint32_t)victim.pid;
        void *v = md_get_target_process(scanner, &t);
        bool told = g_md_log.contains("CAP_SYS_PTRACE") || g_md_log.contains("no access");
        // The child reports through its exit status, as a failed expectation in it would not reach
        // the parent's results. It must also end here, or it would go on to run the remaining
        // tests as a second copy.
        _exit(v == nullptr ? (told ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only for a child that exited by itself, not for one ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: target given, 2: no reason logged, 3: setuid failed";
}

TEST_F(EngineScan, CompiledRulesScanLikeTheirSource)
{
    std::string m = md_test_marker("COMPILED");
    YR_COMPILER *c = nullptr;
    ASSERT_EQ(yr_compiler_create(&c), ERROR_SUCCESS);
    // yr_compiler_add_string returns the number of errors, not an error code, hence the comparison
    // with 0.
    ASSERT_EQ(yr_compiler_add_string(c, md_test_rule("compiled_rule", {m}, "    id = \"KVO-C-1\"").c_str(), nullptr), 0);
    YR_RULES *rules = nullptr;
    ASSERT_EQ(yr_compiler_get_rules(c, &rules), ERROR_SUCCESS);
    std::string path = md_test_dir() + "/compiled.db";
    ASSERT_EQ(yr_rules_save(rules, path.c_str()), ERROR_SUCCESS);
    // The saved file is all that is needed from here on; the scanner loads its own rules from it.
    yr_rules_destroy(rules);
    yr_compiler_destroy(c);

    ASSERT_EQ(md_load_rules(scanner, path.c_str(), nullptr), MD_OK);
    EXPECT_TRUE(g_md_log.contains("(compiled)"));
    uint64_t heap = md_victim_addr(&victim, "heap");
    md_victim_plant(&victim, heap + 64, m);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    // The block is reported under the metadata id and not under compiled_rule, so the metadata has
    // come through compiling and saving.
    EXPECT_EQ(rec.blocks_for("KVO-C-1"), 1);
}

TEST_F(EngineScan, LoggerAndCallbackRunOnTheCallingThread)
{
    std::string m = md_test_marker("THREAD");
    load_rules(md_test_rule("thread_rule", {m}));
    uint64_t base = md_victim_addr(&victim, "region 1024 random");
    md_victim_plant(&victim, base + 3 * W + 17, m);
    // Marks where the log stands now, so that only lines written from here on are checked.
    size_t first = g_md_log.size();
    // With several matching threads, a report or log line sent straight from one of them would
    // show up as a wrong thread.
    ASSERT_EQ(md_set_strategy_value(scanner, "scan", "threads", "4"), MD_OK);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(rec.blocks_for("thread_rule"), 1);
    // Makes sure that progress was reported at all; without any event the thread check below would
    // prove little. The 4 MiB region is several times the progress step of 1 MiB.
    EXPECT_GT(rec.progress, 0);
    EXPECT_FALSE(rec.wrong_thread);
    std::vector<test_log_line> lines = g_md_log.lines();
    ASSERT_GT(lines.size(), first);
    for (size_t i = first; i < lines.size(); i++)
        EXPECT_EQ(lines[i].thread, std::this_thread::get_id()) << lines[i].text;
}

/* A window that was clean at the first scan and gets a marker before the
 * second is matched again and the marker found there; one that stays clean
 * keeps giving nothing. */
TEST_F(EngineScan, MarkerWrittenAfterAScanIsFoundByTheNext)
{
    std::string m = md_test_marker("LATER");
    load_rules(md_test_rule("later_rule", {m}));
    uint64_t base = md_victim_addr(&victim, "region 64 random");
    ASSERT_NE(base, 0u);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    // Settles that the window gave nothing the first time, so the later hit must come from the
    // newly written page.
    EXPECT_EQ(rec.blocks_for("later_rule"), 0);

    // Offset 12299, in page 3 of the region and so in its first window.
    md_victim_plant(&victim, base + 3 * 4096 + 11, m);
    rec.blocks.clear();
    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(rec.blocks_for("later_rule"), 1);
    expect_block_holds(rec.blocks[0], base + 3 * 4096 + 11, m);
    EXPECT_EQ(hits_of("later_rule"), 1);
}

/* Whether the victim's page at addr is swapped out, per its page map. */
static bool page_swapped(pid_t pid, uint64_t addr)
{
    std::string path = "/proc/" + std::to_string(pid) + "/pagemap";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    uint64_t e = 0;
    // The page map holds one 8-byte entry per page, in address order: address 65536 is page 16,
    // whose entry is at offset 128. Bit 62 says swapped and bit 63 present. A failed open or short
    // read counts as not swapped, which makes the caller skip the test instead of failing it.
    bool ok = pread(fd, &e, 8, (off_t)(addr / 4096 * 8)) == 8;
    close(fd);
    return ok && (e >> 62 & 1) && !(e >> 63 & 1);
}

TEST_F(EngineScan, MarkerInASwappedOutPageIsFound)
{
    std::string m = md_test_marker("SWAPPED");
    load_rules(md_test_rule("swapped_rule", {m}));
    uint64_t base = md_victim_addr(&victim, "region 16 random");
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + 5 * 4096 + 100, m);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "pageout %llx 16", (unsigned long long)base);
    // Whether a page can be swapped out depends on the machine, so a failure here is no fault of
    // the engine. The page map is asked as well, because the command's "ok" does not prove that
    // the page has left memory.
    if (md_victim_cmd(&victim, cmd) != "ok" || !page_swapped(victim.pid, base + 5 * 4096))
        GTEST_SKIP() << "the page could not be swapped out here (no swap, or no MADV_PAGEOUT)";

    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(rec.blocks_for("swapped_rule"), 1);
    expect_block_holds(rec.blocks[0], base + 5 * 4096 + 100, m);

    /* read_swapped = 0 leaves swapped pages alone (page out again first: the
     * read swapped it back in). */
    ASSERT_EQ(md_victim_cmd(&victim, cmd), "ok");
    if (!page_swapped(victim.pid, base + 5 * 4096))
        GTEST_SKIP() << "the page did not swap out a second time";
    ASSERT_EQ(md_set_strategy_value(scanner, "regions", "read_swapped", "0"), MD_OK);
    rec.blocks.clear();
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(rec.blocks_for("swapped_rule"), 0);
}

// Entries in the task directory, "." and ".." included, so the result is of use only for comparing
// one call with another. 0 means that the directory could not be opened.
static size_t thread_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

/* The matching threads are the scanner's: started by its first scan that
 * needs them, reused by the next ones, ended with the scanner. Under a one-
 * core throttle none is started: the calling thread gives that core alone. */
TEST_F(EngineScan, MatchingThreadsLiveAsLongAsTheScanner)
{
    load_rules(md_test_rule("pool_rule", {md_test_marker("POOL")}));
    ASSERT_NE(md_victim_addr(&victim, "region 1024 random"), 0u); /* 4 MiB: 64 windows */
    // Taken before the second scanner exists. The fixture's own scanner does not scan in this
    // test, so any change from here on is due to the other one.
    size_t before = thread_count();
    md_scanner_t other = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &other), MD_OK);
    ASSERT_EQ(md_load_strategy(other, md_test_write("pool.ini", test_strategy()).c_str()), MD_OK);
    ASSERT_EQ(md_set_strategy_value(other, "scan", "threads", "3"), MD_OK);
    ASSERT_EQ(md_load_rules(other, md_test_write("pool.yar", md_test_rule("pool_rule", {"x-pool-x"})).c_str(),
                            nullptr),
              MD_OK);
    md_scan_target t = {};
    t.pid = (uint32_t)victim.pid;
    t.target = md_get_target_process(other, &t);
    ASSERT_NE(t.target, nullptr);
    ASSERT_EQ(md_scan_process(other, &t), MD_OK);
    EXPECT_EQ(thread_count(), before + 3);
    ASSERT_EQ(md_scan_process(other, &t), MD_OK);
    EXPECT_EQ(thread_count(), before + 3) << "the second scan reuses the threads";

    ASSERT_EQ(md_set_strategy_value(other, "limits", "max_cpu_percent", "100"), MD_OK);
    // Asks for more threads than the pool has, to show that under the one-core limit the pool does
    // not grow either.
    ASSERT_EQ(md_set_strategy_value(other, "scan", "threads", "4"), MD_OK);
    ASSERT_EQ(md_scan_process(other, &t), MD_OK);
    EXPECT_EQ(thread_count(), before + 3) << "one core: matched on the calling thread, the pool left as it was";
    md_strategy g;
    md_strategy_defaults(&g);
    // 0 percent sets no limit, so only the processors count: 4 threads on 2 of them become 2.
    // Otherwise the percentage is rounded up to whole cores: 150 gives 2 and 250 gives 3, while
    // 800 would allow 8 but only 2 were asked for. Whatever comes to a single core, such as 50 or
    // 100, gives 0, meaning the calling thread alone.
    struct {
        uint32_t threads, pct;
        long cpus;
        uint32_t expect;
    } cases[] = {{4, 0, 16, 4}, {4, 0, 2, 2}, {4, 100, 16, 0}, {4, 50, 16, 0}, {4, 150, 16, 2}, {4, 250, 16, 3},
                 {2, 800, 16, 2}, {0, 0, 16, 0}};
    for (const auto &c : cases) {
        g.threads = c.threads;
        g.max_cpu_percent = c.pct;
        EXPECT_EQ(md_matching_threads(g, c.cpus), c.expect) << c.threads << " threads, " << c.pct << " %";
    }
    md_scanner_destroy(other);
    // Checked right after the destroy, which must therefore have waited for its threads to end.
    EXPECT_EQ(thread_count(), before);
}
