/* Scan cache: a SQLite file under "@/../var/data/" that remembers which
 * processes were scanned and with what result, so an unchanged process is
 * not scanned again.
 *
 * One connection, one statement registry and one cache_db for the process,
 * all used from the worker thread only (no locks). Writes happen inside one
 * long transaction that commit_transaction (the 10-second timer) commits and
 * reopens. Damage and the size limit are handled by check_sqlite_error, which
 * rebuilds the file in place. A file of another schema and a file that is no
 * regular file of ours (a symbolic link, a FIFO, a hard link) count as
 * damage: the cache is disposable, and every process is simply scanned again.
 *
 * Results: 0 success, SQLite result codes passed back unchanged, -1 for the
 * cache's own refusals, -100 for "cache over max size", -101 and -102 for
 * the unusable files above. */
#ifndef KVO_MEM_SCAN_SQLITE_H
#define KVO_MEM_SCAN_SQLITE_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#define CACHE_DB_PATH_SIZE 512
#define CACHE_OVER_MAX_SIZE (-100)
#define CACHE_OTHER_SCHEMA (-101)  /* tables or columns other than the cache's own */
#define CACHE_NOT_OUR_FILE (-102)  /* not a regular file of this user with one link */

/* The open database of a cache and the number of records that count toward
 * its size limit (rows at start plus successful inserts since).
 *
 * txn_open and txn_rows are kept by the scan cache's own functions only
 * (the detection filter holds no long transaction): whether the transaction
 * they began is open and the rows written into it. fault_run and
 * fault_count hold the run of writes lost to a full disk or an I/O error,
 * for either cache (the filter ends its run at its next successful write). SQLite rolls a transaction back by itself
 * when such an error strikes (sqlite3_get_autocommit turns true); the rows
 * in it are gone, so the count is taken again from the file, the loss is
 * logged once per run of failures, and a new transaction is begun. */
typedef struct cache_db {
    sqlite3 *db;         /* null while closed */
    int32_t record_num;
    int32_t txn_open;    /* 1 while a transaction begun by the cache is open */
    int32_t txn_rows;    /* rows written into it */
    int32_t fault_run;   /* 1 from a logged write failure until a commit of rows succeeds */
    int32_t fault_count; /* write failures and rollbacks in the present run */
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
/* The auto_transaction timer callback: commits and begins the next
 * transaction. "scan cache committed" (debug) only when rows reached the
 * file (or none were pending); a transaction SQLite rolled back is found here
 * too and handled as above. */
void commit_transaction(void *arg);
int32_t check_sqlite_error(cache_db *cache, int32_t rc);
int32_t destroy_sqlite(cache_db *cache, uint32_t flag);
void uninit_sqlite(cache_db *cache);

/* File handling shared by the cache databases. dir is the directory of the
 * cache files (no trailing '/'), name and backup are file names in it. No
 * call follows a symbolic link at dir or at a file name.
 *
 * cache_file_prepare: creates the file 0600 (under any umask) when missing;
 * an existing one must be a regular file of this user with one link, and
 * loses any group and other access. Journal files beside it that are not
 * regular files are removed. 0, CACHE_NOT_OUR_FILE, or SQLITE_CANTOPEN when
 * the directory cannot be opened or the file cannot be created.
 * cache_file_move_aside: renames name to backup unless backup exists; 0 or -1.
 * cache_file_remove: deletes name; 0 or -1.
 * cache_file_present: 1 when anything of that name exists.
 * cache_file_remove_journals: deletes name's -journal, -wal and -shm files.
 * cache_schema_check: 0 when db is empty or holds exactly what create_sql
 * makes (tables, columns with type, default and key, indexes, triggers,
 * views); CACHE_OTHER_SCHEMA otherwise; the SQLite code when the schema
 * cannot be read (a damaged file). */
int32_t cache_file_prepare(const char *dir, const char *name);
int32_t cache_file_move_aside(const char *dir, const char *name, const char *backup);
int32_t cache_file_remove(const char *dir, const char *name);
int cache_file_present(const char *dir, const char *name);
void cache_file_remove_journals(const char *dir, const char *name);
int32_t cache_schema_check(sqlite3 *db, const char *create_sql);

/* The pieces of a cache database that a second cache (the detection
 * filter's, mt_sqlite.h) shares with this one: the data directory, path
 * resolution, opening a file, error classification, rebuild and destroy.
 *
 * cache_resolve_path: tmpl ("@/...") resolved without "bin/.." into path of
 * size bytes; -1 (logged) when it does not fit, never a cut path.
 * cache_data_dir: the data directory "@/../var/data" (no trailing '/').
 * cache_open_file: prepares dir/name (cache_file_prepare), opens path (the
 * same file) without following a link, checks the schema against
 * create_sql, runs create_sql and pragma_sql. 0 or the failing code; on a
 * code the connection may stay open for the caller's rebuild to close.
 * cache_check_error and cache_destroy: check_sqlite_error and destroy_sqlite
 * for the cache described by kind, whose own functions a rebuild calls. */
typedef struct cache_kind {
    const char *file_name;   /* in the data directory */
    const char *backup_name; /* where a damaged file is moved */
    int32_t (*init)(cache_db *cache);
    int32_t (*init_stmt)(sqlite3 *db);
    void (*uninit)(cache_db *cache);
} cache_kind;

int32_t cache_resolve_path(const char *tmpl, char *path, size_t size);
int32_t cache_data_dir(char *dir, size_t size);
int32_t cache_open_file(const char *dir, const char *name, const char *path,
                        const char *create_sql, const char *pragma_sql, sqlite3 **db);
int32_t cache_check_error(cache_db *cache, int32_t rc, const cache_kind *kind);
int32_t cache_destroy(cache_db *cache, uint32_t flag, const cache_kind *kind);

/* A statement registry of n entries: cache_stmts_prepare prepares each on
 * db (0, or -1 logged at the first that fails; a null db is skipped with a
 * warning); cache_stmts_finalize releases the prepared ones after logging
 * banner. cache_close commits the open transaction (a failure is only
 * logged), runs finalize_stmts and closes the connection. */
int32_t cache_stmts_prepare(sqlite3 *db, sql_stmt *stmts, size_t n);
void cache_stmts_finalize(sql_stmt *stmts, size_t n, const char *banner);
void cache_close(cache_db *cache, void (*finalize_stmts)(void));

/* destroy_sqlite flags */
#define DESTROY_MOVE_ASIDE 0u
#define DESTROY_DELETE 1u

#endif
