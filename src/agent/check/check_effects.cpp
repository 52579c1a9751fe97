/* The checks of one settings file each, beyond its table: values that are
 * valid one by one but switch a feature off in effect, or that a reader
 * refuses for reasons of its own (a plaintext URL, a host identifier). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "check_file.h"
#include "settings_check.h"
#include "host_uuid.h"
#include "platform/win32.h"
#include "sink.h"

#ifdef _WIN32
#define MEM_SCAN_PLUGIN "kvo_mem_scan.30.dll"
#else
#define MEM_SCAN_PLUGIN "kvo_mem_scan.30.so"
#endif
/* A process_live_time up to this is a start-up delay, whatever the uptime. */
#define LIVE_TIME_SHORT_S 600
#define WHITE_LIST_MAX 100

static int32_t line_of(const check_file *c, const char *section, const char *key)
{
    const check_entry *e = check_find(c, section, key);
    return e ? e->line : 0;
}

static std::string text_of(const check_file *c, const char *section, const char *key,
                           const char *def)
{
    const check_entry *e = check_find(c, section, key);
    return e ? e->value : def;
}

static std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

/* ---- agent.ini ------------------------------------------------------------- */

static void check_agent(check_file *c)
{
    const obx_setting *k = obx_setting_lookup(c->table, "agent", "plugins");
    std::string list = text_of(c, "agent", "plugins", k->def_text);
    int32_t line = line_of(c, "agent", "plugins");
    bool scanner = false;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        std::string name = trimmed(list.substr(at, comma - at));
        at = comma + 1;
        if (name.empty())
            continue;
        if (name.find('/') != std::string::npos) {
            check_note_add(c, line, "agent", "plugins",
                           "\"%s\" is refused: a file name in bin/ is expected", name.c_str());
            continue;
        }
        std::string path = std::string(c->root) + "/bin/" + name;
        if (access(path.c_str(), F_OK) != 0)
            check_note_add(c, line, "agent", "plugins", "\"%s\": no such plugin in %s/bin",
                           name.c_str(), c->root);
        if (name == MEM_SCAN_PLUGIN)
            scanner = true;
    }
    if (!scanner)
        check_note_add(c, line, "agent", "plugins",
                       "%s is not in the list: memory scanning never starts", MEM_SCAN_PLUGIN);
}

/* ---- module_switch.ini ------------------------------------------------------ */

static void check_switch(check_file *c)
{
    int64_t in_force = check_number(c, "module_switch", "in_force");
    int64_t mode = check_number(c, "module_switch", "mode");
    const char *flag = mode == 0 ? "mem_scan" : "mem_scan_alt";
    if (in_force == 0 || check_number(c, "module_switch", flag) != 0)
        return;
    check_note_add(c, line_of(c, "module_switch", flag), "module_switch", flag,
                   "memory scanning is switched off (mode %lld chooses %s); "
                   "\"kvo-ctl switch mem_scan on\" switches it on",
                   (long long)mode, flag);
}

/* ---- mem_scan.ini ----------------------------------------------------------- */

static void check_live_time(check_file *c)
{
    int64_t live = check_number(c, "config", "process_live_time");
    uint64_t up_s = kvo_uptime_ms() / 1000;
    if (live <= LIVE_TIME_SHORT_S || (uint64_t)live <= up_s)
        return;
    check_note_add(c, line_of(c, "config", "process_live_time"), "config", "process_live_time",
                   "%lld s in force: no process on this host (up %llu s) has lived that long, "
                   "so every walk scans nothing for another %llu s",
                   (long long)live, (unsigned long long)up_s,
                   (unsigned long long)((uint64_t)live - up_s));
}

static void check_walk_pids(check_file *c)
{
    const check_entry *e = check_find(c, "config", "walk_pid_tree");
    uint32_t pids[64];
    int32_t n = 0;
    if (!e || obx_parse_pid_list(e->value.c_str(), pids, 64, &n) != 0 || n == 0)
        return;
    for (int32_t i = 0; i < n; i++) {
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/%u", pids[i]);
        if (access(proc, F_OK) == 0)
            return;
    }
    check_note_add(c, e->line, "config", "walk_pid_tree",
                   "none of the listed processes runs now: the walks scan nothing until one "
                   "of them does");
}

/* One white-list rule: compiled as the scanner compiles it; a rule that
 * matches the empty text at the start matches every text. */
static void check_white_rule(check_file *c, const check_entry &e)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)e.value.c_str(), e.value.size(), PCRE2_DOTALL,
                                     &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256] = {0};
        pcre2_get_error_message(error, msg, sizeof msg);
        check_note_add(c, e.line, e.section.c_str(), e.key.c_str(),
                       "does not compile (at offset %d: %s); the rule is not loaded",
                       (int)offset, (const char *)msg);
        return;
    }
    pcre2_match_data *m = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, (PCRE2_SPTR) "", 0, 0, PCRE2_ANCHORED, m, nullptr);
    pcre2_match_data_free(m);
    pcre2_code_free(code);
    if (rc >= 0)
        check_note_add(c, e.line, e.section.c_str(), e.key.c_str(),
                       "matches the empty text, so it matches every %s: every process is "
                       "exempt from scanning",
                       e.section == "cmdline" ? "command line" : "path");
}

static void check_white_list(check_file *c, const char *section, int32_t *total)
{
    const check_entry *sum_entry = check_find(c, section, "sum");
    if (!sum_entry)
        return; /* reported as missing */
    /* the sum is read with base 0 into 32 bits and taken as signed */
    const obx_setting *k = obx_setting_lookup(c->table, section, "sum");
    int64_t v = 0;
    const char *why = nullptr;
    obx_setting_read(k, sum_entry->value.c_str(), 0, &v, &why);
    int32_t sum = (int32_t)(uint32_t)v;
    if (sum < 0) {
        check_note_add(c, sum_entry->line, section, "sum",
                       "\"%s\" reads as %d, negative: no rule of [%s] is loaded",
                       sum_entry->value.c_str(), (int)sum, section);
        return;
    }
    if (why)
        check_note_add(c, sum_entry->line, section, "sum", "\"%s\" %s; the count used is %d",
                       sum_entry->value.c_str(), why, (int)sum);
    int32_t missing = 0;
    std::string first_missing;
    for (int32_t i = 0; i < sum && i < WHITE_LIST_MAX; i++) {
        std::string key = std::string(section) + std::to_string(i);
        const check_entry *e = check_find(c, section, key.c_str());
        if (!e) {
            if (missing++ == 0)
                first_missing = key;
            continue;
        }
        if (++*total == WHITE_LIST_MAX + 1)
            check_note_add(c, e->line, section, key.c_str(),
                           "more than %d white-list rules in both sections: this one and the "
                           "rest are not loaded",
                           WHITE_LIST_MAX);
        check_white_rule(c, *e);
    }
    if (missing)
        check_note_add(c, sum_entry->line, section, "sum",
                       "%d but %d of the rule keys are missing (the first: %s)", (int)sum,
                       (int)missing, first_missing.c_str());
    for (const check_entry &e : c->entries) {
        if (e.section != section || e.key == "sum")
            continue;
        long index = strtol(e.key.c_str() + strlen(section), nullptr, 10);
        if (index >= sum)
            check_note_add(c, e.line, section, e.key.c_str(),
                           "not read: sum is %d, so only %s0 to %s%d are read", (int)sum,
                           section, section, (int)sum - 1);
    }
}

/* The scanner holds the path in a field of this size and refuses a longer
 * one rather than cut it into another path. */
#define METRICS_FILE_FIELD 512

static void check_metrics_file(check_file *c)
{
    const check_entry *e = check_find(c, "config", "metrics_file");
    if (e && e->value.size() >= METRICS_FILE_FIELD)
        check_note_add(c, e->line, "config", "metrics_file",
                       "longer than %d bytes: refused, the default under var/metrics is used",
                       METRICS_FILE_FIELD - 1);
}

static void check_mem_scan(check_file *c)
{
    check_live_time(c);
    check_metrics_file(c);
    check_walk_pids(c);
    int32_t total = 0;
    check_white_list(c, "cmdline", &total);
    check_white_list(c, "process_path", &total);
}

/* ---- mem_trojans_conf.ini and the rules ------------------------------------------ */

static void check_trojans(check_file *c)
{
    if (!(c->flags & SETTINGS_CHECK_RULES))
        return;
    std::string rules = std::string(c->root) + "/config/mmdt.db";
    uint32_t count = 0, max_score = 0;
    std::string why;
    if (check_load_rules(c->root, &count, &max_score, &why) != 0) {
        check_note_other(c, rules, "%s: nothing is detected", why.c_str());
        return;
    }
    if (count == 0) {
        check_note_other(c, rules, "holds no rule: nothing is detected");
        return;
    }
    int64_t threshold = check_number(c, "config", "score_upload_threshold");
    if ((uint64_t)threshold > max_score)
        check_note_add(c, line_of(c, "config", "score_upload_threshold"), "config",
                       "score_upload_threshold",
                       "%lld in force, above every rule's score (the highest of the %u rules is "
                       "%u): nothing is dumped or reported",
                       (long long)threshold, count, max_score);
}

/* ---- windows_strategy.ini ------------------------------------------------------ */

static void check_strategy(check_file *c)
{
    const check_entry *e = check_find(c, "process", "exclude");
    if (!e)
        return;
    std::string list = e->value + ";";
    size_t at = 0;
    for (size_t semi; (semi = list.find(';', at)) != std::string::npos; at = semi + 1) {
        std::string pattern = trimmed(list.substr(at, semi - at));
        if (pattern == "*" || pattern == "/*")
            check_note_add(c, e->line, "process", "exclude",
                           "\"%s\" excludes every process: the walks scan nothing",
                           pattern.c_str());
    }
}

/* ---- upload.ini ------------------------------------------------------------------ */

static void check_upload(check_file *c)
{
    /* the upload plugins' own check of a URL, over the entries as read */
    std::string text;
    for (const check_entry &e : c->entries)
        text += "[" + e.section + "]\n" + e.key + " = " + e.value + "\n";
    ini_file *ini = ini_file_parse(text.c_str(), text.size());
    for (const char *key : {"url", "file_url"}) {
        char err[512] = "", warn[512] = "";
        int32_t rc = upload_check_url(ini, "server", key, err, sizeof err, warn, sizeof warn);
        const char *msg = rc != 0 ? err : warn;
        if (strncmp(msg, "upload.ini: ", 12) == 0)
            msg += 12;
        if (*msg)
            check_note_add(c, line_of(c, "server", key), "server", key, "%s%s", msg,
                           rc != 0 ? (strcmp(key, "url") == 0 ? ": no event is delivered"
                                                               : ": no dump is delivered")
                                   : "");
    }
    ini_file_free(ini);
    std::string brokers = text_of(c, "kafka", "brokers", "");
    if (brokers.empty())
        return;
    if (text_of(c, "kafka", "topic", "").empty())
        check_note_add(c, line_of(c, "kafka", "brokers"), "kafka", "brokers",
                       "set without [kafka] topic: the Kafka sink does not start and the "
                       "events stay in the spool");
    if (!text_of(c, "server", "url", "").empty())
        check_note_add(c, line_of(c, "server", "url"), "server", "url",
                       "not used: [kafka] brokers is set, so the events go to Kafka");
}

/* ---- host_state.ini ----------------------------------------------------------------- */

static void check_host(check_file *c)
{
    const check_entry *e = check_find(c, "host", "host_uuid");
    if (!e || e->value.empty())
        return;
    char why[256] = "";
    if (host_uuid_check(e->value.c_str(), why, sizeof why) != 0)
        check_note_add(c, e->line, "host", "host_uuid", "refused (%s); the machine id is used",
                       why);
}

struct effect_row {
    const char *file;
    void (*check)(check_file *c);
};

static const effect_row k_effects[] = {
    {"agent.ini", check_agent},
    {"module_switch.ini", check_switch},
    {"mem_scan.ini", check_mem_scan},
    {"mem_trojans_conf.ini", check_trojans},
    {"windows_strategy.ini", check_strategy},
    {"upload.ini", check_upload},
    {"host_state.ini", check_host},
};

void check_effects(check_file *c)
{
    for (const effect_row &row : k_effects)
        if (strcmp(row.file, c->table->name) == 0)
            row.check(c);
}
