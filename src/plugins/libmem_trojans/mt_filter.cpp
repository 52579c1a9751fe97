/* Resend filter: after an engine scan, whether the detection is reported.
 * A detection is suppressed when every matching rule of the scan was already
 * sent for the same process GUID less than filter_interval_time seconds ago
 * and no rescan runs; otherwise it is reported and the send time of every
 * matching rule becomes the present time. Rows are made by the dump (with
 * send time 0); this file only reads them and updates their send time.
 *
 * A send time stands for an envelope the upload plugin took. The decision
 * sets it before the report is made, so it keeps what the rows said before;
 * when the report could not be handed on (a full spool disk),
 * mt_filter_report_failed puts those times back, and the next scan reports
 * the detection again. A pair whose old time could not be put back either
 * (its database is full as well) is kept in memory as not sent, so that no
 * row of it suppresses a report while the agent runs. */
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

/* The last decision that let a report through: its GUID, the send time
 * each matching record's row held before (0 when none was read), and which
 * rows the decision updated. Valid until the report's outcome is known. */
static int s_pending;
static uint64_t s_pending_guid;
static std::vector<int64_t> s_prev_sent;
static std::vector<unsigned char> s_updated;

/* Process and rule pairs whose send time stands for a report that was not
 * handed on and could not be put back: not sent, whatever the row says.
 * Bounded; the oldest goes first. */
struct unsent_pair {
    uint64_t guid;
    char rule_id[MT_RULE_ID_SIZE];
};
static std::vector<unsent_pair> s_unsent;
#define MT_UNSENT_MAX 4096u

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

static size_t find_unsent(uint64_t guid, const char *rule_id)
{
    for (size_t i = 0; i < s_unsent.size(); i++)
        if (s_unsent[i].guid == guid && memcmp(s_unsent[i].rule_id, rule_id, MT_RULE_ID_SIZE) == 0)
            return i;
    return (size_t)-1;
}

/* The record's rule id in its 40-byte key form (NUL after the text). */
static void rule_key(char *key, const md_detection_record *record)
{
    memset(key, 0, MT_RULE_ID_SIZE);
    memcpy(key, record->rule_id, strnlen(record->rule_id, MT_RULE_ID_SIZE));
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
    if (info != nullptr && info->count > 0 && s_prev_sent.size() < (size_t)info->count)
        s_prev_sent.resize((size_t)info->count, 0);
    for (int32_t i = 0; info != nullptr && i < info->count; i++) {
        if (!mt_record_matches(info, i))
            continue;
        if (!same_rule_id(&info->records[i], stored_id))
            continue;
        s_prev_sent[(size_t)i] = last;
        char key[MT_RULE_ID_SIZE];
        rule_key(key, &info->records[i]);
        if (find_unsent(ctx->guid, key) != (size_t)-1)
            continue; /* its time stands for a report that never left */
        /* A send time in the future (the clock was set back) is outside. */
        if (ctx->now > last &&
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
    s_pending = 1;
    s_pending_guid = ctx->guid;
    s_updated.assign(info != nullptr && info->count > 0 ? (size_t)info->count : 0u, 0);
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
            s_updated[(size_t)i] = 1;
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
    s_pending = 0;
    s_recent.assign(g_detection_info.count > 0 ? (size_t)g_detection_info.count : 0u, 0);
    s_prev_sent.assign(g_detection_info.count > 0 ? (size_t)g_detection_info.count : 0u, 0);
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

void mt_filter_report_done(uint64_t guid)
{
    if (!s_pending || s_pending_guid != guid)
        return;
    s_pending = 0;
    /* Sent now: the rows' times are true again. */
    for (int32_t i = 0; i < g_detection_info.count && (size_t)i < s_updated.size(); i++) {
        if (!s_updated[(size_t)i])
            continue;
        char key[MT_RULE_ID_SIZE];
        rule_key(key, &g_detection_info.records[i]);
        size_t at = find_unsent(guid, key);
        if (at != (size_t)-1)
            s_unsent.erase(s_unsent.begin() + (long)at);
    }
}

int32_t mt_filter_report_failed(uint64_t guid)
{
    if (!s_pending || s_pending_guid != guid)
        return 0;
    s_pending = 0;
    int32_t kept = 0;
    mt_filter_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.process_guid = guid;
    for (int32_t i = 0; i < g_detection_info.count && (size_t)i < s_updated.size(); i++) {
        if (!s_updated[(size_t)i])
            continue;
        rule_key(rec.rule_id, &g_detection_info.records[i]);
        rec.last_sent_time =
            (size_t)i < s_prev_sent.size() ? (uint32_t)s_prev_sent[(size_t)i] : 0u;
        int32_t ret = -1;
        if (mt_stmt_ready(MT_STMT_UPDATE_SEND_TIME))
            ret = mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &rec);
        if (ret == 0)
            continue;
        /* The row still says sent: remembered as not sent instead. */
        if (find_unsent(guid, rec.rule_id) == (size_t)-1) {
            if (s_unsent.size() >= MT_UNSENT_MAX)
                s_unsent.erase(s_unsent.begin());
            unsent_pair p;
            p.guid = guid;
            memcpy(p.rule_id, rec.rule_id, MT_RULE_ID_SIZE);
            s_unsent.push_back(p);
        }
        kept++;
    }
    if (kept > 0)
        OBX_LOG(OBX_LOG_WARN, "send time of %d rule(s) of guid[%I64u] could not be put back; "
                              "held as not sent",
                (int)kept, guid);
    return kept;
}
