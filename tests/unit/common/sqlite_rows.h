/* The rows of a table in a database file, counted through a read-only
 * connection of its own: what a later open of the file will find. For the
 * tests that link SQLite. */
#ifndef KVO_TEST_COMMON_SQLITE_ROWS_H
#define KVO_TEST_COMMON_SQLITE_ROWS_H

#include <sqlite3.h>

#include <string>

/* -1 when the file or the table cannot be read. */
inline int test_file_rows(const std::string &path, const char *table)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::string sql = std::string("select count(*) from ") + table + ";";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

#endif
