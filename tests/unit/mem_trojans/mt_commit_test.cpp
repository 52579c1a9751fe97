/* The rows of a rebuilt detection filter reach the file within one commit
 * period of the worker's commit timer, without a stop: a kill -9 after that
 * loses none of them, so a detection is not reported again inside its
 * window. */
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/sqlite_rows.h"
#include "host/cl_ev.h"
#include "mem_scan.h"
#include "mem_scan_impl.h"
#include "mt_fixture.h"
#include "mt_sqlite.h"
#include "platform/win32.h"

namespace {

void pump(void)
{
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
}

int32_t put_row(uint64_t guid, const char *rule_id)
{
    mt_filter_record r;
    memset(&r, 0, sizeof r);
    r.process_guid = guid;
    strncpy(r.rule_id, rule_id, sizeof r.rule_id - 1);
    memcpy(r.md5, "0123456789abcdef0123456789abcdef", 32);
    r.last_sent_time = 1700000000u;
    return mt_step_stmt(MT_STMT_INSERT_RECORD, &r);
}

class FilterCommit : public MemTrojans {
public:
    std::string db_path() const { return root + "/var/data/mt_filter_cache.db"; }
    int file_rows() const { return test_file_rows(db_path(), "mt_filter_cache"); }
    void TearDown() override
    {
        close_timers();
        release_proc_snapshot();
        MemTrojans::TearDown();
    }
};

} // namespace

TEST_F(FilterCommit, RebuiltFiltersRowsAreOnDiskAfterOneCommitPeriod)
{
    /* Each opens the filter as the scanner's start does, and makes it
     * rebuild: a damaged file found at the open, the size limit reached by
     * an insert. */
    struct {
        const char *what;
        std::function<void(FilterCommit &)> open_and_rebuild;
    } cases[] = {
        {"damaged file at start",
         [](FilterCommit &t) {
             std::filesystem::create_directories(t.root + "/var/data");
             std::ofstream(t.db_path(), std::ios::binary) << std::string(8192, 'x');
             mem_trojans_count_filter_db();
         }},
        {"size limit reached",
         [](FilterCommit &) {
             mem_trojans_count_filter_db();
             ASSERT_NE(g_mt_cache_db.db, nullptr);
             g_mt_cache_db.record_num = MT_FILTER_MAX_RECORDS - 1;
             EXPECT_EQ(put_row(1, "R0"), CACHE_OVER_MAX_SIZE);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root + "/var/data");
        ASSERT_EQ(init_timer(), 0);
        pump(); /* the timer's first run, some time before the rebuild */
        c.open_and_rebuild(*this);
        ASSERT_NE(g_mt_cache_db.db, nullptr);
        ASSERT_EQ(sqlite3_get_autocommit(g_mt_cache_db.db), 0) << "the rebuild began a transaction";

        log.clear();
        ASSERT_EQ(put_row(4242, "R1"), 0);
        ASSERT_EQ(put_row(4242, "R2"), 0);
        EXPECT_EQ(file_rows(), 0) << "held in the rebuild's transaction";
        kvo_clock_advance(COMMIT_PERIOD_MS);
        pump();
        EXPECT_EQ(file_rows(), 2);
        EXPECT_EQ(log.count("filter cache committed", OBX_LOG_DEBUG), 1);

        /* From then on every write is in the file at once, as before the
         * rebuild, and the next tick has nothing to commit. */
        EXPECT_NE(sqlite3_get_autocommit(g_mt_cache_db.db), 0);
        ASSERT_EQ(put_row(4242, "R3"), 0);
        EXPECT_EQ(file_rows(), 3);
        kvo_clock_advance(COMMIT_PERIOD_MS);
        pump();
        EXPECT_EQ(log.count("filter cache committed"), 1);

        close_timers();
        mt_uninit_sqlite(&g_mt_cache_db);
    }
}
