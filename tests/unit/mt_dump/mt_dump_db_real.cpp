/* The dump tests on the real detection filter database under the test's
 * root ("@/../var/data/mt_filter_cache.db"). */
#include <sqlite3.h>

#include "mt_dump_fixture.h"
#include "mt_sqlite.h"

void db_open(void)
{
    ASSERT_EQ(mt_init_sqlite(&g_mt_cache_db), 0);
    ASSERT_EQ(mt_init_stmt(g_mt_cache_db.db), 0);
}

void db_close(void)
{
    mt_uninit_sqlite(&g_mt_cache_db);
}

std::vector<dump_row> db_rows(void)
{
    std::vector<dump_row> rows;
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(g_mt_cache_db.db,
                                 "select process_guid, rule_id, md5, last_sent_time from "
                                 "mt_filter_cache order by process_guid, rule_id;",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        /* Texts are stored with the NUL bytes that fill their field. */
        const char *rule = (const char *)sqlite3_column_text(stmt, 1);
        const char *md5 = (const char *)sqlite3_column_text(stmt, 2);
        rows.push_back({(uint64_t)sqlite3_column_int64(stmt, 0), rule ? rule : "",
                        md5 ? md5 : "", sqlite3_column_int64(stmt, 3)});
    }
    sqlite3_finalize(stmt);
    return rows;
}
