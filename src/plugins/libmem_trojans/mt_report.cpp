/* Body of the detection event and its rules array. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "mem_trojans.h"
#include "mt_filter.h"
#include "mt_report.h"
#include "mt_sqlite.h"

// Builds the body of one memory-trojan detection event as cJSON and passes it to the shared report
// path. mt_upload_detection gives send_report a variant whose callback, detection_body, unpacks
// the revalidation code and calls create_detection_json, which fills in the process and parent
// fields before adding the process trees and the rules. The rules are read from g_detection_info
// and their digests are looked up for g_cur_proc_guid, so both globals must still describe the
// reported process when the body is built. The dump directory is kept in an unlocked static
// buffer.
#define MT_DUMP_DIR_TEMPLATE "@/../var/mem_block/"
#define MT_DUMP_DIR_SIZE 260
#define MT_MD5_BUFFER_SIZE 33

/* Absolute dump directory: empty until it could be computed once. */
static char s_dump_dir[MT_DUMP_DIR_SIZE];

static const char *rule_type_name(int32_t type)
{
    switch (type) {
    case 1:
        return "webMemTrojan";
    case 2:
        return "hackTool";
    default:
        return ""; /* the engine has no other types today */
    }
}

/* path made absolute with ".." and links resolved, as far as it exists: the
 * nearest existing ancestor goes through realpath and the components below
 * it, which do not exist yet, are appended as named (a "." among them is
 * dropped, a ".." takes one back). 0, or -1 when no ancestor resolves or the
 * result does not fit. */
static int32_t resolve_dir_path(const char *path, char *out, size_t size)
{
    char head[PATH_MAX];
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof head)
        return -1;
    memcpy(head, path, len + 1);
    while (len > 1 && head[len - 1] == '/')
        head[--len] = '\0';
    char resolved[PATH_MAX];
    /* Cut components off the end until what is left exists. */
    size_t cut = len;
    for (;;) {
        head[cut] = '\0';
        if (realpath(head, resolved) != NULL)
            break;
        if (errno != ENOENT && errno != ENOTDIR)
            return -1;
        char *slash = strrchr(head, '/');
        if (slash == NULL || slash == head)
            return -1;
        cut = (size_t)(slash - head);
    }
    size_t n = strlen(resolved);
    if (n + 1 > size)
        return -1;
    memcpy(out, resolved, n + 1);
    /* Append the missing components of path[cut..len). */
    const char *p = path + cut;
    const char *end = path + len;
    while (p < end) {
        while (p < end && *p == '/')
            p++;
        const char *q = p;
        while (q < end && *q != '/')
            q++;
        size_t part = (size_t)(q - p);
        if (part == 0 || (part == 1 && p[0] == '.')) {
            /* nothing */
        } else if (part == 2 && p[0] == '.' && p[1] == '.') {
            char *slash = strrchr(out, '/');
            n = slash != NULL && slash != out ? (size_t)(slash - out) : 1;
            out[n] = '\0';
        } else {
            int sep = n > 0 && out[n - 1] != '/';
            if (n + (size_t)sep + part + 1 > size)
                return -1;
            if (sep)
                out[n++] = '/';
            memcpy(out + n, p, part);
            n += part;
            out[n] = '\0';
        }
        p = q;
    }
    return 0;
}

const char *mt_dump_dir_path(void)
{
    if (s_dump_dir[0] != '\0')
        return s_dump_dir;
    char expanded[MT_DUMP_DIR_SIZE];
    if (dirutils_path_transform(MT_DUMP_DIR_TEMPLATE, expanded, (int)sizeof expanded) != 0)
        return s_dump_dir;
    /* The directory itself, with ".." and links resolved, also before the
     * first dump has created it (the events of a fresh install name it too);
     * it names a directory, so it keeps the template's closing slash. */
    char resolved[PATH_MAX];
    if (resolve_dir_path(expanded, resolved, sizeof resolved) != 0)
        return s_dump_dir;
    size_t len = strlen(resolved);
    if (len + 2 > sizeof s_dump_dir)
        return s_dump_dir;
    memcpy(s_dump_dir, resolved, len);
    if (len == 0 || resolved[len - 1] != '/')
        s_dump_dir[len++] = '/';
    s_dump_dir[len] = '\0';
    return s_dump_dir;
}

/* A text in the locale's charset as UTF-8; the raw text when it cannot be
 * converted (logged), so the key is never lost. */
static void add_utf8_string(cJSON *obj, const char *key, const char *text)
{
    char *utf8 = AnsiToUtf8(text);
    if (utf8 == NULL) {
        OBX_LOG(OBX_LOG_WARN, "AnsiToUtf8 failed, path: %s", text);
        report_add_string(obj, key, text);
        return;
    }
    report_add_string(obj, key, utf8);
    FreeStr(utf8);
}

int32_t add_rules_json(cJSON *event)
{
    cJSON *rules = cJSON_CreateArray();
    if (rules == NULL) {
        OBX_LOG(OBX_LOG_WARN, "create rules json failed.\n");
        return -1;
    }
    for (int32_t i = 0; i < g_detection_info.count; i++) {
        // A record needs a hit and a score that reaches score_upload_threshold: at a threshold of
        // 60, a score of 59 is skipped and 60 is kept. When none qualifies, the array is still
        // attached, empty.
        if (!mt_record_matches(&g_detection_info, i))
            continue;
        const md_detection_record *rec = &g_detection_info.records[i];
        cJSON *rule = cJSON_CreateObject();
        if (rule == NULL) {
            OBX_LOG(OBX_LOG_WARN, "create node json fail");
            // Ends the list early, but the rules gathered so far are still attached and the result
            // is still 0.
            break;
        }
        char md5[MT_MD5_BUFFER_SIZE];
        // The lookup leaves the buffer untouched when it finds no row or the database is closed,
        // so without this reset uninitialised bytes would be reported.
        md5[0] = '\0';
        (void)select_mem_block_md5(rec->rule_id, md5);
        report_add_string(rule, "rule_id", rec->rule_id);
        report_add_string(rule, "rule_name", rec->rule_name);
        report_add_string(rule, "rule_type", rule_type_name(rec->rule_type));
        report_add_string(rule, "rule_version", rec->rule_version);
        report_add_number(rule, "score", (double)(int32_t)rec->score);
        report_add_string(rule, "mem_block_md5", md5);
        report_add_string(rule, "description", rec->description);
        cJSON_AddItemToArray(rules, rule);
    }
    // From here the event owns the array and frees it with itself.
    cJSON_AddItemToObject(event, "rules", rules);
    return 0;
}

int32_t add_empty_rules_json(cJSON *event)
{
    cJSON *rules = cJSON_CreateArray();
    if (rules == NULL) {
        OBX_LOG(OBX_LOG_WARN, "create rules json failed.\n");
        return -1;
    }
    cJSON_AddItemToObject(event, "rules", rules);
    return 0;
}

void create_detection_json(cJSON *event, const log_ctm_header *header,
                           const process_info *proc, const process_info *parent,
                           int32_t revalidation)
{
    const char *dump_dir = mt_dump_dir_path();
    uint64_t stime = get_process_create_time((uint32_t)proc->pid);
    char guid[GUID_TEXT_SIZE];
    char parent_guid[GUID_TEXT_SIZE];
    format_guid_text(proc, guid, sizeof guid);
    format_guid_text(parent, parent_guid, sizeof parent_guid);

    report_add_string(event, "record_time", header->time_str);
    report_add_number(event, "record_timestamp", (double)header->timestamp);
    report_add_string(event, "event_id", "MEM_DETECTION");
    report_add_string(event, "event_name", "mem_detection");
    report_add_string(event, "dump_path", dump_dir);
    report_add_number(event, "process_id", (double)proc->pid);
    report_add_string(event, "process_guid", guid);
    report_add_number(event, "process_stime", (double)(int64_t)stime);
    add_utf8_string(event, "process_path", proc->path);
    report_add_string(event, "process_md5", proc->md5);
    add_utf8_string(event, "process_cmd_line", proc->cmd_line);
    report_add_string(event, "process_user_name", proc->user_name);
    add_utf8_string(event, "current_dir", proc->cur_path);
    report_add_number(event, "revalidation", (double)revalidation);
    report_add_number(event, "parent_pid", (double)parent->pid);
    report_add_string(event, "parent_pguid", parent_guid);
    report_add_string(event, "parent_ppath", parent->path);
    report_add_string(event, "parent_pcmd_line", parent->cmd_line);
    report_add_string(event, "parent_papp_type", parent->papp_type);
    report_add_string(event, "parent_puser_name", parent->user_name);
    report_add_string(event, "parent_pgroup_name", parent->user_name);

    (void)add_proc_trees(event, proc->pid);
    /* The rules and digests of the last engine scan belong to the record
     * that scan was of; any other record (a rescan placeholder, a record
     * whose process could not be opened, a queued record a spent budget
     * drops) has had no scan of its own and carries an empty array. */
    if (mt_summary_is_of(proc))
        (void)add_rules_json(event);
    else
        (void)add_empty_rules_json(event);
}

// Adapter to the callback signature: ctx must point to the int32_t set in mt_upload_detection.
static void detection_body(cJSON *event, const log_ctm_header *header,
                           const process_info *proc, const process_info *parent, void *ctx)
{
    create_detection_json(event, header, proc, parent, *(const int32_t *)ctx);
}

int32_t mt_upload_detection(process_info *proc_info, int32_t revalidation)
{
    upload_variant variant = {1, detection_body, &revalidation};
    int32_t rc = send_report(&variant, proc_info);
    /* The send times the resend filter set for this report stand only when
     * the upload plugin took the envelope; otherwise they are put back and
     * the next scan reports the detection again. */
    if (rc == 0)
        mt_filter_report_done(proc_info->guid);
    else
        mt_filter_report_failed(proc_info->guid);
    return rc;
}
