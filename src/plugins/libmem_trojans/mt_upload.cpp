/* Reporting side of the memory-trojan detection: the lookup of the memory
 * block digest stored for the process under scan and a rule. */
#include <string.h>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "mt_sqlite.h"

#define MT_RULE_ID_SIZE 40
#define MT_MD5_TEXT_LEN 32
#define MT_MD5_QUERY_SIZE 128

int32_t select_mem_block_md5(const char *rule_id, char *md5)
{
    if (rule_id == nullptr || md5 == nullptr)
        return -1;
    /* The GUID as the signed value it was stored with (a GUID of 2^63 or
     * more written unsigned would find no row). The rule id is data, bound
     * as a parameter the way every writer binds it: its 40-byte field, NUL
     * bytes after the text, compared whole (a pattern match would let "_" or
     * "%" in an id, or another letter case, find another rule's digest). */
    char sql[MT_MD5_QUERY_SIZE];
    str_snprintf(sql, (int)sizeof(sql),
                 "select md5 from mt_filter_cache where process_guid = %I64d and rule_id = ?;",
                 (int64_t)g_cur_proc_guid);
    char key[MT_RULE_ID_SIZE];
    memset(key, 0, sizeof key);
    memcpy(key, rule_id, strnlen(rule_id, MT_RULE_ID_SIZE));
    OBX_LOG(OBX_LOG_DEBUG, "sql search request: %s\n", sql);
    sqlite3 *db = g_mt_cache_db.db;
    if (db == nullptr)
        return 0;

    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 1, key, (int)sizeof key, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        /* The stored text is followed by NUL bytes: the digest ends at the
         * first of them. A later row overwrites an earlier one. */
        const char *value = (const char *)sqlite3_column_text(stmt, 0);
        if (value != nullptr) {
            size_t len = strnlen(value, MT_MD5_TEXT_LEN);
            memcpy(md5, value, len);
            md5[len] = '\0';
        }
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    if (rc != SQLITE_OK)
        OBX_LOG(OBX_LOG_ERROR, "sqlite select failed. sql: %s, error: %s.", sql,
                sqlite3_errmsg(db));
    /* Finalized before the check: a rebuild closes the connection. */
    sqlite3_finalize(stmt);
    if (mt_check_sqlite_error(&g_mt_cache_db, rc) != 0) {
        OBX_LOG(OBX_LOG_WARN, "select mem block md5 failed.\n");
        return -1;
    }
    return 0;
}
