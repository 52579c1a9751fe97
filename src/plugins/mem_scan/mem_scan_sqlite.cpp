/* Scan cache database: open, schema, statement registry, transactions, size
 * limit and rebuild after damage. */
#include "mem_scan_sqlite.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "host/obxbase.h"

#define DATA_DIR_TMPL "@/../var/data/"
#define DB_FILE_TMPL "@/../var/data/mem_scan_cache.db"
#define BACKUP_FILE_TMPL "@/../var/data/mem_scan_cache.backup"

static const char CREATE_TABLE_SQL[] =
    "create table if not exists mem_scan_cache(process_crc INTEGER PRIMARY KEY, "
    "process_path TEXT, modify_time INTEGER, proc_create_time INTEGER, "
    "scan_result INTEGER, cmdline TEXT,extend TEXT DEFAULT '');";
static const char PRAGMA_SQL[] = "PRAGMA cache_size = 10;";
static const char BEGIN_SQL[] = "begin transaction;";
static const char COMMIT_SQL[] = "commit transaction;";

cache_db g_cache_db = {nullptr, 0};

static int32_t step_insert_record(sqlite3_stmt *stmt, void *record);
static int32_t step_select_count(sqlite3_stmt *stmt, void *record);

static sql_stmt s_stmts[] = {
    {STMT_INSERT_RECORD, "insert_record",
     "replace into mem_scan_cache (process_crc, process_path, modify_time, "
     "proc_create_time, scan_result, cmdline, extend) values (?, ?, ?, ?, ?, ?, ?);",
     nullptr, step_insert_record},
    {STMT_SELECT_COUNT, "select_count", "select count(process_crc) from mem_scan_cache;",
     nullptr, step_select_count},
};
static const size_t STMT_COUNT = sizeof(s_stmts) / sizeof(s_stmts[0]);

static sql_stmt *find_stmt(uint32_t id)
{
    for (size_t i = 0; i < STMT_COUNT; i++) {
        if (s_stmts[i].id == id)
            return &s_stmts[i];
    }
    return nullptr;
}

/* ---- Paths ---------------------------------------------------------------- */

int32_t get_sqlitedb_path(char *path)
{
    if (path == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "the path buff is NULL");
        return -1;
    }
    char dir[CACHE_DB_PATH_SIZE] = {0};
    /* A cut path would name another file: refuse it rather than use it. */
    if (dirutils_path_transform(DATA_DIR_TMPL, dir, sizeof(dir)) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "sqlitedb path too long: %s", dir);
        return -1;
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        OBX_LOG(OBX_LOG_ERROR, "create sqlitedb path:%s failed. error: %d", dir, errno);
        return -1;
    }
    if (dirutils_path_transform(DB_FILE_TMPL, path, CACHE_DB_PATH_SIZE) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "sqlitedb path too long: %s", path);
        return -1;
    }
    return 0;
}

/* ---- Open and close --------------------------------------------------------- */

static int32_t exec_logged(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "exec sql: %s failed, error: %s.", sql,
                msg != nullptr ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return rc;
}

int32_t init_sqlite(cache_db *cache)
{
    if (cache == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "db is NULL");
        return -1;
    }
    char path[CACHE_DB_PATH_SIZE] = {0};
    int32_t ret = get_sqlitedb_path(path);
    if (ret != 0) {
        OBX_LOG(OBX_LOG_ERROR, "get sqlitedb path failed");
        return ret;
    }
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "initialize failed, error: %s.", sqlite3_errstr(rc));
        return rc;
    }
    rc = sqlite3_open(path, &cache->db);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "open sqlite file: %s failed, error: %s.", path,
                sqlite3_errmsg(cache->db));
        /* sqlite3_open hands out a handle even when it fails; keep none. */
        sqlite3_close(cache->db);
        cache->db = nullptr;
        return rc;
    }
    /* A damaged file shows here (SQLITE_NOTADB, SQLITE_CORRUPT); the
     * connection stays open so that the caller's rebuild closes it. */
    rc = exec_logged(cache->db, CREATE_TABLE_SQL);
    if (rc != SQLITE_OK)
        return rc;
    rc = exec_logged(cache->db, PRAGMA_SQL);
    if (rc != SQLITE_OK)
        return rc;
    OBX_LOG(OBX_LOG_INFO, "init sqlite suc.");
    return 0;
}

int32_t init_stmt(sqlite3 *db)
{
    if (db == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "db is null, skip init stmt");
        return 0;
    }
    OBX_LOG(OBX_LOG_DEBUG, "== init stmt");
    for (size_t i = 0; i < STMT_COUNT; i++) {
        sql_stmt *entry = &s_stmts[i];
        OBX_LOG(OBX_LOG_DEBUG, "reg stmt: %s", entry->sql);
        /* prepare_v2: a failing step returns its own code (SQLITE_CORRUPT,
         * SQLITE_BUSY...), which check_sqlite_error classifies. */
        int rc = sqlite3_prepare_v2(db, entry->sql, -1, &entry->stmt, nullptr);
        if (rc != SQLITE_OK || entry->stmt == nullptr) {
            OBX_LOG(OBX_LOG_ERROR, "create sqlite stmt failed, error: %s.", sqlite3_errmsg(db));
            return -1;
        }
        OBX_LOG(OBX_LOG_DEBUG, "create a stmt:%p", (void *)entry->stmt);
    }
    return 0;
}

int32_t cache_stmts_ready(const cache_db *cache)
{
    if (cache == nullptr || cache->db == nullptr)
        return 0;
    for (size_t i = 0; i < STMT_COUNT; i++) {
        if (s_stmts[i].stmt == nullptr)
            return 0;
    }
    return 1;
}

void uninit_stmt(void)
{
    OBX_LOG(OBX_LOG_DEBUG, "== uninit stmt");
    for (size_t i = 0; i < STMT_COUNT; i++) {
        if (s_stmts[i].stmt == nullptr)
            continue;
        int rc = sqlite3_finalize(s_stmts[i].stmt);
        s_stmts[i].stmt = nullptr;
        OBX_LOG(OBX_LOG_DEBUG, "sqlite3_finalize, ret: %d", rc);
    }
}

void uninit_sqlite(cache_db *cache)
{
    if (cache == nullptr || cache->db == nullptr)
        return;
    OBX_LOG(OBX_LOG_DEBUG, "== uninit sqlite");
    int rc = sqlite3_exec(cache->db, COMMIT_SQL, nullptr, nullptr, nullptr);
    OBX_LOG(OBX_LOG_DEBUG, "commit transaction, ret: %d", rc);
    uninit_stmt();
    /* close_v2: a statement prepared outside the registry and not yet
     * finalized delays the close instead of leaking the connection. */
    rc = sqlite3_close_v2(cache->db);
    cache->db = nullptr;
    OBX_LOG(OBX_LOG_DEBUG, "sqlite3_close, ret: %d", rc);
}

/* ---- Statements ------------------------------------------------------------- */

int32_t step_stmt(uint32_t id, void *info)
{
    if (info == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "info is null, skip step_stmt");
        return -1;
    }
    sql_stmt *entry = find_stmt(id);
    if (g_cache_db.db == nullptr || entry == nullptr || entry->stmt == nullptr)
        return -1;
    int32_t ret = entry->step(entry->stmt, info);
    /* A rebuild inside the step function finalizes the old statement and
     * prepares a new one: read it again from the registry. */
    if (entry->stmt != nullptr && sqlite3_reset(entry->stmt) != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "reset failed, error: %s", sqlite3_errmsg(g_cache_db.db));
    return ret;
}

static int32_t step_insert_record(sqlite3_stmt *stmt, void *record)
{
    const mem_scan_record *r = (const mem_scan_record *)record;
    int rc = sqlite3_bind_int64(stmt, 1, (sqlite3_int64)r->process_crc);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 2, r->process_path, (int)sizeof(r->process_path),
                               SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 3, (sqlite3_int64)r->modify_time);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 4, (sqlite3_int64)r->proc_create_time);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(stmt, 5, (sqlite3_int64)r->scan_result);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 6, r->cmdline, (int)sizeof(r->cmdline), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 7, r->extend, (int)sizeof(r->extend), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_DEBUG, "bind insert_record failed");
        return check_sqlite_error(&g_cache_db, sqlite3_errcode(g_cache_db.db));
    }

    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        OBX_LOG(OBX_LOG_DEBUG, "step insert_record failed");
        return check_sqlite_error(&g_cache_db, rc);
    }

    g_cache_db.record_num++;
    int32_t max_num = (int32_t)sqlite_num;
    if (g_cache_db.record_num < max_num) {
        OBX_LOG(OBX_LOG_DEBUG, "insert record ret: %d", rc);
        return 0;
    }
    OBX_LOG(OBX_LOG_WARN, "sqlite size: %d over max size: %ld", g_cache_db.record_num, max_num);
    g_cache_db.record_num = 0;
    return check_sqlite_error(&g_cache_db, CACHE_OVER_MAX_SIZE);
}

static int32_t step_select_count(sqlite3_stmt *stmt, void *record)
{
    mem_scan_record *r = (mem_scan_record *)record;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        r->row_count = sqlite3_column_int(stmt, 0);
        rc = 0;
    } else {
        OBX_LOG(OBX_LOG_DEBUG, "step select_count failed. stmt: %p", (void *)stmt);
    }
    return check_sqlite_error(&g_cache_db, rc);
}

int32_t select_cache_count(cache_db *cache)
{
    int32_t ret = -1;
    sql_stmt *entry = find_stmt(STMT_SELECT_COUNT);
    mem_scan_record record;
    memset(&record, 0, sizeof(record));
    if (cache != nullptr && cache->db != nullptr && entry != nullptr && entry->stmt != nullptr) {
        ret = entry->step(entry->stmt, &record);
        if (entry->stmt != nullptr && sqlite3_reset(entry->stmt) != SQLITE_OK)
            OBX_LOG(OBX_LOG_ERROR, "reset failed, error: %s", sqlite3_errmsg(cache->db));
    }
    if (cache == nullptr)
        return -1;
    if (ret == 0) {
        cache->record_num = record.row_count;
        OBX_LOG(OBX_LOG_DEBUG, "file cache count: %d", cache->record_num);
        return 0;
    }
    OBX_LOG(OBX_LOG_DEBUG, "select count failed, error: %d", ret);
    cache->record_num = 0;
    return -1;
}

/* ---- Transactions ------------------------------------------------------------ */

/* Begins the long write transaction unless one is already open (a rebuild
 * begins one on the new database; beginning twice would fail). */
static int begin_if_idle(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) == 0)
        return SQLITE_OK;
    return sqlite3_exec(db, BEGIN_SQL, nullptr, nullptr, nullptr);
}

int32_t start_transaction(cache_db *cache)
{
    if (cache == nullptr || cache->db == nullptr)
        return -1;
    int rc = begin_if_idle(cache->db);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite start transaction error");
    return check_sqlite_error(cache, rc);
}

void commit_transaction(void *arg)
{
    (void)arg;
    cache_db *cache = &g_cache_db;
    if (cache->db == nullptr)
        return;
    int rc = SQLITE_OK;
    /* SQLite may have rolled the transaction back itself (a full disk, an
     * I/O error), or a rebuild could not begin one: then there is nothing to
     * commit, and "cannot commit - no transaction is active" would be
     * reported as a failure. */
    if (sqlite3_get_autocommit(cache->db) == 0)
        rc = sqlite3_exec(cache->db, COMMIT_SQL, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite commit transaction error.");
    check_sqlite_error(cache, rc);
    if (cache->db == nullptr)
        return;
    rc = begin_if_idle(cache->db);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite start transaction error");
    check_sqlite_error(cache, rc);
}

/* ---- Errors and rebuild ----------------------------------------------------- */

/* A journal left behind by the closed file must not be played into the new
 * database that takes the same name. */
static void remove_stale_journal(const char *path)
{
    char journal[CACHE_DB_PATH_SIZE + 16];
    snprintf(journal, sizeof(journal), "%s-journal", path);
    if (is_file_exist(journal))
        remove(journal);
}

/* Closes the database, moves its file aside or deletes it, opens a new one,
 * prepares the statements and begins the write transaction. damaged: SQLite
 * found the file itself corrupt. The backup keeps the first damaged file
 * only; when it already exists the move fails, and a corrupt file is then
 * deleted so that the new database starts empty rather than reopening the
 * same damage at every call. */
static void rebuild_sqlite(cache_db *cache, uint32_t flag, int damaged)
{
    if (destroy_sqlite(cache, flag) != 0)
        return;
    char path[CACHE_DB_PATH_SIZE] = {0};
    if (get_sqlitedb_path(path) == 0) {
        if (damaged && is_file_exist(path)) {
            if (remove(path) != 0)
                OBX_LOG(OBX_LOG_WARN, "remove sqlite file failed.");
            else
                OBX_LOG(OBX_LOG_WARN, "backup exists, damaged sqlite file removed: %s", path);
        }
        if (!is_file_exist(path))
            remove_stale_journal(path);
    }
    if (init_sqlite(cache) != 0)
        return;
    if (init_stmt(cache->db) != 0)
        return;
    sqlite3_exec(cache->db, BEGIN_SQL, nullptr, nullptr, nullptr);
}

int32_t check_sqlite_error(cache_db *cache, int32_t rc)
{
    if (cache == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "sql database handle is null");
        return -1;
    }
    if (rc == SQLITE_OK)
        return 0;
    if (rc == CACHE_OVER_MAX_SIZE) {
        OBX_LOG(OBX_LOG_WARN, "cache over max size");
        rebuild_sqlite(cache, DESTROY_DELETE, 0);
        return rc;
    }
    if (rc == SQLITE_READONLY || rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
        OBX_LOG(OBX_LOG_ERROR, "sqlite damaged, errcode: %d", rc);
        rebuild_sqlite(cache, DESTROY_MOVE_ASIDE, rc != SQLITE_READONLY);
        return rc;
    }
    const char *msg = cache->db != nullptr ? sqlite3_errmsg(cache->db) : "no connection";
    OBX_LOG(OBX_LOG_ERROR, "error code: %d, msg: %s", rc, msg);
    if (strstr(msg, "SQL logic error") != nullptr)
        rebuild_sqlite(cache, DESTROY_MOVE_ASIDE, 0);
    return rc;
}

int32_t destroy_sqlite(cache_db *cache, uint32_t flag)
{
    OBX_LOG(OBX_LOG_INFO, "== destory sqlite, flag: %d", (int)flag);
    uninit_sqlite(cache);
    char path[CACHE_DB_PATH_SIZE] = {0};
    if (get_sqlitedb_path(path) != 0 || !is_file_exist(path)) {
        OBX_LOG(OBX_LOG_WARN, "sqlite file not exist");
        return 0;
    }
    if (flag == DESTROY_MOVE_ASIDE) {
        /* The backup is never replaced: the first damaged file is kept. */
        char backup[CACHE_DB_PATH_SIZE] = {0};
        if (dirutils_path_transform(BACKUP_FILE_TMPL, backup, sizeof(backup)) != 0 ||
            is_file_exist(backup) || rename(path, backup) != 0)
            OBX_LOG(OBX_LOG_WARN, "rename sqlite file failed.");
        return 0;
    }
    if (flag == DESTROY_DELETE) {
        if (remove(path) != 0)
            OBX_LOG(OBX_LOG_WARN, "remove sqlite file failed.");
        return 0;
    }
    OBX_LOG(OBX_LOG_WARN, "not currect flags");
    return -1;
}
