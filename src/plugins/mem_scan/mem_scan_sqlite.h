/* Scan cache: a SQLite file under "@/../var/data/" that remembers which
 * processes were scanned and with what result, so an unchanged process is
 * not scanned again.
 *
 * One connection, one statement registry and one cache_db for the process,
 * all used from the worker thread only (no locks). Writes happen inside one
 * long transaction that commit_transaction (the 10-second timer) commits and
 * reopens. Damage and the size limit are handled by check_sqlite_error, which
 * rebuilds the file in place.
 *
 * Results: 0 success, SQLite result codes passed back unchanged, -1 for the
 * cache's own refusals, -100 for "cache over max size". */
#ifndef KVO_MEM_SCAN_SQLITE_H
#define KVO_MEM_SCAN_SQLITE_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#define CACHE_DB_PATH_SIZE 512
#define CACHE_OVER_MAX_SIZE (-100)

/* The open database of a cache and the number of records that count toward
 * its size limit (rows at start plus successful inserts since). */
typedef struct cache_db {
    sqlite3 *db;         /* null while closed */
    int32_t record_num;
} cache_db;

/* One row of the mem_scan_cache table. Texts are bound with the full width
 * of their field, so a writer fills the rest of each field with NUL bytes. */
typedef struct mem_scan_record {
    uint32_t process_crc;
    char process_path[512];
    char cmdline[512];
    uint32_t modify_time;
    uint32_t proc_create_time;
    int32_t scan_result;
    char extend[256];
    int32_t row_count; /* written by select_count */
} mem_scan_record;

/* Binds a record to the prepared statement, steps it and interprets the
 * result; returns 0 or the code check_sqlite_error hands back. */
typedef int32_t (*sql_step_fn)(sqlite3_stmt *stmt, void *record);

/* An entry of a statement registry. */
typedef struct sql_stmt {
    uint32_t id;
    const char *name;
    const char *sql;
    sqlite3_stmt *stmt; /* null until prepared */
    sql_step_fn step;
} sql_stmt;

enum mem_scan_stmt_id {
    STMT_INSERT_RECORD = 0,
    STMT_SELECT_COUNT = 1,
};

/* The scan cache of the process. Part of the plugin's global set; the
 * deduplication runs its batch SELECT directly on g_cache_db.db. */
extern cache_db g_cache_db;

int32_t get_sqlitedb_path(char *path); /* path: 512 bytes */
int32_t init_sqlite(cache_db *cache);
int32_t init_stmt(sqlite3 *db);
/* 1 when the database is open with every statement prepared. */
int32_t cache_stmts_ready(const cache_db *cache);
void uninit_stmt(void);
int32_t step_stmt(uint32_t id, void *info);
int32_t select_cache_count(cache_db *cache);
int32_t start_transaction(cache_db *cache);
void commit_transaction(void *arg); /* the auto_transaction timer callback */
int32_t check_sqlite_error(cache_db *cache, int32_t rc);
int32_t destroy_sqlite(cache_db *cache, uint32_t flag);
void uninit_sqlite(cache_db *cache);

/* destroy_sqlite flags */
#define DESTROY_MOVE_ASIDE 0u
#define DESTROY_DELETE 1u

#endif
