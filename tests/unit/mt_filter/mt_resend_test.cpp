/* Resend filter and block digest lookup over a real filter database: the
 * window test, the prefix comparison of stored rule ids, the rescan flag,
 * the send-time updates, GUIDs of 2^63 and above, and failing queries. The
 * detection summary is built by hand; time is the virtual clock's. */
#include <string.h>

#include <string>
#include <vector>

#include "mem_scan_impl.h"
#include "mem_trojans.h"
#include "mt_filter.h"
#include "mt_fixture.h"
#include "platform/win32.h"

namespace {

const uint32_t k_now32 = (uint32_t)k_now;
const char k_md5a[] = "0123456789abcdef0123456789abcdef";
const char k_md5b[] = "fedcba9876543210fedcba9876543210";

std::string filtered_line(uint64_t guid)
{
    return "event guid[" + std::to_string(guid) + "] is filtered.";
}

/* ---- The window, one rule ------------------------------------------------------ */

struct window_case {
    const char *name;
    uint32_t last_sent;
    uint32_t interval;
    int32_t rescan;
    bool filtered;
};

const window_case k_windows[] = {
    {"sent_10_s_ago", k_now32 - 10, 172800, 0, true},
    {"one_second_before_the_end", k_now32 - 172799, 172800, 0, true},
    {"exactly_the_interval_ago", k_now32 - 172800, 172800, 0, false},
    {"in_the_future", k_now32 + 100, 172800, 0, false},
    {"in_this_second", k_now32, 172800, 0, false},
    {"interval_0", k_now32 - 10, 0, 0, false},
    {"rescan", k_now32 - 10, 172800, 1, false},
    {"never_sent", 0, 172800, 0, false},
    /* Only a window longer than the time since 1970 counts 0 as sent. */
    {"never_sent_in_a_window_beyond_1970", 0, 4294967295u, 0, true},
};

class MtResendWindow : public MtFilter, public ::testing::WithParamInterface<window_case> {};

TEST_P(MtResendWindow, DecidesAndRenewsTheSendTime)
{
    const window_case &c = GetParam();
    filter_interval_time = c.interval;
    g_rescan_flag = c.rescan;
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", c.last_sent), 0);
    set_detection({{"R1", 5, 1}});

    EXPECT_EQ(mt_filter_is_filtered(k_guid), c.filtered ? 1 : 0);
    EXPECT_EQ(count(3, filtered_line(k_guid)), c.filtered ? 1 : 0);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, c.filtered ? c.last_sent : k_now32);
    EXPECT_EQ(count(3, "== update into db, process_guid: 4242, rule_id: R1, last_sent_time: " +
                           std::to_string(k_now)),
              c.filtered ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtResendWindow, ::testing::ValuesIn(k_windows),
                         [](const ::testing::TestParamInfo<window_case> &i) {
                             return std::string(i.param.name);
                         });

/* ---- Several rules ----------------------------------------------------------------- */

/* Hits of 0 or less and scores below the threshold are no match: nothing to
 * report, and the database is neither read nor written. */
TEST_F(MtFilter, NoMatchingRecordsTouchesNothing)
{
    g_rescan_flag = 1;
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    ASSERT_EQ(put_row(k_guid, "R2", 0), 0);
    set_detection({{"R1", 5, 0}, {"R2", 3, 7}, {"R3", 9, -1}});
    log.clear();

    EXPECT_EQ(mt_filter_is_filtered(k_guid), 1);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, 0u);
    EXPECT_EQ(row(k_guid, "R2").last_sent_time, 0u);
    EXPECT_EQ(log.size(), 0u) << log.dump();
}

TEST_F(MtFilter, OneRuleInsideTheWindowAndOneOutsideAreBothReported)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", k_now32 - 10), 0);
    ASSERT_EQ(put_row(k_guid, "R2", k_now32 - 200000), 0);
    ASSERT_EQ(put_row(k_guid, "R3", k_now32 - 200000), 0); /* not matched in this scan */
    set_detection({{"R1", 5, 1}, {"R2", 4, 2}, {"R3", 5, 0}});

    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, k_now32);
    EXPECT_EQ(row(k_guid, "R2").last_sent_time, k_now32);
    EXPECT_EQ(row(k_guid, "R3").last_sent_time, k_now32 - 200000);
    EXPECT_EQ(count_prefix(2, "== match rule: "), 2);
    EXPECT_EQ(count(2, "== match rule: proc_guid[4242], rule_id[R2], rule_name[name of R2], "
                       "rule_version[1.0], score[4]"),
              1);

    /* Now both are inside their window: suppressed, times unchanged. */
    kvo_clock_advance(60000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 1);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, k_now32);
}

/* A rule counts once however many rows pass for it: a recent row of R1
 * must not stand in for R10, which was never sent. */
TEST_F(MtFilter, RecentRowOfOneRuleDoesNotSuppressANewRule)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", k_now32 - 10), 0);
    ASSERT_EQ(put_row(k_guid, "R10", 0), 0);
    set_detection({{"R1", 5, 1}, {"R10", 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(row(k_guid, "R10").last_sent_time, k_now32);
}

/* Rows of another process never count for this one. */
TEST_F(MtFilter, RowsOfAnotherProcessDoNotCount)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid + 1, "R1", k_now32 - 10), 0);
    set_detection({{"R1", 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(row(k_guid + 1, "R1").last_sent_time, k_now32 - 10);
}

/* A matching rule without a row (no block of it was dumped) is never sent:
 * every scan reports it, and no row is made for it. */
TEST_F(MtFilter, RuleWithoutARowIsReportedEveryTime)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", k_now32 - 10), 0);
    set_detection({{"R1", 5, 1}, {"R2", 5, 1}});
    for (int scan = 0; scan < 2; scan++) {
        EXPECT_EQ(mt_filter_is_filtered(k_guid), 0) << scan;
        kvo_clock_advance(1000);
    }
    EXPECT_FALSE(row(k_guid, "R2").found);
    EXPECT_EQ(count_prefix(3, "== update into db, process_guid: 4242, rule_id: R2, "), 2);
    EXPECT_EQ(count(1, "update send time failed."), 0);
}

/* The life of one row: made by the dump with 0, reported and stamped by the
 * first scan, suppressed inside the window, reported again after it. */
TEST_F(MtFilter, WindowRestartsAtEachReport)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    set_detection({{"R1", 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    kvo_clock_advance(172799000ull);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 1);
    kvo_clock_advance(1000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, k_now32 + 172800);
    kvo_clock_advance(1000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 1);
}

/* ---- Stored rule ids ----------------------------------------------------------------- */

struct prefix_case {
    const char *name;
    std::string stored;
    std::string detected;
    bool filtered;
};

const prefix_case k_prefixes[] = {
    /* The stored id must be the detected one, whole: a row of R1 is no send
     * of R10. */
    {"stored_R1_detected_R10", "R1", "R10", false},
    {"stored_empty_detected_R1", "", "R1", false},
    {"stored_R10_detected_R1", "R10", "R1", false},
    {"same", "MT-JAVA-0001", "MT-JAVA-0001", true},
    {"case_differs", "r1", "R1", false},
    {"forty_characters_without_nul", std::string(40, 'Z'), std::string(40, 'Z'), true},
    {"forty_characters_last_differs", std::string(39, 'Z') + "Y", std::string(40, 'Z'), false},
};

class MtResendPrefix : public MtFilter, public ::testing::WithParamInterface<prefix_case> {};

TEST_P(MtResendPrefix, StoredIdMustBeTheDetectedOne)
{
    const prefix_case &c = GetParam();
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, c.stored, k_now32 - 10), 0);
    set_detection({{c.detected, 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), c.filtered ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtResendPrefix, ::testing::ValuesIn(k_prefixes),
                         [](const ::testing::TestParamInfo<prefix_case> &i) {
                             return std::string(i.param.name);
                         });

/* A rule id that fills its 40 bytes is logged and written as exactly those
 * 40 characters, not run on into the rule name beside it. */
TEST_F(MtFilter, FortyCharacterRuleIdIsUpdatedAndLoggedWhole)
{
    const std::string id40(40, 'Z');
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, id40, k_now32 - 10), 0);
    set_detection({{id40, 5, 1}});
    g_rescan_flag = 1;
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(row(k_guid, id40).last_sent_time, k_now32);
    EXPECT_EQ(count(2, "== match rule: proc_guid[4242], rule_id[" + id40 + "], rule_name[name of " +
                           id40 + "], rule_version[1.0], score[5]"),
              1);
    EXPECT_EQ(count(3, "== update into db, process_guid: 4242, rule_id: " + id40 +
                           ", last_sent_time: " + std::to_string(k_now)),
              1);
}

/* ---- The row callback ------------------------------------------------------------------- */

/* Rows of another column count, and null values, add nothing. */
TEST_F(MtFilter, RowOfAnotherColumnCountIsSkipped)
{
    set_detection({{"R1", 5, 1}});
    mt_filter_ctx ctx{&g_detection_info, k_now, k_guid};
    std::string sent = std::to_string(k_now - 10);
    char id[] = "R1";
    char extra[] = "x";
    char *two[] = {id, sent.data()};
    char *three[] = {id, sent.data(), extra};
    char *null_id[] = {nullptr, sent.data()};
    char *names[] = {id, id, id};

    /* A run of the filter (here on the closed database) starts its counts
     * afresh, whatever an earlier case left in them. */
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    uint32_t base = mt_filter_match_count();
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(mt_filter_select_cb(&ctx, 3, three, names), 0);
    EXPECT_EQ(mt_filter_select_cb(&ctx, 1, two, names), 0);
    EXPECT_EQ(mt_filter_select_cb(&ctx, 2, null_id, names), 0);
    EXPECT_EQ(mt_filter_match_count(), base);
    EXPECT_EQ(mt_filter_select_cb(&ctx, 2, two, names), 0);
    EXPECT_EQ(mt_filter_match_count(), base + 1);
}

/* ---- GUIDs of 2^63 and above -------------------------------------------------------------- */

class MtResendGuid : public MtFilter, public ::testing::WithParamInterface<uint64_t> {};

/* Stored negative, found by the query, the update and the digest lookup. */
TEST_P(MtResendGuid, SuppressionAndDigestWork)
{
    const uint64_t guid = GetParam();
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(guid, "R1", 0, k_md5a), 0);
    ASSERT_EQ(put_row(guid - 1, "R1", 0, k_md5b), 0);
    set_detection({{"R1", 5, 1}}, guid);

    EXPECT_EQ(mt_filter_is_filtered(guid), 0);
    EXPECT_EQ(row(guid, "R1").last_sent_time, k_now32);
    EXPECT_EQ(row(guid - 1, "R1").last_sent_time, 0u);
    kvo_clock_advance(10000);
    EXPECT_EQ(mt_filter_is_filtered(guid), 1);
    EXPECT_EQ(count(3, filtered_line(guid)), 1);
    EXPECT_EQ(count(3, "sql search request: select rule_id, last_sent_time from mt_filter_cache "
                       "where process_guid = " +
                           std::to_string((int64_t)guid) + ";"),
              2);

    char md5[33] = "";
    EXPECT_EQ(select_mem_block_md5("R1", md5), 0);
    EXPECT_STREQ(md5, k_md5a);
}

INSTANTIATE_TEST_SUITE_P(Guids, MtResendGuid,
                         ::testing::Values(k_guid_2_63, k_guid_2_63 + 1, k_guid_max));

/* ---- Failures -------------------------------------------------------------------------------- */

/* A closed database suppresses nothing; every matching rule logs its
 * failed update. */
TEST_F(MtFilter, ClosedDatabaseReportsEveryDetection)
{
    set_detection({{"R1", 5, 1}, {"R2", 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(count(1, "update send time failed."), 2);
    EXPECT_EQ(count(3, "sql search request: select rule_id, last_sent_time from mt_filter_cache "
                       "where process_guid = 4242;"),
              1);
}

TEST_F(MtFilter, FailingQueryLetsTheReportPass)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", k_now32 - 10), 0);
    ASSERT_EQ(sqlite3_exec(g_mt_cache_db.db, "drop table mt_filter_cache;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    set_detection({{"R1", 5, 1}});
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0);
    EXPECT_EQ(count(0, "sqlite select failed. sql: select rule_id, last_sent_time from "
                       "mt_filter_cache where process_guid = 4242;, error: no such table: "
                       "mt_filter_cache."),
              1);
    EXPECT_EQ(count(1, "select filecache failed."), 1);
    EXPECT_EQ(count(1, "update send time failed."), 1);
}

/* ---- Digest lookup ------------------------------------------------------------------------------ */

TEST_F(MtFilter, DigestOfTheProcessAndRule)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0, k_md5a), 0);
    ASSERT_EQ(put_row(k_guid, "R2", 0, ""), 0);
    ASSERT_EQ(put_row(k_guid + 1, "R3", 0, k_md5b), 0);
    g_cur_proc_guid = k_guid;
    struct {
        const char *rule_id;
        const char *want; /* the buffer starts as "untouched" */
    } cases[] = {
        {"R1", k_md5a},
        {"r1", "untouched"},    /* ids compare whole and exactly */
        {"_1", "untouched"},    /* "_" is a character, not a wildcard */
        {"R1%", "untouched"},
        {"R2", ""},             /* a row with an empty digest */
        {"R3", "untouched"},    /* another process's row */
        {"R", "untouched"},     /* no prefix match under LIKE */
        {"R1' or '1'='1", "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule_id);
        char md5[33] = "untouched";
        EXPECT_EQ(select_mem_block_md5(c.rule_id, md5), 0);
        EXPECT_STREQ(md5, c.want);
    }
    EXPECT_EQ(open_rows(), 3);
    EXPECT_EQ(count(3, "sql search request: select md5 from mt_filter_cache where process_guid = "
                       "4242 and rule_id = ?;"),
              8);
}

/* The caller passes the engine's 40-byte field, which need not end in NUL. */
TEST_F(MtFilter, DigestOfAFortyCharacterRuleId)
{
    const std::string id40(40, 'Q');
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, id40, 0, k_md5b), 0);
    set_detection({{id40, 5, 1}});
    char md5[33] = "";
    EXPECT_EQ(select_mem_block_md5(g_detection_info.records[0].rule_id, md5), 0);
    EXPECT_STREQ(md5, k_md5b);
}

TEST_F(MtFilter, DigestLookupOnAClosedOrBrokenDatabase)
{
    g_cur_proc_guid = k_guid;
    char md5[33] = "";
    EXPECT_EQ(select_mem_block_md5("R1", md5), 0);
    EXPECT_STREQ(md5, "");

    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(sqlite3_exec(g_mt_cache_db.db, "drop table mt_filter_cache;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(select_mem_block_md5("R1", md5), -1);
    EXPECT_STREQ(md5, "");
    EXPECT_EQ(count(0, "sqlite select failed. sql: select md5 from mt_filter_cache where "
                       "process_guid = 4242 and rule_id = ?;, error: no such table: "
                       "mt_filter_cache."),
              1);
    EXPECT_EQ(count(1, "select mem block md5 failed."), 1);
}



/* ---- A report the upload plugin did not take -------------------------------------- */

/* The decision stamps the rows before the report is made; a report that was
 * not taken puts the former times back, so that no row says sent for it and
 * the next scan reports again. A taken report keeps them, and so does an
 * outcome for another GUID (no decision of its own). */
struct outcome_case {
    const char *name;
    uint32_t before;   /* the row's send time before the decision */
    bool taken;
    uint64_t reported; /* the GUID whose outcome is given */
    uint32_t after;
};

const outcome_case k_outcomes[] = {
    {"not_taken_never_sent", 0, false, k_guid, 0},
    {"not_taken_sent_long_ago", k_now32 - 172800 - 5, false, k_guid, k_now32 - 172800 - 5},
    {"taken", 0, true, k_guid, k_now32},
    {"not_taken_of_another_guid", 0, false, k_guid + 1, k_now32},
};

class MtResendOutcome : public MtFilter, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(MtResendOutcome, OnlyATakenReportLeavesItsSendTime)
{
    const outcome_case &c = GetParam();
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", c.before), 0);
    ASSERT_EQ(put_row(k_guid, "R2", c.before), 0);
    set_detection({{"R1", 5, 1}, {"R2", 5, 1}});
    ASSERT_EQ(mt_filter_is_filtered(k_guid), 0);
    if (c.taken)
        mt_filter_report_done(c.reported);
    else
        EXPECT_EQ(mt_filter_report_failed(c.reported), 0);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, c.after);
    EXPECT_EQ(row(k_guid, "R2").last_sent_time, c.after);
    kvo_clock_advance(1000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), c.after == k_now32 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtResendOutcome, ::testing::ValuesIn(k_outcomes),
                         [](const ::testing::TestParamInfo<outcome_case> &i) {
                             return std::string(i.param.name);
                         });

/* The former time cannot be put back (the database refuses the update):
 * the pair is held as not sent, so its row does not suppress the next
 * report, until a report of it is taken. */
static int deny_update(void *, int action, const char *, const char *, const char *, const char *)
{
    return action == SQLITE_UPDATE ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(MtFilter, ASendTimeThatCannotBePutBackIsHeldAsNotSent)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    set_detection({{"R1", 5, 1}});
    ASSERT_EQ(mt_filter_is_filtered(k_guid), 0);
    sqlite3_set_authorizer(g_mt_cache_db.db, deny_update, nullptr);
    EXPECT_EQ(mt_filter_report_failed(k_guid), 1);
    sqlite3_set_authorizer(g_mt_cache_db.db, nullptr, nullptr);
    EXPECT_EQ(row(k_guid, "R1").last_sent_time, k_now32) << "the row still says sent";

    kvo_clock_advance(1000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 0) << "yet it is reported again";
    mt_filter_report_done(k_guid);
    kvo_clock_advance(1000);
    EXPECT_EQ(mt_filter_is_filtered(k_guid), 1) << "taken: the window holds again";
}

} // namespace
