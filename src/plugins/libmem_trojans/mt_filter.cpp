/* Resend filter: after an engine scan, whether the detection is reported.
 * A detection is suppressed when every matching rule of the scan was already
 * sent for the same process GUID less than filter_interval_time seconds ago
 * and no rescan runs; otherwise it is reported and the send time of every
 * matching rule becomes the present time. Rows are made by the dump (with
 * send time 0); this file only reads them and updates their send time. */
#include "mt_filter.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host/obxbase.h"
#include "mem_scan_impl.h"
#include "mem_trojans.h"
#include "mt_sqlite.h"
#include "platform/win32.h"

#define MT_RULE_ID_SIZE 40
#define MT_QUERY_SIZE 128

/* Matching records of this decision that have a row sent inside the
 * window, and which ones they are: a record counts once however many rows
 * pass for it, so the count reaches the number of matching records only
 * when every one of them was sent recently. */
static uint32_t s_match_count;
static std::vector<unsigned char> s_recent;

/* The engine's rule id as text: its field need not hold a NUL. */
static void rule_id_text(char *out, const md_detection_record *record)
{
    size_t len = strnlen(record->rule_id, MT_RULE_ID_SIZE);
    memcpy(out, record->rule_id, len);
    out[len] = '\0';
}

uint32_t mt_filter_count_matches(void)
{
    uint32_t n = 0;
    for (int32_t i = 0; i < g_detection_info.count; i++) {
        if (!mt_record_matches(&g_detection_info, i))
            continue;
        const md_detection_record *r = &g_detection_info.records[i];
        char id[MT_RULE_ID_SIZE + 1];
        rule_id_text(id, r);
        OBX_LOG(OBX_LOG_INFO,
                "== match rule: proc_guid[%I64u], rule_id[%s], rule_name[%.*s], "
                "rule_version[%.*s], score[%d]",
                g_cur_proc_guid, id, (int)sizeof(r->rule_name), r->rule_name,
                (int)sizeof(r->rule_version), r->rule_version, (int)r->score);
        n++;
    }
    return n;
}

/* The stored rule id is the record's own: the same text, compared whole. A
 * prefix would take a row of rule R1 for a send of R10, and a new detection
 * of R10 would never be reported. */
static int same_rule_id(const md_detection_record *record, const char *stored)
{
    size_t len = strlen(stored);
    return len == strnlen(record->rule_id, MT_RULE_ID_SIZE) &&
           memcmp(record->rule_id, stored, len) == 0;
}

uint32_t mt_filter_match_count(void)
{
    return s_match_count;
}

int mt_filter_select_cb(void *arg, int n, char **values, char **names)
{
    (void)names;
    const mt_filter_ctx *ctx = (const mt_filter_ctx *)arg;
    if (ctx == nullptr || n != 2 || values == nullptr || values[0] == nullptr)
        return 0;
    const char *stored_id = values[0];
    /* A null send time was never sent. */
    uint32_t last_sent = values[1] != nullptr ? (uint32_t)strtoul(values[1], nullptr, 0) : 0u;
    int64_t last = (int64_t)last_sent;
    const md_detection_info *info = ctx->info;
    if (info != nullptr && info->count > 0 && s_recent.size() < (size_t)info->count)
        s_recent.resize((size_t)info->count, 0);
    for (int32_t i = 0; info != nullptr && i < info->count; i++) {
        if (!mt_record_matches(info, i))
            continue;
        /* A send time in the future (the clock was set back) is outside. */
        if (same_rule_id(&info->records[i], stored_id) && ctx->now > last &&
            ctx->now - last < (int64_t)filter_interval_time && !s_recent[(size_t)i]) {
            s_recent[(size_t)i] = 1;
            s_match_count++;
        }
    }
    return 0;
}

int32_t mt_filter_update_send_time(mt_filter_ctx *ctx)
{
    mt_filter_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.process_guid = ctx->guid;
    rec.last_sent_time = (uint32_t)ctx->now;
    const md_detection_info *info = ctx->info;
    for (int32_t i = 0; info != nullptr && i < info->count; i++) {
        if (!mt_record_matches(info, i))
            continue;
        /* The first 40 bytes of the rule id, NUL after the text: the stored
         * key was written that way. */
        memset(rec.rule_id, 0, sizeof(rec.rule_id));
        memcpy(rec.rule_id, info->records[i].rule_id,
               strnlen(info->records[i].rule_id, MT_RULE_ID_SIZE));
        int32_t ret = -1;
        if (mt_stmt_ready(MT_STMT_UPDATE_SEND_TIME))
            ret = mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &rec);
        if (ret == 0) {
            char id[MT_RULE_ID_SIZE + 1];
            rule_id_text(id, &info->records[i]);
            OBX_LOG(OBX_LOG_DEBUG,
                    "== update into db, process_guid: %I64u, rule_id: %s, last_sent_time: %I64u\n",
                    ctx->guid, id, (uint64_t)ctx->now);
        } else {
            OBX_LOG(OBX_LOG_WARN, "update send time failed.\n");
        }
    }
    return 0;
}

int32_t mt_filter_is_filtered(uint64_t guid)
{
    s_match_count = 0;
    s_recent.assign(g_detection_info.count > 0 ? (size_t)g_detection_info.count : 0u, 0);
    uint32_t n = mt_filter_count_matches();
    if (n == 0)
        return 1;

    mt_filter_ctx ctx;
    ctx.info = &g_detection_info;
    ctx.now = kvo_wall_time();
    ctx.guid = guid;

    /* The GUID as the signed value it was stored with: written unsigned, a
     * GUID of 2^63 or more would be read as a real number and find no row,
     * and its detections would never be suppressed. */
    char sql[MT_QUERY_SIZE];
    str_snprintf(sql, (int)sizeof(sql),
                 "select rule_id, last_sent_time from mt_filter_cache where process_guid = %I64d;",
                 (int64_t)guid);
    OBX_LOG(OBX_LOG_DEBUG, "sql search request: %s\n", sql);

    if (g_mt_cache_db.db != nullptr) {
        int rc = sqlite3_exec(g_mt_cache_db.db, sql, mt_filter_select_cb, &ctx, nullptr);
        if (rc != SQLITE_OK)
            OBX_LOG(OBX_LOG_ERROR, "sqlite select failed. sql: %s, error: %s.", sql,
                    sqlite3_errmsg(g_mt_cache_db.db));
        if (mt_check_sqlite_error(&g_mt_cache_db, rc) != 0)
            OBX_LOG(OBX_LOG_WARN, "select filecache failed.");
    }

    if (s_match_count == n && g_rescan_flag == 0) {
        OBX_LOG(OBX_LOG_DEBUG, "event guid[%I64u] is filtered.\n", guid);
        return 1;
    }
    mt_filter_update_send_time(&ctx);
    return 0;
}
