/* Scan cache database: open, schema, statement registry, transactions, size
 * limit and rebuild after damage; and the file handling shared by the cache
 * databases (no symbolic link followed, mode 0600, schema check). */
#include "mem_scan_sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "host/obxbase.h"

#define DATA_DIR_TMPL "@/../var/data/"
#define DB_FILE_TMPL "@/../var/data/mem_scan_cache.db"
#define DB_FILE_NAME "mem_scan_cache.db"
#define BACKUP_FILE_NAME "mem_scan_cache.backup"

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

/* "<root>/bin/../var/data/x" -> "<root>/var/data/x". The templates climb out
 * of bin/ by name; SQLite, opened with SQLITE_OPEN_NOFOLLOW, refuses a path
 * through any symbolic link, and an installation may link bin/ elsewhere.
 * The result is never longer than the input. */
static void drop_dot_segments(char *path)
{
    char out[CACHE_DB_PATH_SIZE];
    size_t n = 0;
    int absolute = path[0] == '/';
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        const char *seg = p;
        while (*p != '\0' && *p != '/')
            p++;
        size_t len = (size_t)(p - seg);
        if (len == 0 || (len == 1 && seg[0] == '.'))
            continue;
        if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            while (n > 0 && out[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
            continue;
        }
        if (n > 0 || absolute)
            out[n++] = '/';
        memcpy(out + n, seg, len);
        n += len;
    }
    if (n == 0 && absolute)
        out[n++] = '/';
    out[n] = '\0';
    memcpy(path, out, n + 1);
}

int32_t cache_resolve_path(const char *tmpl, char *path, size_t size)
{
    /* Resolved into a buffer of the greatest size first: "bin/.." is dropped
     * before the length is judged against the caller's buffer. */
    char full[CACHE_DB_PATH_SIZE] = {0};
    int rc = dirutils_path_transform(tmpl, full, (int)sizeof(full));
    if (rc == 0)
        drop_dot_segments(full);
    size_t len = strlen(full);
    /* A cut path would name another file: refuse it rather than use it. */
    if (rc != 0 || size == 0 || len >= size) {
        OBX_LOG(OBX_LOG_ERROR, "sqlitedb path too long: %s", full);
        if (size > 0)
            path[0] = '\0';
        return -1;
    }
    memcpy(path, full, len + 1);
    return 0;
}

int32_t cache_data_dir(char *dir, size_t size)
{
    return cache_resolve_path(DATA_DIR_TMPL, dir, size);
}

int32_t get_sqlitedb_path(char *path)
{
    if (path == nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "the path buff is NULL");
        return -1;
    }
    char dir[CACHE_DB_PATH_SIZE] = {0};
    if (cache_data_dir(dir, sizeof(dir)) != 0)
        return -1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        OBX_LOG(OBX_LOG_ERROR, "create sqlitedb path:%s failed. error: %d", dir, errno);
        return -1;
    }
    return cache_resolve_path(DB_FILE_TMPL, path, CACHE_DB_PATH_SIZE);
}

/* ---- Cache files ------------------------------------------------------------ */

static const char *const k_sidecars[] = {"-journal", "-wal", "-shm"};

/* The directory itself must not be a symbolic link: every file operation
 * below works relative to this descriptor, so none goes through one. */
static int open_dir_nofollow(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        OBX_LOG(OBX_LOG_ERROR, "open sqlite directory: %s failed, error: %s.", dir,
                errno == ELOOP || errno == ENOTDIR ? "not a directory (a symbolic link?)"
                                                   : strerror(errno));
    return fd;
}

static int present_at(int dfd, const char *name)
{
    struct stat st;
    return fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int cache_file_present(const char *dir, const char *name)
{
    int dfd = open_dir_nofollow(dir);
    if (dfd < 0)
        return 0;
    int present = present_at(dfd, name);
    close(dfd);
    return present;
}

/* Journal files beside the cache that are not regular files (a symbolic
 * link, a FIFO) are removed; removing a link never touches its target. With
 * all_of_them, regular ones go too: the database they belonged to is gone,
 * and they must not be played into a new one of the same name. */
static void remove_sidecars(int dfd, const char *name, int all_of_them)
{
    for (size_t i = 0; i < sizeof(k_sidecars) / sizeof(k_sidecars[0]); i++) {
        char side[CACHE_DB_PATH_SIZE + 16];
        snprintf(side, sizeof(side), "%s%s", name, k_sidecars[i]);
        struct stat st;
        if (fstatat(dfd, side, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!all_of_them && S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dfd, side, 0) != 0)
            OBX_LOG(OBX_LOG_WARN, "remove sqlite journal %s failed, error: %d", side, errno);
        else if (!S_ISREG(st.st_mode))
            OBX_LOG(OBX_LOG_WARN, "sqlite journal %s was not a regular file: removed", side);
    }
}

void cache_file_remove_journals(const char *dir, const char *name)
{
    int dfd = open_dir_nofollow(dir);
    if (dfd < 0)
        return;
    remove_sidecars(dfd, name, 1);
    close(dfd);
}

/* What makes an existing file unfit to be opened as a cache: anything but a
 * regular file of this user with one name. A hard link would let writes land
 * in another file; a FIFO would block the worker in SQLite's first read. */
static const char *unfit_reason(const struct stat *st)
{
    if (S_ISLNK(st->st_mode))
        return "a symbolic link";
    if (!S_ISREG(st->st_mode))
        return "not a regular file";
    if (st->st_nlink != 1)
        return "a file with more than one hard link";
    if (st->st_uid != geteuid())
        return "owned by another user";
    return nullptr;
}

int32_t cache_file_prepare(const char *dir, const char *name)
{
    int dfd = open_dir_nofollow(dir);
    if (dfd < 0)
        return SQLITE_CANTOPEN;
    remove_sidecars(dfd, name, 0);
    int32_t ret = 0;
    /* A new file is made here, not by SQLite, so that its mode is 0600 under
     * any umask; SQLite gives its journal the mode of the database. */
    int fd = openat(dfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (fchmod(fd, 0600) != 0)
            OBX_LOG(OBX_LOG_WARN, "set mode of sqlite file %s/%s failed, error: %d", dir, name, errno);
        close(fd);
        close(dfd);
        return 0;
    }
    if (errno != EEXIST) {
        OBX_LOG(OBX_LOG_ERROR, "create sqlite file: %s/%s failed, error: %s.", dir, name,
                strerror(errno));
        close(dfd);
        return SQLITE_CANTOPEN;
    }
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "stat sqlite file: %s/%s failed, error: %s.", dir, name,
                strerror(errno));
        close(dfd);
        return SQLITE_CANTOPEN;
    }
    const char *why = unfit_reason(&st);
    if (why == nullptr) {
        fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0)
            why = "not readable";
        else
            why = unfit_reason(&st); /* the file opened, not the one looked at */
    }
    if (why != nullptr) {
        OBX_LOG(OBX_LOG_ERROR, "sqlite file %s/%s is %s: not used", dir, name, why);
        ret = CACHE_NOT_OUR_FILE;
    } else if ((st.st_mode & 077) != 0) {
        /* Owner bits stay: a file made read-only is still refused as such. */
        if (fchmod(fd, st.st_mode & 0700) != 0)
            OBX_LOG(OBX_LOG_WARN, "set mode of sqlite file %s/%s failed, error: %d", dir, name,
                    errno);
        else
            OBX_LOG(OBX_LOG_WARN, "sqlite file %s/%s had mode %o: group and other access removed",
                    dir, name, (unsigned)(st.st_mode & 0777));
    }
    if (fd >= 0)
        close(fd);
    close(dfd);
    return ret;
}

int32_t cache_file_move_aside(const char *dir, const char *name, const char *backup)
{
    int dfd = open_dir_nofollow(dir);
    if (dfd < 0)
        return -1;
    /* The backup is never replaced: the first damaged file is kept. */
    int rc = renameat2(dfd, name, dfd, backup, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        /* A file system without RENAME_NOREPLACE. */
        rc = present_at(dfd, backup) ? -1 : renameat(dfd, name, dfd, backup);
    }
    close(dfd);
    return rc == 0 ? 0 : -1;
}

int32_t cache_file_remove(const char *dir, const char *name)
{
    int dfd = open_dir_nofollow(dir);
    if (dfd < 0)
        return -1;
    int rc = unlinkat(dfd, name, 0);
    close(dfd);
    return rc == 0 ? 0 : -1;
}

/* ---- Schema check ----------------------------------------------------------- */

/* Every object of the schema except SQLite's own tables, then the columns
 * of every table, as one text. An empty text is a new, empty database. */
static const char SCHEMA_OBJECTS_SQL[] =
    "select type, name, tbl_name from sqlite_master "
    "where not (type = 'table' and name like 'sqlite\\_%' escape '\\') order by type, name;";
static const char SCHEMA_COLUMNS_SQL[] =
    "select m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
    "from sqlite_master m, pragma_table_info(m.name) p "
    "where m.type = 'table' and m.name not like 'sqlite\\_%' escape '\\' order by m.name, p.cid;";

static int append_rows(sqlite3 *db, const char *sql, sqlite3_str *out)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); i++)
            sqlite3_str_appendf(out, "%Q,", (const char *)sqlite3_column_text(st, i));
        sqlite3_str_appendchar(out, 1, '\n');
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* The schema text of db into *text (sqlite3_free it), or an SQLite code. */
static int describe_schema(sqlite3 *db, char **text)
{
    sqlite3_str *out = sqlite3_str_new(db);
    int rc = append_rows(db, SCHEMA_OBJECTS_SQL, out);
    if (rc == SQLITE_OK)
        rc = append_rows(db, SCHEMA_COLUMNS_SQL, out);
    if (rc == SQLITE_OK)
        rc = sqlite3_str_errcode(out);
    *text = sqlite3_str_finish(out);
    if (rc == SQLITE_OK && *text == nullptr) {
        *text = sqlite3_mprintf("%s", "");
        if (*text == nullptr)
            rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK) {
        sqlite3_free(*text);
        *text = nullptr;
    }
    return rc;
}

int32_t cache_schema_check(sqlite3 *db, const char *create_sql)
{
    char *found = nullptr;
    int rc = describe_schema(db, &found);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "read sqlite schema failed, error: %s.", sqlite3_errmsg(db));
        return rc;
    }
    if (found[0] == '\0') {
        sqlite3_free(found);
        return 0;
    }
    /* What the same statements make in a database of their own. */
    sqlite3 *ref = nullptr;
    char *expected = nullptr;
    rc = sqlite3_open_v2(":memory:", &ref, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(ref, create_sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = describe_schema(ref, &expected);
    sqlite3_close(ref);
    int32_t ret = 0;
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "build reference sqlite schema failed, error: %s.", sqlite3_errstr(rc));
        ret = rc;
    } else if (strcmp(found, expected) != 0) {
        ret = CACHE_OTHER_SCHEMA;
    }
    sqlite3_free(found);
    sqlite3_free(expected);
    return ret;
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

int32_t cache_open_file(const char *dir, const char *name, const char *path,
                        const char *create_sql, const char *pragma_sql, sqlite3 **db)
{
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "initialize failed, error: %s.", sqlite3_errstr(rc));
        return rc;
    }
    /* A symbolic link or another unfit file at the path is moved aside by
     * the caller's rebuild, like a damaged file; nothing is written through
     * it. */
    int32_t ret = cache_file_prepare(dir, name);
    if (ret != 0)
        return ret;
    /* NOFOLLOW: no symbolic link anywhere in the path. SQLite opens the
     * journal without following one as well. No CREATE: the file was made
     * above with its mode; one gone since is an error, not a new file. */
    rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        OBX_LOG(OBX_LOG_ERROR, "open sqlite file: %s failed, error: %s.", path, sqlite3_errmsg(*db));
        /* sqlite3_open hands out a handle even when it fails; keep none. */
        sqlite3_close(*db);
        *db = nullptr;
        return rc;
    }
    /* A damaged file shows here or below (SQLITE_NOTADB, SQLITE_CORRUPT), a
     * file of another schema here; the connection stays open so that the
     * caller's rebuild closes it. "create table if not exists" would leave a
     * table of other columns in place, and every statement would then fail
     * at every start. */
    rc = cache_schema_check(*db, create_sql);
    if (rc == CACHE_OTHER_SCHEMA)
        OBX_LOG(OBX_LOG_ERROR, "sqlite file: %s has another schema.", path);
    if (rc != 0)
        return rc;
    rc = exec_logged(*db, create_sql);
    if (rc != SQLITE_OK)
        return rc;
    rc = exec_logged(*db, pragma_sql);
    if (rc != SQLITE_OK)
        return rc;
    OBX_LOG(OBX_LOG_INFO, "init sqlite suc.");
    return 0;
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
    char dir[CACHE_DB_PATH_SIZE] = {0};
    if (cache_data_dir(dir, sizeof(dir)) != 0)
        return -1;
    return cache_open_file(dir, DB_FILE_NAME, path, CREATE_TABLE_SQL, PRAGMA_SQL, &cache->db);
}

int32_t cache_stmts_prepare(sqlite3 *db, sql_stmt *stmts, size_t n)
{
    if (db == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "db is null, skip init stmt");
        return 0;
    }
    OBX_LOG(OBX_LOG_DEBUG, "== init stmt");
    for (size_t i = 0; i < n; i++) {
        sql_stmt *entry = &stmts[i];
        OBX_LOG(OBX_LOG_DEBUG, "reg stmt: %s", entry->sql);
        /* prepare_v2: a failing step returns its own code (SQLITE_CORRUPT,
         * SQLITE_BUSY...), which the cache's error check classifies. */
        int rc = sqlite3_prepare_v2(db, entry->sql, -1, &entry->stmt, nullptr);
        if (rc != SQLITE_OK || entry->stmt == nullptr) {
            OBX_LOG(OBX_LOG_ERROR, "create sqlite stmt failed, error: %s.", sqlite3_errmsg(db));
            return -1;
        }
        OBX_LOG(OBX_LOG_DEBUG, "create a stmt:%p", (void *)entry->stmt);
    }
    return 0;
}

void cache_stmts_finalize(sql_stmt *stmts, size_t n, const char *banner)
{
    OBX_LOG(OBX_LOG_DEBUG, "%s", banner);
    for (size_t i = 0; i < n; i++) {
        if (stmts[i].stmt == nullptr)
            continue;
        int rc = sqlite3_finalize(stmts[i].stmt);
        stmts[i].stmt = nullptr;
        OBX_LOG(OBX_LOG_DEBUG, "sqlite3_finalize, ret: %d", rc);
    }
}

void cache_close(cache_db *cache, void (*finalize_stmts)(void))
{
    if (cache == nullptr || cache->db == nullptr)
        return;
    OBX_LOG(OBX_LOG_DEBUG, "== uninit sqlite");
    int rc = sqlite3_exec(cache->db, COMMIT_SQL, nullptr, nullptr, nullptr);
    OBX_LOG(OBX_LOG_DEBUG, "commit transaction, ret: %d", rc);
    finalize_stmts();
    /* close_v2: a statement prepared outside the registry and not yet
     * finalized delays the close instead of leaking the connection. */
    rc = sqlite3_close_v2(cache->db);
    cache->db = nullptr;
    cache->txn_open = 0;
    cache->txn_rows = 0;
    OBX_LOG(OBX_LOG_DEBUG, "sqlite3_close, ret: %d", rc);
}

int32_t init_stmt(sqlite3 *db)
{
    return cache_stmts_prepare(db, s_stmts, STMT_COUNT);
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
    cache_stmts_finalize(s_stmts, STMT_COUNT, "== uninit stmt");
}

void uninit_sqlite(cache_db *cache)
{
    cache_close(cache, uninit_stmt);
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
     * prepares a new one: read it again from the registry. After a failed
     * step the reset answers that same failure, which the step handled. */
    if (entry->stmt != nullptr && sqlite3_reset(entry->stmt) != SQLITE_OK && ret == 0)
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
    g_cache_db.txn_rows++;
    int32_t max_num = (int32_t)g_settings.sqlite_num;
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
static int begin_if_idle(cache_db *cache)
{
    if (sqlite3_get_autocommit(cache->db) == 0) {
        cache->txn_open = 1;
        return SQLITE_OK;
    }
    int rc = sqlite3_exec(cache->db, BEGIN_SQL, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        cache->txn_open = 1;
        cache->txn_rows = 0;
    }
    return rc;
}

/* A failure to write that leaves the file sound: the disk is full or the
 * file could not be written. */
static int is_write_fault(int32_t rc)
{
    return rc > 0 && ((rc & 0xff) == SQLITE_FULL || (rc & 0xff) == SQLITE_IOERR);
}

/* The codes cache_check_error answers with a rebuild (or the size limit). */
static int is_rebuild_code(int32_t rc)
{
    return rc < 0 || rc == SQLITE_ERROR || rc == SQLITE_READONLY || rc == SQLITE_CORRUPT ||
           rc == SQLITE_NOTADB;
}

/* The transaction the cache began is gone: SQLite rolled it back by itself
 * (it does so on SQLITE_FULL, SQLITE_IOERR and SQLITE_NOMEM in a statement
 * or at the commit). */
static int transaction_lost(const cache_db *cache)
{
    return cache->db != nullptr && cache->txn_open && sqlite3_get_autocommit(cache->db) != 0;
}

/* A write failure of the scan cache that is not damage. The first of a run
 * is logged; the rest are counted until a commit of rows succeeds. When the
 * transaction went with it, the rows written into it are not in the file:
 * their processes count as not scanned (the lookups read the file), the
 * count toward the size limit is taken again from the file, and a new
 * transaction is begun so that the next writes are grouped again. */
static int32_t on_write_fault(cache_db *cache, int32_t rc, const char *when)
{
    int lost = transaction_lost(cache);
    cache->fault_count++;
    if (!cache->fault_run) {
        cache->fault_run = 1;
        const char *msg = cache->db != nullptr ? sqlite3_errmsg(cache->db) : "no connection";
        if (lost)
            OBX_LOG(OBX_LOG_ERROR,
                    "scan cache %s failed, error code: %d, msg: %s; SQLite rolled the "
                    "transaction back: %d row(s) written since the last commit are lost "
                    "and their processes are scanned again; further failures are counted, "
                    "not logged, until a commit succeeds",
                    when, rc, msg, cache->txn_rows);
        else
            OBX_LOG(OBX_LOG_ERROR,
                    "scan cache %s failed, error code: %d, msg: %s; further failures are "
                    "counted, not logged, until a commit succeeds",
                    when, rc, msg);
    }
    if (!lost)
        return rc;
    cache->txn_open = 0;
    cache->txn_rows = 0;
    select_cache_count(cache);
    if (cache->db != nullptr && begin_if_idle(cache) != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite start transaction error");
    return rc;
}

int32_t start_transaction(cache_db *cache)
{
    if (cache == nullptr || cache->db == nullptr)
        return -1;
    int rc = begin_if_idle(cache);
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
    if (transaction_lost(cache)) {
        /* Rolled back since the last commit by a failure nobody reported
         * here: nothing to commit, and the rows are not on disk. */
        int rc = sqlite3_errcode(cache->db);
        on_write_fault(cache, rc != SQLITE_OK ? rc : SQLITE_ABORT, "transaction");
        return;
    }
    int rc = SQLITE_OK;
    int32_t rows = cache->txn_rows;
    /* Without an open transaction (a rebuild could not begin one) every
     * write went to the file by itself: nothing to commit. */
    if (sqlite3_get_autocommit(cache->db) == 0)
        rc = sqlite3_exec(cache->db, COMMIT_SQL, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        cache->txn_open = 0;
        cache->txn_rows = 0;
        OBX_LOG(OBX_LOG_DEBUG, "scan cache committed"); /* every row written so far is on disk */
        if (cache->fault_run && rows > 0) {
            OBX_LOG(OBX_LOG_INFO, "scan cache writes reach the file again, %d failure(s) before",
                    cache->fault_count);
            cache->fault_run = 0;
            cache->fault_count = 0;
        }
    } else if (is_write_fault(rc) || transaction_lost(cache)) {
        on_write_fault(cache, rc, "commit");
    } else {
        OBX_LOG(OBX_LOG_ERROR, "sqlite commit transaction error.");
        check_sqlite_error(cache, rc);
    }
    if (cache->db == nullptr)
        return;
    rc = begin_if_idle(cache);
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite start transaction error");
    check_sqlite_error(cache, rc);
}

/* ---- Errors and rebuild ----------------------------------------------------- */

static const cache_kind k_scan_cache = {
    DB_FILE_NAME, BACKUP_FILE_NAME, init_sqlite, init_stmt, uninit_sqlite,
};

/* Closes the database, moves its file aside or deletes it, opens a new one,
 * prepares the statements and begins a transaction. damaged: the file
 * itself is unusable (corrupt, another schema, not a file of ours). The
 * backup keeps the first damaged file only; when it already exists the move
 * fails, and an unusable file is then deleted so that the new database
 * starts empty rather than reopening the same damage at every call. */
static void rebuild_sqlite(cache_db *cache, uint32_t flag, int damaged, const cache_kind *kind)
{
    if (cache_destroy(cache, flag, kind) != 0)
        return;
    char dir[CACHE_DB_PATH_SIZE] = {0};
    if (cache_data_dir(dir, sizeof(dir)) == 0) {
        if (damaged && cache_file_present(dir, kind->file_name)) {
            if (cache_file_remove(dir, kind->file_name) != 0)
                OBX_LOG(OBX_LOG_WARN, "remove sqlite file failed.");
            else
                OBX_LOG(OBX_LOG_WARN, "backup exists, damaged sqlite file removed: %s/%s", dir,
                        kind->file_name);
        }
        if (!cache_file_present(dir, kind->file_name))
            cache_file_remove_journals(dir, kind->file_name);
    }
    if (kind->init(cache) != 0)
        return;
    if (kind->init_stmt(cache->db) != 0)
        return;
    if (sqlite3_exec(cache->db, BEGIN_SQL, nullptr, nullptr, nullptr) == SQLITE_OK &&
        kind == &k_scan_cache) {
        cache->txn_open = 1;
        cache->txn_rows = 0;
    }
}

int32_t cache_check_error(cache_db *cache, int32_t rc, const cache_kind *kind)
{
    if (cache == nullptr) {
        OBX_LOG(OBX_LOG_WARN, "sql database handle is null");
        return -1;
    }
    if (rc == SQLITE_OK)
        return 0;
    if (rc == CACHE_OVER_MAX_SIZE) {
        OBX_LOG(OBX_LOG_WARN, "cache over max size");
        rebuild_sqlite(cache, DESTROY_DELETE, 0, kind);
        return rc;
    }
    if (rc == SQLITE_READONLY || rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB ||
        rc == CACHE_OTHER_SCHEMA || rc == CACHE_NOT_OUR_FILE) {
        OBX_LOG(OBX_LOG_ERROR, "sqlite damaged, errcode: %d", rc);
        rebuild_sqlite(cache, DESTROY_MOVE_ASIDE, rc != SQLITE_READONLY, kind);
        return rc;
    }
    const char *msg = cache->db != nullptr ? sqlite3_errmsg(cache->db) : "no connection";
    if (is_write_fault(rc)) {
        /* A full disk fails every write until space is back: the first of
         * such a run is logged as an error, the rest at debug level. */
        cache->fault_count++;
        OBX_LOG(cache->fault_run ? OBX_LOG_DEBUG : OBX_LOG_ERROR, "error code: %d, msg: %s", rc,
                msg);
        cache->fault_run = 1;
        return rc;
    }
    OBX_LOG(OBX_LOG_ERROR, "error code: %d, msg: %s", rc, msg);
    if (strstr(msg, "SQL logic error") != nullptr)
        rebuild_sqlite(cache, DESTROY_MOVE_ASIDE, 0, kind);
    return rc;
}

int32_t cache_destroy(cache_db *cache, uint32_t flag, const cache_kind *kind)
{
    OBX_LOG(OBX_LOG_INFO, "== destory sqlite, flag: %d", (int)flag);
    kind->uninit(cache);
    char dir[CACHE_DB_PATH_SIZE] = {0};
    /* Present means any file of that name, a symbolic link included. */
    if (cache_data_dir(dir, sizeof(dir)) != 0 || !cache_file_present(dir, kind->file_name)) {
        OBX_LOG(OBX_LOG_WARN, "sqlite file not exist");
        return 0;
    }
    if (flag == DESTROY_MOVE_ASIDE) {
        if (cache_file_move_aside(dir, kind->file_name, kind->backup_name) != 0)
            OBX_LOG(OBX_LOG_WARN, "rename sqlite file failed.");
        return 0;
    }
    if (flag == DESTROY_DELETE) {
        if (cache_file_remove(dir, kind->file_name) != 0)
            OBX_LOG(OBX_LOG_WARN, "remove sqlite file failed.");
        return 0;
    }
    OBX_LOG(OBX_LOG_WARN, "not currect flags");
    return -1;
}

int32_t check_sqlite_error(cache_db *cache, int32_t rc)
{
    /* A full disk or an I/O error is no damage (the file is sound, and
     * moving it aside would lose every row); a transaction SQLite rolled
     * back after any other error that is no damage is handled the same. */
    if (cache != nullptr && rc != SQLITE_OK && !is_rebuild_code(rc) &&
        (is_write_fault(rc) || transaction_lost(cache)))
        return on_write_fault(cache, rc, "write");
    return cache_check_error(cache, rc, &k_scan_cache);
}

int32_t destroy_sqlite(cache_db *cache, uint32_t flag)
{
    return cache_destroy(cache, flag, &k_scan_cache);
}
