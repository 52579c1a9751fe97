#include "mt_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "config.h"
#include "host/obxbase.h"
#include "mem_scan_impl.h"
#include "mem_trojans.h"
#include "platform/win32.h"

/* State of the scheduler that these sources read (scan_sched.cpp is not
 * linked). */
int32_t g_rescan_flag;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void scribble(const std::string &path, long offset, size_t count)
{
    // The fixed seed makes the damage identical in each run.
    std::mt19937 gen(12345);
    std::string bytes(count, '\0');
    for (char &b : bytes)
        b = (char)(gen() & 0xff);
    // "r+b" overwrites in place: the file must exist, and the bytes outside the range are kept.
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, offset, SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void make_db(const std::string &path, const std::string &sql)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

void MtFilter::SetUp()
{
    kvo_clock_use_virtual(1000, k_now, 0);
    dir = std::make_unique<tmp_dir>("kvo_mt_filter");
    ASSERT_FALSE(dir->path.empty());
    root = dir->path;
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/var");
    data_dir = root + "/var/data";
    db_path = data_dir + "/mt_filter_cache.db";
    backup_path = data_dir + "/mt_filter_cache.backup";
    obx_set_root(root.c_str());
    log.install();
    g_mt_cache_db = cache_db{nullptr, 0};
    g_rescan_flag = 0;
    g_settings = mem_scan_settings{MS_DEFAULT_SQLITE_NUM, MS_DEFAULT_SCAN_MAX_TIME,
                                   MS_DEFAULT_PROCESS_LIVE_TIME, MS_DEFAULT_RESCAN_MAX_TIME, 0, {0}};
    score_upload_threshold = MT_DEFAULT_SCORE_THRESHOLD;
    filter_interval_time = MT_DEFAULT_FILTER_INTERVAL_S;
    g_cur_proc_guid = 0;
    g_detection_info = md_detection_info{0, 0, nullptr, nullptr};
}

void MtFilter::TearDown()
{
    mt_uninit_sqlite(&g_mt_cache_db);
    g_detection_info = md_detection_info{0, 0, nullptr, nullptr};
    log.remove();
    obx_set_root(nullptr);
    kvo_clock_use_real();
    dir.reset();
}

int32_t MtFilter::open_db()
{
    int32_t rc = mt_init_sqlite(&g_mt_cache_db);
    if (rc == 0)
        rc = mt_init_stmt(g_mt_cache_db.db);
    // Recovery may leave a working new database, but rc keeps the first error. A nonzero result
    // therefore does not mean that the database is closed.
    if (rc != 0)
        mt_check_sqlite_error(&g_mt_cache_db, rc);
    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    // Counts the rows again after any rebuild; a database that stayed closed refuses the statement
    // and gives 0.
    g_mt_cache_db.record_num = mt_step_stmt(MT_STMT_SELECT_COUNT, &r) == 0 ? r.row_count : 0;
    return rc;
}

int32_t MtFilter::put_row(uint64_t guid, const std::string &rule_id, uint32_t last_sent,
                          const std::string &md5)
{
    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    r.process_guid = guid;
    // An id of 40 bytes fills the field without a NUL, whereas the md5 copy below leaves its last
    // byte as terminator.
    memcpy(r.rule_id, rule_id.data(), std::min(rule_id.size(), sizeof(r.rule_id)));
    r.last_sent_time = last_sent;
    memcpy(r.md5, md5.data(), std::min(md5.size(), sizeof(r.md5) - 1));
    return mt_step_stmt(MT_STMT_INSERT_RECORD, &r);
}

stored_row MtFilter::row(uint64_t guid, const std::string &rule_id)
{
    stored_row out{false, 0, ""};
    sqlite3_stmt *st = nullptr;
    /* Stored texts end at their first NUL byte. */
    const char *sql = "select last_sent_time, md5 from mt_filter_cache where process_guid = ? "
                      "and substr(rule_id, 1, instr(rule_id || char(0), char(0)) - 1) = ?;";
    // The appended char(0) gives instr() something to find even in a full field: "R1" with padding
    // finds it at 3 and keeps 2 characters, forty Z find it at 41 and keep 40.
    if (sqlite3_prepare_v2(g_mt_cache_db.db, sql, -1, &st, nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_int64(st, 1, (sqlite3_int64)guid);
    sqlite3_bind_text(st, 2, rule_id.data(), (int)rule_id.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
        out.found = true;
        // Read as 64 bits and then narrowed, so times above 2147483647 survive.
        out.last_sent_time = (uint32_t)sqlite3_column_int64(st, 0);
        const char *m = (const char *)sqlite3_column_text(st, 1);
        out.md5 = m != nullptr ? m : "";
    }
    sqlite3_finalize(st);
    return out;
}

int MtFilter::open_rows()
{
    sqlite3_stmt *st = nullptr;
    // -1 marks a query that failed, as distinct from 0 for an empty table.
    int rows = -1;
    if (sqlite3_prepare_v2(g_mt_cache_db.db, "select count(*) from mt_filter_cache;", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        rows = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return rows;
}

void MtFilter::set_detection(const std::vector<rule_hit> &rules, uint64_t guid)
{
    // Refilling may move the vectors' storage, so the global pointers are set again at the end,
    // after the last resize.
    records.assign(rules.size(), md_detection_record{});
    hits.assign(rules.size(), 0);
    for (size_t i = 0; i < rules.size(); i++) {
        md_detection_record &r = records[i];
        memset(&r, 0, sizeof(r));
        r.index = (uint32_t)i;
        r.score = rules[i].score;
        r.rule_type = 1;
        // As in put_row, an id that fills the field is left without a NUL.
        memcpy(r.rule_id, rules[i].id.data(), std::min(rules[i].id.size(), sizeof(r.rule_id)));
        snprintf(r.rule_name, sizeof(r.rule_name), "name of %s", rules[i].id.c_str());
        snprintf(r.rule_version, sizeof(r.rule_version), "1.0");
        hits[i] = rules[i].hits;
    }
    g_detection_info.count = (int32_t)rules.size();
    g_detection_info.hits = hits.data();
    g_detection_info.records = records.data();
    g_cur_proc_guid = guid;
}
