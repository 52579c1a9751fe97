/* The exact bytes of the two envelopes for a fixed header, record, parent,
 * tree and detection summary: key order, "message" as escaped JSON text,
 * GUID texts, number conversions. */
#include <string.h>

#include <cjson/cJSON.h>

#include "mem_trojans.h"
#include "memtrojans_api.h"
#include "mt_report.h"
#include "report_fixture.h"

/* Golden envelopes; "@DUMP@" stands for the test root's dump directory. */
static const char k_detection_envelope[] =
    R"gold({"send_time":"2023-11-14 23:13:20","send_timestamp":1700000000123,"host_uuid":"6f1c2a3b-4d)gold"
    R"gold(5e-6f70-8192-a3b4c5d6e7f8","host_ip":"192.0.2.10","ip_list":"192.0.2.10,2001:db8::10","seq)gold"
    R"gold(_id":"42","app_name":"zuld-windows","message":"{\"record_time\":\"2023-11-14 23:13:20\",\")gold"
    R"gold(record_timestamp\":1700000000123,\"event_id\":\"MEM_DETECTION\",\"event_name\":\"mem_detec)gold"
    R"gold(tion\",\"dump_path\":\"@DUMP@\",\"process_id\":2147480000,\"process_guid\":\"9007199254740)gold"
    R"gold(993\",\"process_stime\":0,\"process_path\":\"/usr/bin/agent\",\"process_md5\":\"0123456789)gold"
    R"gold(abcdef0123456789abcdef\",\"process_cmd_line\":\"agent --name \\\"x\\\"\",\"process_user_na)gold"
    R"gold(me\":\"u_agent\",\"current_dir\":\"/srv/agent\",\"revalidation\":2,\"parent_pid\":4000,\"p)gold"
    R"gold(arent_pguid\":\"p_77\",\"parent_ppath\":\"/usr/bin/parent\",\"parent_pcmd_line\":\"parent )gold"
    R"gold(--name \\\"x\\\"\",\"parent_papp_type\":\"service:/system.slice/parent.service\",\"parent_)gold"
    R"gold(puser_name\":\"u_parent\",\"parent_pgroup_name\":\"u_parent\",\"proc_trees\":[{\"process_i)gold"
    R"gold(d\":1,\"process_guid\":\"1\",\"process_path\":\"/usr/bin/init\",\"process_md5\":\"01234567)gold"
    R"gold(89abcdef0123456789abcdef\",\"process_cmd_line\":\"init --name \\\"x\\\"\",\"process_user_n)gold"
    R"gold(ame\":\"u_init\",\"process_app_type\":\"service:/system.slice/init.service\"}],\"rules\":[)gold"
    R"gold({\"rule_id\":\"MT_0001\",\"rule_name\":\"webshell_a\",\"rule_type\":\"webMemTrojan\",\"rul)gold"
    R"gold(e_version\":\"2.1\",\"score\":9,\"mem_block_md5\":\"\",\"description\":\"a \\\"quoted\\\" )gold"
    R"gold(description\"},{\"rule_id\":\"MT_0004\",\"rule_name\":\"tool_d\",\"rule_type\":\"hackTool\)gold"
    R"gold(",\"rule_version\":\"1.0\",\"score\":4,\"mem_block_md5\":\"\",\"description\":\"\"}]}"})gold"
    ;
// The process event in the same envelope, with fewer keys: no "send_timestamp" or
// "record_timestamp", and no "dump_path", "process_stime", "revalidation" or "rules". It adds
// "parent_pmd5", which the detection event does not send. "proc_trees" is present but empty here,
// whereas a detection without a tree drops the key.
static const char k_process_envelope[] =
    R"gold({"send_time":"2023-11-14 23:13:20","host_uuid":"6f1c2a3b-4d5e-6f70-8192-a3b4c5d6e7f8","hos)gold"
    R"gold(t_ip":"192.0.2.10","ip_list":"192.0.2.10,2001:db8::10","seq_id":"42","app_name":"zuld-wind)gold"
    R"gold(ows","message":"{\"record_time\":\"2023-11-14 23:13:20\",\"event_id\":\"PROC_TEST\",\"even)gold"
    R"gold(t_name\":\"proc_test\",\"process_id\":2147480001,\"process_guid\":\"\",\"process_path\":\")gold"
    R"gold(/usr/bin/agent\",\"process_md5\":\"0123456789abcdef0123456789abcdef\",\"process_cmd_line\")gold"
    R"gold(:\"agent --name \\\"x\\\"\",\"process_user_name\":\"u_agent\",\"current_dir\":\"/srv/agent)gold"
    R"gold(\",\"parent_pid\":4000,\"parent_pguid\":\"18446744073709551615\",\"parent_ppath\":\"/usr/b)gold"
    R"gold(in/parent\",\"parent_pmd5\":\"0123456789abcdef0123456789abcdef\",\"parent_pcmd_line\":\"pa)gold"
    R"gold(rent --name \\\"x\\\"\",\"parent_papp_type\":\"service:/system.slice/parent.service\",\"pa)gold"
    R"gold(rent_puser_name\":\"u_parent\",\"parent_pgroup_name\":\"u_parent\",\"proc_trees\":[]}"})gold"
    ;

// Replaces the first placeholder only and returns a text without one unchanged. The path goes in
// as it is, without JSON escaping, which works because the directory name holds no quote or
// backslash.
static std::string with_dump_dir(std::string text, const std::string &dir)
{
    size_t at = text.find("@DUMP@");
    if (at != std::string::npos)
        text.replace(at, 6, dir);
    return text;
}

/* A pid no process can have: its start time cannot be read. */
static const int32_t k_gone_pid = 2147480000;

TEST_F(Report, DetectionEnvelopeHasTheExactBytes)
{
    process_info self = fixed_record(k_gone_pid, 4000, 9007199254740993ull, "agent");
    process_info parent = fixed_record(4000, 1, 77, "parent");
    parent.ppid_flag = 1;
    process_info init = fixed_record(1, 0, 1, "init");
    set_parent(&parent);
    set_chain({self, parent, init});
    add_rule("MT_0001", "webshell_a", 1, 9, 2, "2.1", "a \"quoted\" description");
    add_rule("MT_0002", "tool_b", 2, 9, 0);  /* no hits */
    add_rule("MT_0003", "tool_c", 2, 3, 1);  /* below the threshold */
    add_rule("MT_0004", "tool_d", 2, 4, 1);  /* at the threshold */
    mt_summary_set_owner(&self);             /* the summary is of this record's scan */

    ASSERT_EQ(mt_upload_detection(&self, 2), 0);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], with_dump_dir(k_detection_envelope, dump_dir()));
    /* The same text was logged before it was handed on. */
    EXPECT_EQ(count_lines("upload msg : " + sent[0], OBX_LOG_DEBUG), 1);
    EXPECT_EQ(count_lines("open process[2147480000] failed.", OBX_LOG_WARN), 1);
    EXPECT_EQ(count_lines("package upoload msg error"), 0);
}

TEST_F(Report, ProcessEnvelopeHasTheExactBytes)
{
    // One above the pid of the detection test, which is still beyond any real process. The guid 5
    // must not show up in the result, because the flag set next suppresses it.
    process_info self = fixed_record(k_gone_pid + 1, 4000, 5, "agent");
    self.ppid_flag = 2; /* neither 0 nor 1: no GUID text */
    // The largest guid has to print as 18446744073709551615; a signed conversion would give -1.
    process_info parent = fixed_record(4000, 1, UINT64_MAX, "parent");
    set_parent(&parent);
    api_info api;
    // Both event names are copied from this struct into the event, so it is cleared before the two
    // texts are filled in.
    memset(&api, 0, sizeof api);
    strcpy(api.event_id, "PROC_TEST");
    strcpy(api.event_name, "proc_test");

    ASSERT_EQ(upload_proc_info(&self, &api), 0);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string(k_process_envelope));
    EXPECT_EQ(count_lines("upload proc info ret: 0", OBX_LOG_DEBUG), 1);
    /* The process path builds no tree. */
    EXPECT_EQ(tree_counts().queries, 0);
}

TEST_F(Report, SeqIsSentAsUnsignedDecimalText)
{
    // The last two values separate the possible mistakes: 2^63 would turn negative in a signed
    // conversion, and UINT64_MAX would be rounded to 18446744073709551616 as a double.
    struct {
        uint64_t seq;
        const char *text;
    } cases[] = {{0, "0"}, {1, "1"}, {9223372036854775808ull, "9223372036854775808"},
                 {UINT64_MAX, "18446744073709551615"}};
    process_info self = fixed_record(k_gone_pid, 1, 3, "agent");
    for (auto &c : cases) {
        log_ctm_header h = fixed_header();
        h.seq = c.seq;
        // The header is scripted anew for each case. The recorded uploads pile up over the loop,
        // so the envelope of this case is the last one in the list.
        set_header(h);
        ASSERT_EQ(mt_upload_detection(&self, 0), 0);
        cJSON *env = cJSON_Parse(uploads().back().c_str());
        ASSERT_NE(env, nullptr);
        cJSON *seq = cJSON_GetObjectItemCaseSensitive(env, "seq_id");
        ASSERT_TRUE(cJSON_IsString(seq)) << c.text;
        EXPECT_STREQ(seq->valuestring, c.text);
        cJSON_Delete(env);
    }
}

TEST_F(Report, TopBitTimestampIsALargePositiveNumber)
{
    log_ctm_header h = fixed_header();
    // 2^63 + 1 has the top bit set: read as signed it would be about -9.2e18. As a double it
    // rounds to 2^63, roughly 9.223e18, so the checks below compare with the equally rounded
    // constant and not with the integer.
    h.timestamp = 0x8000000000000001ull;
    set_header(h);
    process_info self = fixed_record(k_gone_pid, 1, 3, "agent");
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    std::string env_text = uploads().back();
    cJSON *env = cJSON_Parse(env_text.c_str());
    ASSERT_NE(env, nullptr);
    cJSON *ts = cJSON_GetObjectItemCaseSensitive(env, "send_timestamp");
    ASSERT_TRUE(cJSON_IsNumber(ts));
    EXPECT_EQ(ts->valuedouble, (double)0x8000000000000001ull);
    EXPECT_GT(ts->valuedouble, 9.2e18);
    // "message" is JSON text inside a JSON string, so the event needs a second parse after the
    // envelope's own.
    cJSON *event = cJSON_Parse(message_of(env_text).c_str());
    ASSERT_NE(event, nullptr);
    cJSON *rts = cJSON_GetObjectItemCaseSensitive(event, "record_timestamp");
    EXPECT_EQ(rts->valuedouble, ts->valuedouble);
    // Escaping changes the quotes but not the colon and the minus sign, so this one search finds a
    // negative number in the envelope as well as in the embedded event.
    EXPECT_EQ(env_text.find(":-"), std::string::npos);
    cJSON_Delete(event);
    cJSON_Delete(env);
}

TEST_F(Report, GuidTextByFlag)
{
    // Flag 0 gives plain decimal digits, flag 1 puts "p_" in front, and the other values tried, 2
    // and -1, give an empty text whatever the guid is.
    struct {
        signed char flag;
        uint64_t guid;
        const char *text;
    } cases[] = {{0, 0, "0"},
                 {0, UINT64_MAX, "18446744073709551615"},
                 {1, 12345, "p_12345"},
                 {1, UINT64_MAX, "p_18446744073709551615"},
                 {2, 12345, ""},
                 {-1, 12345, ""}};
    for (auto &c : cases) {
        process_info p = fixed_record(1, 0, c.guid, "x");
        p.ppid_flag = c.flag;
        char buf[GUID_TEXT_SIZE];
        // The old content shows whether the empty results are really written: a function that just
        // returned for flag 2 would leave "left over" in the buffer.
        strcpy(buf, "left over");
        format_guid_text(&p, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << (int)c.flag;
    }
}
