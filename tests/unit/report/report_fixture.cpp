#include "report_fixture.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "mem_trojans.h"
#include "mt_sqlite.h"

// Any name other than "upload" and "host" means the capture plugin, so a misspelt name is not
// reported. module_name has the same fallback, which keeps link and target in step.
static const char *fake_path(const std::string &which)
{
    if (which == "upload")
        return REPORT_UPLOAD_FAKE;
    if (which == "host")
        return REPORT_HOST_FAKE;
    return REPORT_CAP_FAKE;
}

static std::string module_name(const std::string &which)
{
    if (which == "upload")
        return "kvo_upload2mgr.2.so";
    if (which == "host")
        return "kvo_host_state.3.so";
    return "kvo_cap_process.4.so";
}

void Report::SetUp()
{
    char tmpl[] = "/tmp/kvo_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    mods = root + "/mods";
    for (const char *d : {"/bin", "/mods", "/var", "/var/mem_block", "/var/data"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    obx_set_root(root.c_str());
    obx_set_module_dir(mods.c_str());
    obx_set_ansi_charset("UTF-8");
    log.install();
    put("upload");
    put("host");
    put("cap");
    set_header(fixed_header());
    score_upload_threshold = 4;
    g_cur_proc_guid = 0;
    memset(&g_detection_info, 0, sizeof g_detection_info);
    mt_summary_clear_owner();
}

void Report::TearDown()
{
    log.remove();
    memset(&g_detection_info, 0, sizeof g_detection_info);
    mt_summary_clear_owner();
    if (g_mt_cache_db.db != nullptr)
        mt_uninit_sqlite(&g_mt_cache_db);
    obx_set_module_dir(nullptr);
    obx_set_root(nullptr);
    obx_set_ansi_charset(nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    (void)system(cmd.c_str());
}

void Report::put(const std::string &which)
{
    std::string link = mods + "/" + module_name(which);
    // symlink fails when the name exists, so an earlier link goes first. A missing link makes
    // unlink fail, which is harmless and ignored.
    unlink(link.c_str());
    ASSERT_EQ(symlink(fake_path(which), link.c_str()), 0);
}

void Report::put_without_symbol(const std::string &which)
{
    /* Another plugin's build under this one's name: it loads, but holds
     * none of the expected entry points. */
    std::string link = mods + "/" + module_name(which);
    unlink(link.c_str());
    const char *other = which == "upload" ? REPORT_HOST_FAKE : REPORT_UPLOAD_FAKE;
    ASSERT_EQ(symlink(other, link.c_str()), 0);
}

void Report::take(const std::string &which)
{
    unlink((mods + "/" + module_name(which)).c_str());
}

void *Report::fake_symbol(const std::string &which, const char *symbol)
{
    // Opens the plugin by its real path and not through the link, so scripting works even while
    // the link is taken away. The module is not closed here, so the returned address stays usable.
    void *module = dll_open(fake_path(which));
    EXPECT_NE(module, nullptr) << which;
    void *addr = module != nullptr ? dll_get_addr(module, symbol) : nullptr;
    EXPECT_NE(addr, nullptr) << symbol;
    return addr;
}

void Report::set_header(const log_ctm_header &h, int32_t result)
{
    ((hs_fake_set_fn)fake_symbol("host", "hs_fake_set"))(&h, result);
}

void Report::set_parent(const process_info *parent)
{
    ((tree_fake_set_parent_fn)fake_symbol("cap", "tree_fake_set_parent"))(parent);
}

void Report::set_chain(const std::vector<process_info> &chain)
{
    ((tree_fake_set_chain_fn)fake_symbol("cap", "tree_fake_set_chain"))(chain.data(),
                                                                         (int32_t)chain.size());
}

void Report::set_tree_results(int32_t init_result, int32_t query_result)
{
    ((tree_fake_set_results_fn)fake_symbol("cap", "tree_fake_set_results"))(init_result,
                                                                             query_result);
}

tree_fake_counts Report::tree_counts()
{
    tree_fake_counts c;
    ((tree_fake_get_counts_fn)fake_symbol("cap", "tree_fake_get_counts"))(&c);
    return c;
}

// Reading does not empty the recording: each call returns every envelope since the plugin's start,
// oldest first. Along the way it checks the arguments of each upload, so a test that calls this
// also verifies the kind, the flag and the length.
std::vector<std::string> Report::uploads()
{
    auto count = (upload_fake_count_fn)fake_symbol("upload", "upload_fake_count");
    auto get = (upload_fake_get_fn)fake_symbol("upload", "upload_fake_get");
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count(); i++) {
        upload_fake_call c;
        EXPECT_EQ(get(i, &c), 0);
        EXPECT_EQ(c.kind, 6);
        EXPECT_EQ(c.flag, 1);
        EXPECT_EQ(c.len, strlen(c.text)) << "length without the terminator";
        out.push_back(c.text);
    }
    return out;
}

void Report::set_upload_result(int32_t result)
{
    ((upload_fake_set_result_fn)fake_symbol("upload", "upload_fake_set_result"))(result);
}

void Report::add_rule(const char *id, const char *name, int32_t type, uint32_t score, int32_t hit,
                      const char *version, const char *description)
{
    md_detection_record r;
    memset(&r, 0, sizeof r);
    // The position before the push, so the first rule gets index 0; records and hits are parallel
    // and must grow together.
    r.index = (uint32_t)records.size();
    r.score = score;
    r.rule_type = type;
    snprintf(r.rule_id, sizeof r.rule_id, "%s", id);
    snprintf(r.rule_name, sizeof r.rule_name, "%s", name);
    snprintf(r.rule_version, sizeof r.rule_version, "%s", version);
    snprintf(r.description, sizeof r.description, "%s", description);
    records.push_back(r);
    hits.push_back(hit);
    // Published again after each push because a growing vector may move its storage and leave the
    // old pointers dangling.
    g_detection_info.count = (int32_t)records.size();
    g_detection_info.records = records.data();
    g_detection_info.hits = hits.data();
}

std::string Report::dump_dir() const
{
    char buf[PATH_MAX];
    // Resolves symbolic links in the temporary path, since the expected dump path is the resolved
    // one. The root has to exist at this point.
    EXPECT_NE(realpath(root.c_str(), buf), nullptr);
    return std::string(buf) + "/var/mem_block/";
}

log_ctm_header fixed_header()
{
    log_ctm_header h;
    memset(&h, 0, sizeof h);
    h.seq = 42;
    // The time text and the numeric timestamp are set independently; neither is worked out from
    // the other.
    snprintf(h.time_str, sizeof h.time_str, "2023-11-14 23:13:20");
    h.host_uuid = "6f1c2a3b-4d5e-6f70-8192-a3b4c5d6e7f8";
    h.host_ip = "192.0.2.10";
    h.ip_list = "192.0.2.10,2001:db8::10";
    h.timestamp = 1700000000123ull;
    return h;
}

// ppid_flag stays 0, so the GUID prints as plain digits unless a test changes it. The tag names
// the process in every text but the digest: "agent" gives /usr/bin/agent, /srv/agent and u_agent.
// The quotes in the command line are there to exercise the escaping.
process_info fixed_record(int32_t pid, int32_t ppid, uint64_t guid, const std::string &tag)
{
    process_info p;
    memset(&p, 0, sizeof p);
    p.guid = guid;
    p.pid = pid;
    p.ppid = ppid;
    snprintf(p.cur_path, sizeof p.cur_path, "/srv/%s", tag.c_str());
    snprintf(p.path, sizeof p.path, "/usr/bin/%s", tag.c_str());
    snprintf(p.md5, sizeof p.md5, "0123456789abcdef0123456789abcdef");
    snprintf(p.cmd_line, sizeof p.cmd_line, "%s --name \"x\"", tag.c_str());
    snprintf(p.user_name, sizeof p.user_name, "u_%s", tag.c_str());
    snprintf(p.papp_type, sizeof p.papp_type, "service:/system.slice/%s.service", tag.c_str());
    return p;
}

std::string message_of(const std::string &envelope)
{
    cJSON *env = cJSON_Parse(envelope.c_str());
    if (env == nullptr)
        return "";
    cJSON *m = cJSON_GetObjectItemCaseSensitive(env, "message");
    // Copied into a string before the parsed envelope that owns it is freed. The result is the
    // event's JSON text with one level of escaping removed, or "" when the message is missing or
    // no string.
    std::string out = cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(env);
    return out;
}
