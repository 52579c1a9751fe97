/* kvo-ctl status: the agent lock's holder read from /proc/locks, the
 * scanner's JSON line out of a status output, and what the words and the
 * JSON say for an agent that is down, one whose scanning is switched off,
 * and one whose scanner answers. */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "kvo_ctl.h"

namespace {

TEST(CtlFlockHolder, FindsTheHolderOfThatFileOnly)
{
    const char locks[] = "1: POSIX  ADVISORY  WRITE 77 fd:01:4242 0 EOF\n"    /* not a flock */
                         "2: FLOCK  ADVISORY  WRITE 88 fd:01:999 0 EOF\n"     /* another file */
                         "3: FLOCK  ADVISORY  WRITE 4321 fd:01:4242 0 EOF\n"
                         "3: -> FLOCK  ADVISORY  WRITE 5555 fd:01:4242 0 EOF\n"; /* a waiter */
    EXPECT_EQ(ctl_flock_holder(locks, 0xfd, 1, 4242), 4321);
    EXPECT_EQ(ctl_flock_holder(locks, 0xfd, 1, 999), 88);
    EXPECT_EQ(ctl_flock_holder(locks, 0xfd, 2, 4242), 0);
    EXPECT_EQ(ctl_flock_holder("3: -> FLOCK  ADVISORY  WRITE 5555 fd:01:7 0 EOF\n", 0xfd, 1, 7), 0);
    EXPECT_EQ(ctl_flock_holder("", 0xfd, 1, 7), 0);
    EXPECT_EQ(ctl_flock_holder("garbage\n\n1: FLOCK\n", 0xfd, 1, 7), 0);
}

TEST(CtlStatusBlock, TheLineAfterItsTitleOnly)
{
    EXPECT_EQ(ctl_status_state_block("mem_scan:x\nscan_sum: [1]\nmem_scan_state:\n{\"a\":1}\n"
                                     "keep-alive:\n"),
              "{\"a\":1}");
    /* A title inside another line is not the block. */
    EXPECT_EQ(ctl_status_state_block("detail [mem_scan_state:\n{\"b\":2}]\n"), "");
    EXPECT_EQ(ctl_status_state_block("mem_scan_state:\n{\"c\":3}"), "{\"c\":3}");
    EXPECT_EQ(ctl_status_state_block("scan_sum: [1]\n"), "");
}

const char k_state[] =
    R"({"version":"9.9.9","agent_pid":4321,"written":1798946557,"running":false,"start_failed":false,)"
    R"("starts":2,"started":1798946556,"stopped":1798946560,"next_walk_due":0,)"
    R"("last_walk":{"started":1798946550,"ended":1798946551,"duration_ms":1500,"finished":true,)"
    R"("counts":{"listed":9,"skipped":{"no_record":1,"no_cmdline":2,"white_list":0,"too_young":3,)"
    R"("not_executable":0,"scan_cache":1},"queued":2,"scanned":2,"failed":0,"detected":1,"suppressed":0,)"
    R"("windows":120,"windows_libyara":6,"windows_ungated":4}},)"
    R"("lifetime":{"listed":20,"skipped":{},"queued":5,"scanned":5,"failed":1,"detected":2,"suppressed":1,)"
    R"("report_failed":0,"walks":4},"this_start":[],)"
    R"("rules":{"loaded":true,"count":43,"md5":"00112233445566778899aabbccddeeff","loaded_at":1798946556,)"
    R"("source":"/opt/kvo/config/mmdt.db","load_result":0},)"
    R"("last_detection":{"time":1798946551,"pid":777,"path":"/usr/bin/python3","rules":"KVO-TEST-0001:10",)"
    R"("reported":true},"metrics_file":"/opt/kvo/var/metrics/kvo_mem_scan.prom","metrics_error":""})";

ctl_status_facts facts(int agent_pid, int answered, int switch_off, const char *state)
{
    ctl_status_facts f;
    f.root = "/opt/kvo";
    f.now = 1798946600;
    f.agent_pid = agent_pid;
    f.agent_started = agent_pid ? 1798946500 : 0;
    f.answered = answered;
    f.live = answered && state;
    f.state_json = state ? state : "";
    f.state_error = state ? "" : "no var/data/mem_scan_state.json (the scanner has not run on this tree)";
    f.switch_path = "/opt/kvo/config/module_switch.ini";
    f.switch_off = switch_off;
    f.sinks.resize(2);
    f.sinks[0].read_rc = ENOENT;
    f.sinks[1].read_rc = ENOENT;
    return f;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* What scanning says, and where the figures come from, for each state of
 * the agent and its scanner. */
TEST(CtlStatusText, ScanningOnOrOffAndWhy)
{
    const struct {
        const char *name;
        ctl_status_facts f;
        const char *first;
        const char *scanning;
        bool on;
        const char *from;
    } cases[] = {
        {"down, never ran", facts(0, 0, 0, nullptr), "kvo-agent: not running\n",
         "scanning: off: kvo-agent is not running\n", false, "none"},
        {"down, ran before", facts(0, 0, 0, k_state), "kvo-agent: not running\n",
         "scanning: off: kvo-agent is not running\n", false, "state_file"},
        {"switched off", facts(4321, 0, 1, k_state), "kvo-agent: running, pid 4321, up 1m 40s",
         "scanning: off: switched off in /opt/kvo/config/module_switch.ini (kvo-ctl switch mem_scan on)\n",
         false, "state_file"},
        {"not answering", facts(4321, 0, 0, k_state), "kvo-agent: running, pid 4321",
         "scanning: off: the scanner is not answering (starting or stopping; see its log)\n", false,
         "state_file"},
        {"answering", facts(4321, 1, 0, k_state), "kvo-agent: running, pid 4321", "scanning: on\n",
         true, "scanner"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = ctl_status_text(c.f);
        EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
        EXPECT_TRUE(has(text, std::string("\n") + c.scanning)) << text;
        EXPECT_TRUE(has(text, "\ndelivery:\nupload events (kvo_upload2mgr.2.so): has not run")) << text;
        EXPECT_TRUE(has(text, "  scanner: /opt/kvo/var/log/agent/mem_scan/mem_scan.log\n")) << text;
        if (c.f.state_json.empty()) {
            EXPECT_TRUE(has(text, "scanner figures: none (no var/data/mem_scan_state.json")) << text;
        } else {
            EXPECT_TRUE(has(text, ", took 1.5 s: listed 9, skipped 7 (no record 1, no command line 2, "
                                  "white list 0, too young 3, not executable 0, in scan cache 1), "
                                  "queued 2, scanned 2, failed 0, detected 1, suppressed 0\n"))
                << text;
            EXPECT_TRUE(has(text, "\nsince the agent started: walks 4, listed 20, ")) << text;
            EXPECT_TRUE(has(text, "\nrules: 43 in force, md5 00112233445566778899aabbccddeeff, loaded "))
                << text;
            EXPECT_TRUE(has(text, "\nwindows of the last walk: 6 of 120 to libyara (5.0 %), 4 of them with only "
                                  "the ungated rules\n"))
                << text;
            EXPECT_TRUE(has(text, ", pid 777 /usr/bin/python3, rules KVO-TEST-0001:10, reported\n"))
                << text;
            EXPECT_TRUE(has(text, c.on ? "\nscanner: running since " : "\nscanner: stopped ")) << text;
        }

        std::string json = ctl_status_json(c.f);
        cJSON *o = cJSON_Parse(json.c_str());
        ASSERT_NE(o, nullptr) << json;
        const cJSON *scanning = cJSON_GetObjectItem(o, "scanning");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(scanning, "on")), c.on);
        std::string why = cJSON_GetObjectItem(scanning, "why")->valuestring;
        EXPECT_TRUE(has(c.scanning, why)) << why;
        EXPECT_STREQ(cJSON_GetObjectItem(o, "figures_from")->valuestring, c.from);
        const cJSON *agent = cJSON_GetObjectItem(o, "agent");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(agent, "running")), c.f.agent_pid > 0);
        EXPECT_EQ(cJSON_GetObjectItem(agent, "uptime_s")->valuedouble, c.f.agent_pid ? 100 : 0);
        const cJSON *scanner = cJSON_GetObjectItem(o, "scanner");
        if (!c.f.state_json.empty())
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(scanner, "rules"), "count")->valuedouble, 43);
        else
            EXPECT_EQ(scanner, nullptr);
        EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetObjectItem(o, "delivery"), "events")));
        cJSON_Delete(o);
    }
}

} // namespace
