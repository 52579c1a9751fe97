/* kvo-scan end to end: the built program against a victim, its output
 * lines and its exit status. */
#include "md_test_util.h"
#include "common/run_command.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

typedef command_result kvo_run;

static kvo_run run_kvo_scan(const std::string &args)
{
    return run_command(std::string(KVO_BINARY_DIR) + "/bin/kvo-scan " + args + " 2>/dev/null");
}

class KvoScan : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(md_victim_start(&victim)); }
    void TearDown() override { md_victim_kill(&victim); }
    md_victim victim;
};

TEST_F(KvoScan, ReportsMatchesAsLinesAndJsonWithExitStatus)
{
    std::string m = md_test_marker("TOOL");
    std::string rules = md_test_write("tool.yar", md_test_rule("tool_rule", {m},
                                                               "    id = \"KVO-TOOL-1\"\n    name = \"Tool \\\"quoted\\\" rule\"\n    score = 9"));
    std::string miss = md_test_write("miss.yar", md_test_rule("miss_rule", {md_test_marker("MISS")}));
    std::string strategy = md_test_write("tool.ini", "[scan]\nthreads = 2\n");
    uint64_t heap = md_victim_addr(&victim, "heap");
    md_victim_plant(&victim, heap + 256, m);
    std::string pid = std::to_string(victim.pid);
    std::string common = "--strategy " + strategy + " --no-throttle ";

    kvo_run text = run_kvo_scan(common + "--rules " + rules + " " + pid);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out.rfind(pid + " KVO-TOOL-1 9 0x", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("Tool \"quoted\" rule\n"), std::string::npos) << text.out;

    kvo_run json = run_kvo_scan(common + "--json --rules " + rules + " " + pid);
    EXPECT_EQ(json.status, 1);
    cJSON *o = cJSON_Parse(json.out.c_str());
    ASSERT_NE(o, nullptr) << json.out;
    EXPECT_EQ(cJSON_GetObjectItem(o, "pid")->valueint, victim.pid);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "rule_id")->valuestring, "KVO-TOOL-1");
    EXPECT_STREQ(cJSON_GetObjectItem(o, "name")->valuestring, "Tool \"quoted\" rule");
    EXPECT_EQ(cJSON_GetObjectItem(o, "score")->valueint, 9);
    uint64_t addr = strtoull(cJSON_GetObjectItem(o, "address")->valuestring, nullptr, 16);
    double size = cJSON_GetObjectItem(o, "size")->valuedouble;
    EXPECT_LE(addr, heap + 256);
    EXPECT_GT(addr + (uint64_t)size, heap + 256);
    cJSON_Delete(o);

    EXPECT_EQ(run_kvo_scan(common + "--rules " + miss + " " + pid).status, 0);
    /* A pid that cannot be scanned (here a kernel thread) is an error only
     * when nothing matched. */
    EXPECT_EQ(run_kvo_scan(common + "--rules " + miss + " 0x1").status, 2);
    EXPECT_EQ(run_kvo_scan(common + "--rules " + miss + " " + pid + " 2").status, 2);
    EXPECT_EQ(run_kvo_scan(common + "--rules " + rules + " " + pid + " 2").status, 1);
    EXPECT_EQ(run_kvo_scan(common + "--rules /nonexistent.yar " + pid).status, 2);
    EXPECT_EQ(run_kvo_scan("--bogus " + pid).status, 2);
    EXPECT_EQ(run_kvo_scan("--help").status, 0);
}

static std::string hex_address(uint64_t a)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)a);
    return buf;
}

/* -v lists, under each hit, every string match of the rule in its window:
 * its address, identifier and first bytes, escaped, as "yara -s" does; a
 * match longer than the excerpt ends in "...". Without -v nothing of it. */
TEST_F(KvoScan, VerboseListsTheStringMatchesUnderEachHit)
{
    std::string a = md_test_marker("STRA");
    std::string b = md_test_marker("STRB"); /* followed by bytes that need escaping */
    std::string c = md_test_marker("STRC") + "-long-enough-to-be-cut"; /* above 32 bytes */
    std::string rules = md_test_write(
        "strings.yar", "rule strings_rule {\n  meta:\n    id = \"KVO-STR-1\"\n    score = 9\n"
                       "  strings:\n    $a = \"" + a + "\"\n    $b = \"" + b + "\\\"\\\\\\t\\x01\\xff\"\n"
                       "    $long = \"" + c + "\"\n  condition:\n    all of them\n}\n");
    uint64_t heap = md_victim_addr(&victim, "heap");
    md_victim_plant(&victim, heap + 256, a);
    md_victim_plant(&victim, heap + 1024, b + "\"\\\t\x01\xff");
    md_victim_plant(&victim, heap + 2048, c);
    md_victim_plant(&victim, heap + 4096, a); /* a second match of $a */
    std::string pid = std::to_string(victim.pid);
    std::string common = "--no-throttle --rules " + rules + " ";

    /* Every match of each string needs libyara's full mode; in its fast
     * mode (the default) it records the first match of each string only. */
    std::vector<std::string> want = {
        hex_address(heap + 256) + ":$a: " + a,
        hex_address(heap + 4096) + ":$a: " + a,
        hex_address(heap + 1024) + ":$b: " + b + "\\\"\\\\\\t\\x01\\xff",
        hex_address(heap + 2048) + ":$long: " + c.substr(0, 32) + "...",
    };
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast mode" : "full mode");
        kvo_run v = run_kvo_scan("-v --set scan.fast_mode=" + std::string(fast ? "1 " : "0 ") + common + pid);
        EXPECT_EQ(v.status, 1);
        std::vector<std::string> lines = lines_of(v.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(pid + " KVO-STR-1 9 0x", 0), 0u) << v.out;
        std::vector<std::string> expected = want;
        if (fast)
            expected.erase(expected.begin() + 1);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << v.out;
    }

    kvo_run j = run_kvo_scan("-v --json --set scan.fast_mode=0 " + common + pid);
    cJSON *o = cJSON_Parse(j.out.c_str());
    ASSERT_NE(o, nullptr) << j.out;
    cJSON *strings = cJSON_GetObjectItem(o, "strings");
    ASSERT_EQ(cJSON_GetArraySize(strings), 4) << j.out;
    cJSON *second = cJSON_GetArrayItem(strings, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(second, "identifier")->valuestring, "$b");
    EXPECT_EQ(cJSON_GetObjectItem(second, "address")->valuestring, hex_address(heap + 1024));
    EXPECT_EQ(cJSON_GetObjectItem(second, "length")->valueint, (int)b.size() + 5);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(second, "excerpt")->valuestring),
              b + "\\\"\\\\\\t\\x01\\xff");
    cJSON_Delete(o);

    kvo_run plain = run_kvo_scan(common + pid);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(lines_of(plain.out).size(), 1u) << plain.out;
}

/* kvo-scan started with its stderr on a pipe, so that a test can act at a
 * given point of the scan. */
struct kvo_child {
    pid_t pid = -1;
    int err = -1;
    std::string text; /* stderr so far */
};

static bool spawn_kvo_scan(const std::vector<std::string> &args, kvo_child *c)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string prog = std::string(KVO_BINARY_DIR) + "/bin/kvo-scan";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    c->pid = fork();
    if (c->pid == 0) {
        dup2(fds[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    c->err = fds[0];
    return c->pid > 0;
}

/* Reads stderr until it holds text (true) or ends (false). */
static bool read_until(kvo_child *c, const std::string &text)
{
    char buf[4096];
    while (c->text.find(text) == std::string::npos) {
        ssize_t n = read(c->err, buf, sizeof buf);
        if (n <= 0)
            return false;
        c->text.append(buf, (size_t)n);
    }
    return true;
}

static int finish(kvo_child *c)
{
    read_until(c, std::string(1, '\0')); /* to the end */
    close(c->err);
    int st = 0;
    waitpid(c->pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* A target that ends while it is scanned is not "nothing matched": the
 * scan is slowed down by the throttle (1 % of a CPU) and the victim killed
 * once the engine has listed its mappings, long before the 64 MiB are read. */
TEST_F(KvoScan, TargetEndingMidScanHasItsOwnStatus)
{
    std::string miss = md_test_write("gone.yar", md_test_rule("gone_rule", {md_test_marker("GONE")}));
    ASSERT_NE(md_victim_addr(&victim, "region 16384 random"), 0u); /* 64 MiB */
    kvo_child c;
    ASSERT_TRUE(spawn_kvo_scan({"-v", "--rules", miss, "--set", "limits.max_cpu_percent=1",
                                "--set", "scan.window_kib=256", std::to_string(victim.pid)},
                               &c));
    ASSERT_TRUE(read_until(&c, "mappings chosen")) << c.text;
    md_victim_kill(&victim);
    EXPECT_EQ(finish(&c), 3) << c.text;
    EXPECT_NE(c.text.find("ended during its scan"), std::string::npos) << c.text;
}

/* A scan cut short by a limit says so, and the first of the statuses in
 * their order wins when several processes end differently. */
TEST_F(KvoScan, ScanCutShortByALimitHasItsOwnStatus)
{
    std::string miss = md_test_write("cut.yar", md_test_rule("cut_rule", {md_test_marker("CUT")}));
    ASSERT_NE(md_victim_addr(&victim, "region 4096 random"), 0u); /* 16 MiB */
    std::string pid = std::to_string(victim.pid);
    std::string limit = "--no-throttle --set limits.max_process_mib=1 ";

    kvo_run cut = run_kvo_scan(limit + "--rules " + miss + " " + pid);
    EXPECT_EQ(cut.status, 4);
    EXPECT_EQ(run_kvo_scan("--no-throttle --rules " + miss + " " + pid).status, 0) << "no limit: complete";
    EXPECT_EQ(run_kvo_scan(limit + "--rules " + miss + " " + pid + " 2").status, 2) << "error before cut short";

    /* The whole of kvo-scan's stderr for the message. */
    kvo_child c;
    ASSERT_TRUE(spawn_kvo_scan({"--no-throttle", "--set", "limits.max_process_mib=1", "--rules", miss, pid}, &c));
    EXPECT_EQ(finish(&c), 4);
    EXPECT_NE(c.text.find("scan cut short by limits.max_process_mib"), std::string::npos) << c.text;
}

/* A throttled scan says so once, with the share in force and how to lift it;
 * an unthrottled one says nothing of it. The share is the file's, then
 * --no-throttle, then --set, as the engine applies them. */
TEST_F(KvoScan, ThrottledScanSaysSoOnStderr)
{
    std::string miss = md_test_write("thr.yar", md_test_rule("thr_rule", {md_test_marker("THR")}));
    std::string file50 = md_test_write("thr50.ini", "[Limits]\nMax_CPU_Percent = 50\n");
    std::string file0 = md_test_write("thr0.ini", "[limits]\nmax_cpu_percent = 0\n");
    std::string pid = std::to_string(victim.pid);
    struct {
        std::vector<std::string> args;
        const char *notice; /* null: no notice */
    } cases[] = {
        {{"--strategy", file50}, "throttled to 50% of one CPU"},
        {{"--strategy", file0}, nullptr},
        {{"--strategy", file50, "--no-throttle"}, nullptr},
        {{"--strategy", file0, "--set", "limits.max_cpu_percent=300"}, "throttled to 300% of one CPU"},
        {{"--strategy", file50, "--no-throttle", "--set", "limits.max_cpu_percent=5000"}, "throttled to 1600% of one CPU"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"--rules", miss, pid});
        SCOPED_TRACE(args[1] + (args.size() > 5 ? " " + args[2] : ""));
        kvo_child c;
        ASSERT_TRUE(spawn_kvo_scan(args, &c));
        EXPECT_EQ(finish(&c), 0) << c.text;
        if (k.notice == nullptr) {
            EXPECT_EQ(c.text.find("throttled"), std::string::npos) << c.text;
            continue;
        }
        size_t at = c.text.find(k.notice);
        EXPECT_NE(at, std::string::npos) << c.text;
        EXPECT_NE(c.text.find("--no-throttle lifts it"), std::string::npos) << c.text;
        EXPECT_EQ(c.text.find("throttled", at + 1), std::string::npos) << "one line: " << c.text;
    }
}

/* --repeat scans the processes again in the same run: every pass reports
 * the match (from the second on out of the window table: the 4 MiB region
 * holding the marker is not matched again, since the victim did not
 * change; the windows the prefilter proves clean are searched again, which
 * costs what their digest would), and says what it cost. */
TEST_F(KvoScan, RepeatedPassesReportAgainAndMatchOnlyWhatChanged)
{
    std::string m = md_test_marker("REPEAT");
    std::string rules = md_test_write("repeat.yar", md_test_rule("repeat_rule", {m}, "    id = \"KVO-REPEAT-1\""));
    uint64_t base = md_victim_addr(&victim, "region 1024 random"); /* 4 MiB */
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + 3 * 4096, m);
    std::string pid = std::to_string(victim.pid);

    kvo_child c;
    ASSERT_TRUE(spawn_kvo_scan({"--no-throttle", "--repeat", "3", "--rules", rules, pid}, &c));
    EXPECT_EQ(finish(&c), 1) << c.text;
    for (const char *pass : {"pass 1 of 3: ", "pass 2 of 3: ", "pass 3 of 3: "}) {
        SCOPED_TRACE(pass);
        size_t at = c.text.find(pass);
        ASSERT_NE(at, std::string::npos) << c.text;
        std::string line = c.text.substr(at, c.text.find('\n', at) - at);
        EXPECT_NE(line.find(" CPU s, "), std::string::npos) << line;
        EXPECT_NE(line.find(" 1 blocks"), std::string::npos) << line;
        double matched = strtod(line.c_str() + line.find("read, ") + 6, nullptr);
        if (std::string(pass) == "pass 1 of 3: ")
            EXPECT_GE(matched, 4.0) << line;
        else
            EXPECT_LT(matched, 4.0) << line;
    }

    kvo_run out = run_kvo_scan("--no-throttle --repeat 2 --rules " + rules + " " + pid);
    EXPECT_EQ(out.status, 1);
    size_t first = out.out.find(pid + " KVO-REPEAT-1 "), second = out.out.find(pid + " KVO-REPEAT-1 ", first + 1);
    EXPECT_NE(first, std::string::npos) << out.out;
    EXPECT_NE(second, std::string::npos) << "each pass prints its matches: " << out.out;
    for (const char *bad : {"0", "1001", "x", "-1"})
        EXPECT_EQ(run_kvo_scan(std::string("--repeat ") + bad + " " + pid).status, 2) << bad;
}
