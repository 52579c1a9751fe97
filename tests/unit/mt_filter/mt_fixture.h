/* Shared fixture of the detection filter tests: a temporary install root,
 * the virtual clock at a fixed wall time, a log capture, the filter
 * database opened as the scanner opens it, and a detection summary built by
 * hand as the engine would hand it over. */
#ifndef KVO_TEST_MT_FIXTURE_H
#define KVO_TEST_MT_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/sqlite_rows.h"
#include "common/tmp_dir.h"
#include "engine/mdengine.h"
#include "mt_sqlite.h"

/* The wall time of the virtual clock, seconds since 1970. */
constexpr int64_t k_now = 1700000000;
constexpr uint64_t k_guid = 4242;
constexpr uint64_t k_guid_2_63 = 9223372036854775808ull;
constexpr uint64_t k_guid_max = 18446744073709551615ull;

/* One rule of the summary: its id (up to 40 bytes, no NUL needed), score
 * and hits. */
struct rule_hit {
    std::string id;
    uint32_t score;
    int32_t hits;
};

/* A stored row as read back. */
struct stored_row {
    bool found;
    uint32_t last_sent_time;
    std::string md5;
};

class MtFilter : public ::testing::Test {
protected:
    std::unique_ptr<tmp_dir> dir;
    std::string root, data_dir, db_path, backup_path;
    test_log log;
    std::vector<md_detection_record> records;
    std::vector<int32_t> hits;

    void SetUp() override;
    void TearDown() override;

    /* The scanner's start: open, prepare, or hand the code to the error
     * check; then seed record_num from the row count. */
    int32_t open_db();
    void close_db() { mt_uninit_sqlite(&g_mt_cache_db); }

    /* A row as the dump writes it (insert_record). */
    int32_t put_row(uint64_t guid, const std::string &rule_id, uint32_t last_sent,
                    const std::string &md5 = "0123456789abcdef0123456789abcdef");
    /* A row of the open database, read through its own statement. */
    stored_row row(uint64_t guid, const std::string &rule_id);
    int open_rows();
    /* Rows of the file as another connection sees them. */
    static int file_rows(const std::string &path) { return test_file_rows(path, "mt_filter_cache"); }

    /* g_detection_info from the given rules, g_cur_proc_guid set. */
    void set_detection(const std::vector<rule_hit> &rules, uint64_t guid = k_guid);

    int count(int level, const std::string &text) const { return log.count(text, level); }
    int count_prefix(int level, const std::string &prefix) const
    {
        return log.count_prefix(prefix, level);
    }
};

bool exists(const std::string &path);
/* Writes count bytes from a fixed-seed generator over the file at offset. */
void scribble(const std::string &path, long offset, size_t count);
/* Makes a database file at path with the given statements. */
void make_db(const std::string &path, const std::string &sql);

#endif
