/* Detection filter database: per process GUID and rule id, the last send
 * time and the MD5 of the dumped block. Opened, checked, rebuilt and
 * destroyed with the scan cache's helpers (mem_scan_sqlite.h); what differs
 * is the file, the four statements, the fixed size limit of 100000 inserts
 * and that no transaction is held: every statement commits by itself, except
 * after a rebuild, which begins one that stays open until the scan cache's
 * commit timer (10 s) ends it with mt_commit_transaction, the database is
 * closed, or it is rebuilt again. */
#include "mt_sqlite.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "host/obxbase.h"

#define MT_DB_FILE_TMPL "@/../var/data/mt_filter_cache.db"
#define MT_DB_FILE_NAME "mt_filter_cache.db"
#define MT_BACKUP_FILE_NAME "mt_filter_cache.backup"

static const char MT_CREATE_TABLE_SQL[] =
    "create table if not exists mt_filter_cache(process_guid INTEGER, rule_id TEXT,"
    "last_sent_time INTEGER, md5 TEXT,extend TEXT DEFAULT '',PRIMARY KEY(process_guid, rule_id));";
static const char MT_PRAGMA_SQL[] = "PRAGMA cache_size = 10;";

cache_db g_mt_cache_db = {nullptr, 0};

static int32_t mt_step_insert_record(sqlite3_stmt *stmt, void *record);
static int32_t mt_step_select_count(sqlite3_stmt *stmt, void *record);
static int32_t mt_step_update_send_time(sqlite3_stmt *stmt, void *record);
static int32_t mt_step_update_md5(sqlite3_stmt *stmt, void *record);

static sql_stmt s_mt_stmts[] = {
    {MT_STMT_INSERT_RECORD, "insert_record",
     "replace into mt_filter_cache (process_guid, rule_id, last_sent_time, md5, extend) "
     "values (?, ?, ?, ?, ?);",
     nullptr, mt_step_insert_record},
    {MT_STMT_SELECT_COUNT, "select_count", "select count(*) from mt_filter_cache;", nullptr,
     mt_step_select_count},
    {MT_STMT_UPDATE_SEND_TIME, "update_send_time",
     "update mt_filter_cache set last_sent_time = ? where process_guid = ? and rule_id = ?;",
     nullptr, mt_step_update_send_time},
    {MT_STMT_UPDATE_MD5, "update_md5",
     "update mt_filter_cache set md5 = ? where process_guid = ? and rule_id = ?;", nullptr,
     mt_step_update_md5},
};
static const size_t MT_STMT_COUNT = sizeof(s_mt_stmts) / sizeof(s_mt_stmts[0]);

static const cache_kind k_mt_cache = {
    MT_DB_FILE_NAME, MT_BACKUP_FILE_NAME, mt_init_sqlite, mt_init_stmt, mt_uninit_sqlite,
};

static sql_stmt *mt_find_stmt(uint32_t id)
{
    for (size_t i = 0; i < MT_STMT_COUNT; i++) {
        if (s_mt_stmts[i].id == id)
            return &s_mt_stmts[i];
    }
    return nullptr;
}

/* The GUID as stored: its 64 bits as a signed integer, so that a GUID of
 * 2^63 or more is written and found as the same (negative) value. */
static sqlite3_int64 mt_guid_value(uint64_t guid)
{
    return (sqlite3_int64)guid;
}

/* ---- Path, open and close ------------------------------------------------- */

int32_t mt_get_sqlitedb_path(char *path)
{
    if (path == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "the path buff is NULL");
        return -1;
    }
    char dir[MT_DB_PATH_SIZE] = {0};
    if (cache_data_dir(dir, sizeof(dir)) != 0)
        return -1;
    if (!is_file_exist(dir) && mkdir(dir, 0700) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "create sqlitedb path:%s failed. error: %d", dir, errno);
        return -1;
    }
    return cache_resolve_path(MT_DB_FILE_TMPL, path, MT_DB_PATH_SIZE);
}

int32_t mt_init_sqlite(cache_db *cache)
{
    if (cache == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "db is NULL");
        return -1;
    }
    char path[MT_DB_PATH_SIZE] = {0};
    int32_t ret = mt_get_sqlitedb_path(path);
    if (ret != 0) {
        OBX_LOG(OBX_LOG_ERROR, "get sqlitedb path failed");
        return ret;
    }
    char dir[MT_DB_PATH_SIZE] = {0};
    if (cache_data_dir(dir, sizeof(dir)) != 0)
        return -1;
    return cache_open_file(dir, MT_DB_FILE_NAME, path, MT_CREATE_TABLE_SQL, MT_PRAGMA_SQL,
                           &cache->db);
}

int32_t mt_init_stmt(sqlite3 *db)
{
    return cache_stmts_prepare(db, s_mt_stmts, MT_STMT_COUNT);
}

int32_t mt_stmt_ready(uint32_t id)
{
    const sql_stmt *entry = mt_find_stmt(id);
    return g_mt_cache_db.db != nullptr && entry != nullptr && entry->stmt != nullptr;
}

void mt_uninit_stmt(void)
{
    cache_stmts_finalize(s_mt_stmts, MT_STMT_COUNT, "== uninit mem trojans stmt");
}

/* Ends the transaction a rebuild began, so that the rows written since are
 * in the file (a kill -9 loses none of them); the scan cache's commit timer
 * calls it every 10 s. The filter then goes back to its own mode, in which
 * every statement commits by itself. Without an open transaction there is
 * nothing to do. */
void mt_commit_transaction(void)
{
    sqlite3 *db = g_mt_cache_db.db;
    if (db == nullptr || sqlite3_get_autocommit(db) != 0)
        return;
    int rc = sqlite3_exec(db, "commit transaction;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "filter cache commit transaction error.");
        mt_check_sqlite_error(&g_mt_cache_db, rc);
        return;
    }
    OBX_LOG(OBX_LOG_DEBUG, "filter cache committed"); /* every row written so far is on disk */
}

/* The commit ends the transaction a rebuild began, if the commit timer has
 * not yet; without one it fails, and that is only logged. */
void mt_uninit_sqlite(cache_db *cache)
{
    cache_close(cache, mt_uninit_stmt);
}

int32_t mt_check_sqlite_error(cache_db *cache, int32_t rc)
{
    return cache_check_error(cache, rc, &k_mt_cache);
}

int32_t mt_destroy_sqlite(cache_db *cache, uint32_t flag)
{
    return cache_destroy(cache, flag, &k_mt_cache);
}

/* ---- Statements ------------------------------------------------------------- */

int32_t mt_step_stmt(uint32_t id, void *record)
{
    if (record == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "info is null, skip step_stmt");
        return -1;
    }
    sql_stmt *entry = mt_find_stmt(id);
    if (g_mt_cache_db.db == nullptr || entry == nullptr || entry->stmt == nullptr)
        return -1;
    int32_t ret = entry->step(entry->stmt, record);
    /* A rebuild inside the step function finalizes the old statement and
     * prepares a new one: read it again from the registry. After a failed
     * step the reset answers that same failure, which the step handled. */
    if (entry->stmt != nullptr && sqlite3_reset(entry->stmt) != SQLITE_OK && ret == 0)
        OBX_LOG(OBX_LOG_ERROR, "reset failed, error: %s", sqlite3_errmsg(g_mt_cache_db.db));
    /* A write that changed rows ends a run of full-disk failures (logged
     * once); an update that found no row wrote nothing. */
    if (ret == 0 && g_mt_cache_db.fault_run && g_mt_cache_db.db != nullptr &&
        sqlite3_changes(g_mt_cache_db.db) > 0) {
        OBX_LOG(OBX_LOG_INFO, "filter cache writes succeed again, %d failure(s) before",
                g_mt_cache_db.fault_count);
        g_mt_cache_db.fault_run = 0;
        g_mt_cache_db.fault_count = 0;
    }
    return ret;
}

static int32_t mt_step_insert_record(sqlite3_stmt *stmt, void *record)
{
    const mt_filter_record *r = (const mt_filter_record *)record;
    int rc = sqlite3_bind_int64(stmt, 1, mt_guid_value(r->process_guid));
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 2, r->rule_id, (int)sizeof(r->rule_id), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 3, (sqlite3_int64)r->last_sent_time);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 4, r->md5, (int)sizeof(r->md5), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 5, r->extend, (int)sizeof(r->extend), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_DEBUG, "filter bind insert_record failed");
        return mt_check_sqlite_error(&g_mt_cache_db, sqlite3_errcode(g_mt_cache_db.db));
    }

    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        OBX_LOG(OBX_LOG_DEBUG, "step insert_record failed");
        return mt_check_sqlite_error(&g_mt_cache_db, rc);
    }

    g_mt_cache_db.record_num++;
    if (g_mt_cache_db.record_num < MT_FILTER_MAX_RECORDS) {
        OBX_LOG(OBX_LOG_DEBUG, "filter insert record ret: %d", rc);
        return 0;
    }
    OBX_LOG(OBX_LOG_WARN, "filter sqlite size: %d over max size: %d", g_mt_cache_db.record_num,
            MT_FILTER_MAX_RECORDS);
    g_mt_cache_db.record_num = 0;
    return mt_check_sqlite_error(&g_mt_cache_db, CACHE_OVER_MAX_SIZE);
}

static int32_t mt_step_select_count(sqlite3_stmt *stmt, void *record)
{
    mt_filter_record *r = (mt_filter_record *)record;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        r->row_count = sqlite3_column_int(stmt, 0);
        rc = 0;
    } else {
        OBX_LOG(OBX_LOG_DEBUG, "filter step select_count failed. stmt: %p", (void *)stmt);
    }
    return mt_check_sqlite_error(&g_mt_cache_db, rc);
}

/* Both updates bind one text of the given width, then the GUID and the rule
 * id, and touch only an existing row. */
static int32_t mt_step_update(sqlite3_stmt *stmt, const mt_filter_record *r, int text_first)
{
    int rc = text_first
                 ? sqlite3_bind_text(stmt, 1, r->md5, (int)sizeof(r->md5), SQLITE_TRANSIENT)
                 : sqlite3_bind_int64(stmt, 1, (sqlite3_int64)r->last_sent_time);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 2, mt_guid_value(r->process_guid));
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 3, r->rule_id, (int)sizeof(r->rule_id), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_DEBUG, "filter bind update_record failed.");
        return mt_check_sqlite_error(&g_mt_cache_db, sqlite3_errcode(g_mt_cache_db.db));
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        OBX_LOG(OBX_LOG_DEBUG, "step update_record failed.");
        return mt_check_sqlite_error(&g_mt_cache_db, rc);
    }
    OBX_LOG(OBX_LOG_DEBUG, "filter update record ret: %d", rc);
    return 0;
}

static int32_t mt_step_update_send_time(sqlite3_stmt *stmt, void *record)
{
    return mt_step_update(stmt, (const mt_filter_record *)record, 0);
}

static int32_t mt_step_update_md5(sqlite3_stmt *stmt, void *record)
{
    return mt_step_update(stmt, (const mt_filter_record *)record, 1);
}
