/* The report path: bindings tried again after a failure, failure codes and
 * their log lines, the parent lookup, text conversion. */
#include <string.h>

#include <cjson/cJSON.h>

#include "memtrojans_api.h"
#include "mt_report.h"
#include "report_fixture.h"

static const int32_t k_gone_pid = 2147480000;

/* The event of the last envelope, parsed (the caller deletes it). */
static cJSON *last_event(Report &t)
{
    auto sent = t.uploads();
    if (sent.empty())
        return nullptr;
    // Null also when the envelope has no message, because an empty text does not parse. Callers
    // check for null before they read keys.
    return cJSON_Parse(message_of(sent.back()).c_str());
}

// The marker keeps an absent or non-string key apart from a key that is present with an empty
// text, which several tests expect.
static std::string text_of(cJSON *obj, const char *key)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// For log lines that end in an errno, which the tests do not fix. Returns the index of the first
// line that begins with the prefix, so that the order of lines can be compared, or -1 when there
// is none.
static int starts_line(const Report &t, const std::string &prefix)
{
    std::vector<test_log_line> lines = t.log.lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].text.rfind(prefix, 0) == 0)
            return (int)i;
    return -1;
}

TEST_F(Report, HostStateAbsentGivesMinus100AndTheNextReportRetries)
{
    // With the link gone the plugin cannot be loaded, so no header can be had and nothing may be
    // sent.
    take("host");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    EXPECT_EQ(mt_upload_detection(&self, 0), -100);
    // The failure is logged from the inside out: first the module load, then the header, then the
    // packaging. The indexes must rise in that order.
    int module = starts_line(*this, "load host state module failed, errno: ");
    int header = line_index("get_log_ctm_header failed, error: -100");
    int package = line_index("package upoload msg error");
    ASSERT_GE(module, 0);
    EXPECT_GT(header, module);
    EXPECT_GT(package, header);
    EXPECT_EQ(log.lines()[(size_t)module].level, OBX_LOG_ERROR);
    EXPECT_TRUE(uploads().empty());

    // The second report succeeds only if the failed load was not remembered, so restoring the link
    // is enough and no restart is needed.
    put("host");
    set_header(fixed_header());
    EXPECT_EQ(mt_upload_detection(&self, 0), 0);
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(Report, HostStateWithoutItsEntryIsClosedAndTriedAgain)
{
    // Here the module loads but the lookup of its entry fails. Were that module kept as the
    // host-state binding, the correct one linked later would not be picked up.
    put_without_symbol("host");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    api_info api;
    memset(&api, 0, sizeof api);
    EXPECT_EQ(upload_proc_info(&self, &api), -100);
    EXPECT_GE(starts_line(*this, "load host_state symbol: get_log_ctm_header_util failed, errno: "), 0);
    EXPECT_EQ(count_lines("upload proc info ret: -100", OBX_LOG_DEBUG), 1);

    put("host");
    set_header(fixed_header());
    EXPECT_EQ(upload_proc_info(&self, &api), 0);
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(Report, HeaderFailureCodeIsTheResult)
{
    // The plugin is present and answers with an error. Its code -7 has to come back unchanged, and
    // not as the -100 that stands for a binding that failed.
    set_header(fixed_header(), -7);
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    EXPECT_EQ(mt_upload_detection(&self, 0), -7);
    EXPECT_EQ(count_lines("get_log_ctm_header failed, error: -7", OBX_LOG_ERROR), 1);
    EXPECT_EQ(count_lines("package upoload msg error", OBX_LOG_ERROR), 1);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(Report, UnknownParentIsSentAsZeroAndEmptyTexts)
{
    // The capture plugin is there but knows no parent. The record still says ppid 4000, yet
    // "parent_pid" is sent as 0: the value comes from the lookup, not from the record.
    set_parent(nullptr);
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    api_info api;
    memset(&api, 0, sizeof api);
    // The first turn sends the process event and the second the detection event; both have to
    // treat an unknown parent alike.
    for (int detection = 0; detection < 2; detection++) {
        ASSERT_EQ(detection ? mt_upload_detection(&self, 0) : upload_proc_info(&self, &api), 0);
        cJSON *event = last_event(*this);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "parent_pid")->valuedouble, 0);
        EXPECT_EQ(text_of(event, "parent_pguid"), "0");
        for (const char *key : {"parent_ppath", "parent_pcmd_line", "parent_papp_type",
                                "parent_puser_name", "parent_pgroup_name"})
            EXPECT_EQ(text_of(event, key), "") << key;
        cJSON_Delete(event);
    }
    // One warning from each of the two reports.
    EXPECT_EQ(count_lines("get [2147480000] parent process info error.", OBX_LOG_WARN), 2);
}

TEST_F(Report, CapturePluginMissingStillSendsAndLoadsLater)
{
    // The parent lookup and the tree both depend on this plugin, and neither is essential: the
    // report still has to return 0.
    take("cap");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    process_info parent = fixed_record(4000, 1, 77, "parent");
    process_info init = fixed_record(1, 0, 1, "init");
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    EXPECT_GE(starts_line(*this, "load cap process module failed, errno: "), 0);
    EXPECT_EQ(count_lines("get [2147480000] parent process info error."), 1);
    // Two features miss the plugin in this report, but the load failure is logged as an error
    // once.
    EXPECT_EQ(count_lines("load cap process module failed", OBX_LOG_ERROR), 1);
    EXPECT_EQ(count_lines("init process info failed."), 1);
    cJSON *event = last_event(*this);
    ASSERT_NE(event, nullptr);
    // A tree that could not be built leaves its key out altogether, while "rules" is present even
    // though no rule was added.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "proc_trees"), nullptr);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(event, "rules"), nullptr);
    cJSON_Delete(event);

    put("cap");
    set_parent(&parent);
    set_chain({self, parent, init});
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    event = last_event(*this);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "parent_pid")->valuedouble, 4000);
    // Three records in the chain, less the process and its parent, leave init as the single node.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(event, "proc_trees")), 1);
    cJSON_Delete(event);
}

TEST_F(Report, UploadPluginAbsentThenPresent)
{
    take("upload");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    // The upload binding is needed only after the envelope has been built, so its absence shows as
    // a failed upload and not as a packaging error.
    EXPECT_EQ(mt_upload_detection(&self, 0), -100);
    EXPECT_GE(starts_line(*this, "load upload2mgr module failed, errno: "), 0);
    EXPECT_EQ(count_lines("upload2mgr failed.[-100]", OBX_LOG_ERROR), 1);
    /* Packaging ran: the envelope was logged. */
    EXPECT_GE(starts_line(*this, "upload msg : {\"send_time\":"), 0);

    put("upload");
    EXPECT_EQ(mt_upload_detection(&self, 0), 0);
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(Report, UploadPluginWithoutItsEntry)
{
    // Same result code and same final log line as for an absent plugin; only the line about the
    // symbol tells the two apart.
    put_without_symbol("upload");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    EXPECT_EQ(mt_upload_detection(&self, 0), -100);
    EXPECT_GE(starts_line(*this, "load upload2mgr _upload2mgr symbol failed, errno: "), 0);
    EXPECT_EQ(count_lines("upload2mgr failed.[-100]", OBX_LOG_ERROR), 1);
}

TEST_F(Report, UploadResultsPassThrough)
{
    // The plugin's answer is returned as it is. Only the negative one counts as a failure: 3 is
    // passed on without an error line.
    struct {
        int32_t upload;
        int failure_lines;
    } cases[] = {{-5, 1}, {0, 0}, {3, 0}};
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    for (auto &c : cases) {
        // Without this, the failure lines of earlier cases would still be in the log when the next
        // case counts its own.
        log.clear();
        set_upload_result(c.upload);
        EXPECT_EQ(mt_upload_detection(&self, 0), c.upload);
        EXPECT_EQ(count_lines("upload2mgr failed.[" + std::to_string(c.upload) + "]"),
                  c.failure_lines);
    }
    // The upload answered with -5 is recorded too, since the plugin received it before it refused.
    EXPECT_EQ(uploads().size(), 3u);
}

TEST_F(Report, TextsThatCannotBeConvertedAreSentRaw)
{
    // No converter exists for this name, so each conversion fails. The fallback is the original
    // text with a warning, not an empty field or a lost report.
    obx_set_ansi_charset("NO-SUCH-CHARSET-KVO");
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    // These are the three texts of the process's own record that the detection event converts:
    // path, command line and working directory.
    for (const char *raw : {"/usr/bin/agent", "agent --name \"x\"", "/srv/agent"})
        EXPECT_EQ(count_lines(std::string("AnsiToUtf8 failed, path: ") + raw, OBX_LOG_WARN), 1)
            << raw;
    cJSON *event = last_event(*this);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(text_of(event, "process_path"), "/usr/bin/agent");
    EXPECT_EQ(text_of(event, "process_cmd_line"), "agent --name \"x\"");
    EXPECT_EQ(text_of(event, "current_dir"), "/srv/agent");
    cJSON_Delete(event);

    /* The process event converts nothing. */
    log.clear();
    api_info api;
    memset(&api, 0, sizeof api);
    ASSERT_EQ(upload_proc_info(&self, &api), 0);
    EXPECT_EQ(starts_line(*this, "AnsiToUtf8 failed"), -1);
}

TEST_F(Report, InvalidBytesAreSentAsReplacementCharacters)
{
    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is the three
    // bytes ef bf bd, so the rest of the path survives and the event remains valid text.
    strcpy(self.path, "/opt/bad\xff" "name");
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    cJSON *event = last_event(*this);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(text_of(event, "process_path"), "/opt/bad\xef\xbf\xbdname");
    cJSON_Delete(event);
}

TEST_F(Report, UnmatchedRescanPlaceholder)
{
    // Hides the fixture's root directory string for the rest of this test. The helper fills the
    // record from a command line and an executable path, and pid, guid and start time are all
    // reported as 0.
    process_info root;
    make_root_process_info(&root, "no such command", "/no/such/exe");
    ASSERT_EQ(mt_upload_detection(&root, 1), 0);
    EXPECT_EQ(count_lines("open process[0] failed.", OBX_LOG_WARN), 1);
    cJSON *event = last_event(*this);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "process_id")->valuedouble, 0);
    EXPECT_EQ(text_of(event, "process_guid"), "0");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "process_stime")->valuedouble, 0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "revalidation")->valuedouble, 1);
    EXPECT_EQ(text_of(event, "process_path"), "/no/such/exe");
    EXPECT_EQ(text_of(event, "process_cmd_line"), "no such command");
    // The placeholder carries "/root" in these three fields, the digest included, and the report
    // passes it on without checking its form.
    for (const char *key : {"process_md5", "process_user_name", "current_dir"})
        EXPECT_EQ(text_of(event, key), "/root") << key;
    cJSON_Delete(event);
}

/* "dump_path" names the dump directory before the first dump has created it:
 * a fresh tree reached through a link, with no var/ and no bin/ yet, gives
 * the resolved absolute directory; the path is then kept. */
TEST_F(Report, DumpPathIsFilledBeforeTheDirectoryExistsAndKept)
{
    ASSERT_EQ(mkdir((root + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (root + "/alias").c_str()), 0);
    obx_set_root((root + "/alias").c_str());
    char buf[PATH_MAX];
    ASSERT_NE(realpath(root.c_str(), buf), nullptr);
    const std::string expected = std::string(buf) + "/real/var/mem_block/";

    process_info self = fixed_record(k_gone_pid, 4000, 3, "agent");
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    cJSON *event = last_event(*this);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(text_of(event, "dump_path"), expected);
    cJSON_Delete(event);

    /* Kept: later events do not look at the file system again. */
    ASSERT_EQ(mkdir((root + "/real/var").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/nonexistent", (root + "/real/var/mem_block").c_str()), 0);
    ASSERT_EQ(mt_upload_detection(&self, 0), 0);
    event = last_event(*this);
    EXPECT_EQ(text_of(event, "dump_path"), expected);
    cJSON_Delete(event);
}
