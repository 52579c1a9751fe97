/* Deduplication of queued processes against the scan cache: a batch of up to
 * five records at the head of a queue is identified by CRC, looked up with
 * one SELECT, and each scan result is stored under the same identifier. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "mem_scan_impl.h"
#include "mem_scan_sqlite.h"
#include "proc_exec.h"

#define REPEAT_SQL_PREFIX                                                                   \
    "select process_crc, process_path, modify_time, proc_create_time, scan_result, cmdline, " \
    "extend from mem_scan_cache where process_crc in ("
#define REPEAT_SQL_COLUMNS 7

uint32_t make_proc_crc(const char *cmd_line, const char *path, uint32_t modify_time)
{
    /* A text longer than the buffer is cut: a very long command line then
     * hides the path and the file time from the identifier. */
    char identity[IDENTITY_TEXT_LEN];
    str_snprintf(identity, IDENTITY_TEXT_LEN, "%s%s%u", cmd_line, path, modify_time);
    return morvel_crc32(identity, (uint32_t)strlen(identity));
}

void build_repeat_cache(fifo *scan_cache, repeat_batch *repeat_cache)
{
    MS_ASSERT(repeat_cache != NULL, "repeat_cache");
    process_info record;
    for (uint32_t i = 0; i < REPEAT_PROC_NUM; i++) {
        if (scan_cache == NULL || fifo_pick(scan_cache, &record, PROC_INFO_SIZE, i) != 0) {
            OBX_LOG(OBX_LOG_DEBUG, "pick %d failed", (int)i);
            return;
        }
        /* Every picked record gets the entry of its own index, because the
         * scan passes pop one record per entry and pair them in order. A
         * record whose facts cannot be read (the process or its file has gone
         * since it was queued) keeps an entry without them: it is scanned,
         * but neither looked up nor stored. */
        repeat_proc *entry = &repeat_cache->proc[repeat_cache->end];
        memset(entry, 0, sizeof *entry);
        repeat_cache->end++;

        uint64_t created = get_process_create_time((uint32_t)record.pid);
        if (created == 0) {
            OBX_LOG(OBX_LOG_ERROR, "get process %d create time error", record.pid);
            continue;
        }
        /* The file time is that of the image the process runs, read through
         * /proc/PID/exe: the path text names nothing after a package upgrade
         * replaced the file (" (deleted)"), or the host's file for a process
         * in a container. A process that ended after its creation time was
         * read (a zombie has no image) is no error. */
        struct stat st;
        int32_t src = get_process_exec_status((uint32_t)record.pid, &st);
        if (src != 0) {
            OBX_LOG(src == -ENOENT || src == -ESRCH ? OBX_LOG_DEBUG : OBX_LOG_ERROR,
                    "get file[%s] lstat filed", record.path);
            continue;
        }
        entry->modify_time = (uint32_t)st.st_mtime;
        entry->proc_crc = make_proc_crc(record.cmd_line, record.path, entry->modify_time);
        entry->proc_create_time = (uint32_t)created;
        entry->has_facts = 1;
    }
}

int32_t format_repeat_sql(char *sql, repeat_batch *repeat_cache)
{
    MS_ASSERT(sql != NULL, "sql");
    MS_ASSERT(repeat_cache != NULL, "repeat_cache");
    int len = str_snprintf(sql, REPEAT_SQL_LEN, "%s", REPEAT_SQL_PREFIX);
    int32_t ids = 0;
    for (int32_t i = 0; i < repeat_cache->end; i++) {
        repeat_proc *entry = &repeat_cache->proc[i];
        if (!entry->has_facts)
            continue;
        char number[16];
        str_snprintf(number, sizeof number, " %I32u ", entry->proc_crc);
        if (strstr(sql, number) != NULL) {
            /* The same identifier stands earlier in the batch. */
            OBX_LOG(OBX_LOG_DEBUG, "exist same crc. don't format");
            entry->repeat = 1;
            continue;
        }
        len += str_snprintf(sql + len, REPEAT_SQL_LEN - len, " %I32u ,", entry->proc_crc);
        ids++;
    }
    if (ids > 0)
        sql[len - 1] = ')'; /* the final comma */
    OBX_LOG(OBX_LOG_DEBUG, "repeat sql: %s", sql);
    return ids;
}

/* A column text as an unsigned number (automatic base); 0 for SQL NULL. */
static uint32_t column_u32(char **values, int col)
{
    if (values[col] == NULL)
        return 0;
    return (uint32_t)strtoul(values[col], NULL, 0);
}

static const char *column_text(char **values, int col)
{
    return values[col] != NULL ? values[col] : "";
}

void mark_repeat_proc(repeat_batch *repeat_cache, char **values)
{
    MS_ASSERT(repeat_cache != NULL, "repeat_cache");
    MS_ASSERT(values != NULL, "values");
    if (values[0] == NULL)
        return;
    uint32_t crc = column_u32(values, 0);
    uint32_t created = column_u32(values, 3);
    uint32_t scan_result = column_u32(values, 4);
    for (int32_t i = 0; i < repeat_cache->end; i++) {
        repeat_proc *entry = &repeat_cache->proc[i];
        if (!entry->has_facts || entry->proc_crc != crc)
            continue;
        /* The same running process, or an identity that once had a threat. */
        if (entry->proc_create_time != created && scan_result != 1)
            continue;
        entry->repeat = 1;
        OBX_LOG(OBX_LOG_DEBUG,
                "find proc: proc_crc:%u,proc_path:%s,cmdline:%s,modify_time:%u,proc_create_time:%u",
                crc, column_text(values, 1), column_text(values, 5), column_u32(values, 2),
                created);
    }
}

static int repeat_row_cb(void *ctx, int columns, char **values, char **names)
{
    if (columns == REPEAT_SQL_COLUMNS)
        mark_repeat_proc((repeat_batch *)ctx, values);
    return 0;
}

int32_t filter_repeat_proc(repeat_batch *repeat_cache)
{
    MS_ASSERT(repeat_cache != NULL, "repeat_cache");
    if (repeat_cache->end == 0) {
        OBX_LOG(OBX_LOG_DEBUG, "no proc to filter");
        return -1;
    }
    char sql[REPEAT_SQL_LEN];
    /* Every entry of the batch lacks its facts: without an identifier the
     * query would end in "in )", a syntax error logged as a failed lookup
     * although nothing was there to look up. */
    if (format_repeat_sql(sql, repeat_cache) == 0)
        return 0;
    if (g_cache_db.db == NULL)
        return 0;
    int rc = sqlite3_exec(g_cache_db.db, sql, repeat_row_cb, repeat_cache, NULL);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite select failed. sql: %s, error: %s.", sql,
                sqlite3_errmsg(g_cache_db.db));
    if (check_sqlite_error(&g_cache_db, rc) != 0)
        OBX_LOG(OBX_LOG_WARN, "select filecache failed.");
    return 0;
}

int32_t add_proc_to_db(const process_info *proc_info, const repeat_proc *entry,
                       int32_t scan_result)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(entry != NULL, "repeat_proc");
    mem_scan_record record;
    memset(&record, 0, sizeof record);
    record.process_crc = entry->proc_crc;
    record.modify_time = entry->modify_time;
    record.proc_create_time = entry->proc_create_time;
    str_snprintf(record.extend, sizeof record.extend, "%s", entry->extend);
    str_snprintf(record.process_path, sizeof record.process_path, "%s", proc_info->path);
    str_snprintf(record.cmdline, sizeof record.cmdline, "%s", proc_info->cmd_line);
    record.scan_result = scan_result;
    int32_t rc = step_stmt(STMT_INSERT_RECORD, &record);
    if (rc != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "add proc[%s] to db failed.err: %d", proc_info->path, rc);
        return -1;
    }
    OBX_LOG(OBX_LOG_DEBUG,
            "== insert into db, proc_crc:%u ,process_path:%s, modify_time:%u,cmdline:%s,"
            "proc_create_time:%u scan_result:%d,extend:%s",
            record.process_crc, record.process_path, record.modify_time, record.cmdline,
            record.proc_create_time, record.scan_result, record.extend);
    return 0;
}
