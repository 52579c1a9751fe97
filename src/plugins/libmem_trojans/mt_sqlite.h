/* The detection filter database "@/../var/data/mt_filter_cache.db": per
 * process GUID and rule id, when the detection was last reported and the MD5
 * of the memory block dumped for it. Built like the scan cache
 * (mem_scan_sqlite.h: cache_db, statement registry, damage and size-limit
 * recovery, the same file handling), without a standing transaction (the
 * one a rebuild begins is committed by the scan cache's 10 s timer).
 *
 * GUIDs are bound and queried as the same signed 64-bit value everywhere, so
 * a GUID of 2^63 or more is stored negative and found again. */
#ifndef KVO_MT_SQLITE_H
#define KVO_MT_SQLITE_H

#include <stdint.h>

#include "mem_scan_sqlite.h"

#define MT_DB_PATH_SIZE 128
#define MT_FILTER_MAX_RECORDS 100000

/* One row of mt_filter_cache. Texts are bound with the full width of their
 * field, so writers fill the rest of each field with NUL bytes. */
typedef struct mt_filter_record {
    uint64_t process_guid;
    char rule_id[40];
    uint32_t last_sent_time;
    char md5[33];
    char extend[128];
    int32_t row_count; /* written by select_count */
} mt_filter_record;

enum mt_stmt_id {
    MT_STMT_INSERT_RECORD = 0,
    MT_STMT_SELECT_COUNT = 1,
    MT_STMT_UPDATE_SEND_TIME = 2,
    MT_STMT_UPDATE_MD5 = 3,
};

/* The filter database of the process; db is null while it is closed. */
extern cache_db g_mt_cache_db;

int32_t mt_get_sqlitedb_path(char *path); /* path: MT_DB_PATH_SIZE bytes */
int32_t mt_init_sqlite(cache_db *cache);
int32_t mt_init_stmt(sqlite3 *db);
/* 1 when statement id is prepared on the open database. */
int32_t mt_stmt_ready(uint32_t id);
void mt_uninit_stmt(void);
int32_t mt_step_stmt(uint32_t id, void *record);
int32_t mt_check_sqlite_error(cache_db *cache, int32_t rc);
int32_t mt_destroy_sqlite(cache_db *cache, uint32_t flag);
void mt_uninit_sqlite(cache_db *cache);
/* Commits the transaction a rebuild left open (nothing when none is open);
 * the filter then commits every statement by itself again. Called by the
 * scan cache's commit timer; a failed commit goes to mt_check_sqlite_error. */
void mt_commit_transaction(void);

/* The MD5 stored for g_cur_proc_guid and rule_id into md5 (33 bytes, set to
 * "" by the caller; left unchanged when no row is found). 0, or -1 when the
 * query failed. The rule id is bound as a parameter. */
int32_t select_mem_block_md5(const char *rule_id, char *md5);

#endif
