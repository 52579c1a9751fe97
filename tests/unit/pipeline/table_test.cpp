/* The scan-API table and the global set. */
#include <filesystem>

#include "global_set.h"
#include "memtrojans_api.h"
#include "mem_scan_sqlite.h"
#include "pipeline_fixture.h"

namespace {

// The cases here only register this function and look at the table, so its result is never used.
int32_t dummy_scan(process_info *) { return 0; }

using Table = Pipeline;

// Two starts in one process show that the table is rebuilt and not appended to: a second entry
// would make api_num 2 on the second start.
TEST_F(Table, HoldsTheOneMemtrojansEntryAfterEveryStart)
{
    for (int start = 0; start < 2; start++) {
        ASSERT_EQ(start_pipeline(), 0);
        ASSERT_EQ(g_api_table.api_num, 1) << "start " << start;
        const api_info &e = g_api_table.api[0];
        EXPECT_STREQ(e.event_id, "MEMTROJANS");
        EXPECT_STREQ(e.event_name, "memory trojans");
        EXPECT_EQ(e.api_type, 1);
        EXPECT_EQ(e.skip_repeat, 0u);
        EXPECT_EQ(e.scan_sum, 0u);
        EXPECT_EQ(e.scan_threat_num, 0u);
        EXPECT_EQ(e.scan_fail_num, 0u);
        EXPECT_EQ(e.revalidation, 0);
        EXPECT_TRUE(has_line("init global set success!", 2));
        g_api_table.api[0].scan_sum = 17; /* must not survive the restart */
        stop_pipeline();
        // Each stop leaves the cache handle and both queues null, so the next start has to create
        // them anew.
        EXPECT_EQ(g_cache_db.db, nullptr);
        EXPECT_EQ(scan_queue.scan_cache, nullptr);
        EXPECT_EQ(rescan_queue.scan_cache, nullptr);
    }
}

// The start's own entry holds slot 0, so the first registration here lands in api[1].
TEST_F(Table, RegistrationCutsNamesAndStopsAtFive)
{
    ASSERT_EQ(start_pipeline(), 0);
    std::string long_name(40, 'n');
    EXPECT_EQ(reg_scan_api(long_name.c_str(), long_name.c_str(), 2, dummy_scan, nullptr,
                           nullptr, nullptr), 0);
    // Of 40 characters 29 are kept. The std::string is built up to the terminating zero, so
    // equality also shows that the cut name is terminated.
    EXPECT_EQ(std::string(g_api_table.api[1].event_id), long_name.substr(0, 29));
    EXPECT_EQ(std::string(g_api_table.api[1].event_name), long_name.substr(0, 29));
    /* Without a report function of its own, the generic process event. */
    EXPECT_EQ(g_api_table.api[1].upload_api, upload_proc_info);
    // Types 3, 4 and 5 share one name, which is accepted. With the start's entry and type 2 this
    // makes 1 + 1 + 3 = 5, a full table.
    for (int i = 0; i < 3; i++)
        reg_scan_api("X", "x", 3 + i, dummy_scan, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_api_table.api_num, 5);
    EXPECT_EQ(reg_scan_api("SIXTH", "sixth", 9, dummy_scan, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(g_api_table.api_num, 5);
    EXPECT_TRUE(has_line("Has get the max api num[5]", 1));
    EXPECT_EQ(find_scan_api(9), nullptr);
    // The addresses are compared: the lookup by type gives the table's own entry, not a copy.
    EXPECT_EQ(find_scan_api(2), &g_api_table.api[1]);
}

TEST_F(Table, UnopenableScanCacheFailsTheStart)
{
    /* "var" is a file: the cache directory cannot be made under it. */
    std::filesystem::remove_all(root + "/var");
    write_file("var", "not a directory");
    EXPECT_NE(start_pipeline(), 0);
    EXPECT_FALSE(has_line("init global set success!"));
    EXPECT_EQ(g_api_table.api_num, 1); /* the table is built all the same */
}

TEST_F(Table, DamagedScanCacheAtStartIsRebuiltAndTheStartGoesOn)
{
    /* Not a database at all: SQLite says so at the first statement. */
    write_file("var/data/mem_scan_cache.db", std::string(8192, 'x'));
    // Result code 26 is SQLITE_NOTADB. The start must still return 0, with the damaged file kept
    // under the .backup name.
    ASSERT_EQ(start_pipeline(), 0);
    EXPECT_TRUE(has_line("sqlite damaged, errcode: 26", 0));
    EXPECT_TRUE(std::filesystem::exists(root + "/var/data/mem_scan_cache.backup"));
    EXPECT_TRUE(has_line("init global set success!"));
    EXPECT_EQ(cache_stmts_ready(&g_cache_db), 1);
}

// No walk step runs between taking the snapshot and the stop, so only the teardown can have
// released it.
TEST_F(Table, TeardownReleasesTheHeldSnapshot)
{
    ASSERT_EQ(start_pipeline(), 0);
    pids = {1};
    create_proc_snapshot();
    ASSERT_NE(g_proc_snapshot, nullptr);
    stop_pipeline();
    EXPECT_EQ(g_proc_snapshot, nullptr);
}

} // namespace
