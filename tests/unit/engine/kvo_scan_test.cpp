/* kvo-scan end to end: the built program against a victim, its output
 * lines and its exit status. */
#include "md_test_util.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <sys/wait.h>

struct kvo_run {
    int status;
    std::string out;
};

static kvo_run run_kvo_scan(const std::string &args)
{
    std::string cmd = std::string(KVO_BINARY_DIR) + "/bin/kvo-scan " + args + " 2>/dev/null";
    kvo_run r = {-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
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
