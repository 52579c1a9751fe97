/* "rules": which records qualify, and their block digests from the
 * detection filter database. */
#include <string.h>

#include <cjson/cJSON.h>

#include "mem_trojans.h"
#include "mt_report.h"
#include "mt_sqlite.h"
#include "report_fixture.h"

/* A pid no process can have: no start time is read for it. */
static const int32_t k_rules_gone_pid = 2147480000;

// Needs the prepared statements, so it works only in tests built on the Rules fixture. A failed
// ASSERT leaves just this helper; the calling test goes on.
static void store_digest(uint64_t guid, const char *rule_id, const char *md5)
{
    mt_filter_record r;
    memset(&r, 0, sizeof r);
    r.process_guid = guid;
    // The record was zeroed and one byte is held back, so a text that fills its field still ends
    // in a terminator.
    strncpy(r.rule_id, rule_id, sizeof r.rule_id - 1);
    strncpy(r.md5, md5, sizeof r.md5 - 1);
    r.last_sent_time = 1;
    ASSERT_EQ(mt_step_stmt(MT_STMT_INSERT_RECORD, &r), 0);
}

// Pairs of rule id and block digest in the order sent. A missing "rules" key also gives an empty
// list, so this cannot tell an absent array from an empty one.
static std::vector<std::pair<std::string, std::string>> rules_of(cJSON *event)
{
    std::vector<std::pair<std::string, std::string>> out;
    cJSON *rule;
    cJSON_ArrayForEach(rule, cJSON_GetObjectItemCaseSensitive(event, "rules"))
        out.push_back({cJSON_GetObjectItemCaseSensitive(rule, "rule_id")->valuestring,
                       cJSON_GetObjectItemCaseSensitive(rule, "mem_block_md5")->valuestring});
    return out;
}

class Rules : public Report {
public:
    void SetUp() override
    {
        // The base has to run first: it creates the directories and sets the current guid to 0,
        // which is replaced below. The statements are prepared on the connection opened here, so
        // that order is fixed too. The inherited TearDown closes the database.
        Report::SetUp();
        ASSERT_EQ(mt_init_sqlite(&g_mt_cache_db), 0);
        ASSERT_EQ(mt_init_stmt(g_mt_cache_db.db), 0);
        g_cur_proc_guid = 900;
    }
};

TEST_F(Rules, OnlyTheRuleWithAStoredBlockCarriesItsDigest)
{
    add_rule("MT_A", "a", 1, 9, 1);
    add_rule("MT_B", "b", 2, 9, 1);
    store_digest(900, "MT_A", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // The lookup uses the current guid, 900, so this row is not found, although its rule id
    // matches; MT_B is then sent with an empty digest.
    store_digest(901, "MT_B", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"); /* another process */
    cJSON *event = cJSON_CreateObject();
    ASSERT_EQ(add_rules_json(event), 0);
    using rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rules_of(event), (rows{{"MT_A", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"MT_B", ""}}));
    cJSON_Delete(event);
}

/* A rule id is compared whole: "_" and "%" are no wildcards and letter case
 * counts, so an id never finds another rule's digest. */
TEST_F(Rules, RuleIdWithWildcardLettersFindsOnlyItsOwnRow)
{
    // Each row is bait for a looser comparison with LIKE: "_" in MT_A1 would match the X of MTXA1,
    // ignoring case would match mt_a1, and the pattern MT% would match all three.
    store_digest(900, "MTXA1", "11111111111111111111111111111111");
    store_digest(900, "mt_a1", "22222222222222222222222222222222");
    store_digest(900, "MT%", "33333333333333333333333333333333");
    add_rule("MT_A1", "own", 1, 9, 1);      /* no row of its own */
    add_rule("MT%", "percent", 1, 9, 1);     /* its own row only */
    cJSON *event = cJSON_CreateObject();
    ASSERT_EQ(add_rules_json(event), 0);
    using rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rules_of(event),
              (rows{{"MT_A1", ""}, {"MT%", "33333333333333333333333333333333"}}));
    cJSON_Delete(event);

    // Once its own row exists the same rule gets a digest, so the earlier miss was not remembered.
    store_digest(900, "MT_A1", "44444444444444444444444444444444");
    event = cJSON_CreateObject();
    ASSERT_EQ(add_rules_json(event), 0);
    EXPECT_EQ(rules_of(event)[0].second, "44444444444444444444444444444444");
    cJSON_Delete(event);
}

TEST_F(Report, NoQualifyingRuleGivesAnEmptyArrayAndNoDatabaseNoDigest)
{
    // Each of these fails one condition: five hits do not make up for a score of 3, and a score of
    // 9 does not make up for no hits.
    add_rule("MT_LOW", "low", 1, 3, 5);
    add_rule("MT_NOHIT", "nohit", 1, 9, 0);
    cJSON *event = cJSON_CreateObject();
    ASSERT_EQ(add_rules_json(event), 0);
    cJSON *rules = cJSON_GetObjectItemCaseSensitive(event, "rules");
    ASSERT_TRUE(cJSON_IsArray(rules));
    EXPECT_EQ(cJSON_GetArraySize(rules), 0);
    cJSON_Delete(event);

    // The score equals the threshold, so this one qualifies. Type 7 has no text and is sent as "",
    // which does not drop the rule.
    add_rule("MT_OK", "ok", 7, 4, 1); /* a type without a name */
    event = cJSON_CreateObject();
    ASSERT_EQ(add_rules_json(event), 0);
    char *text = cJSON_PrintUnformatted(event);
    EXPECT_STREQ(text, "{\"rules\":[{\"rule_id\":\"MT_OK\",\"rule_name\":\"ok\",\"rule_type\":\"\","
                       "\"rule_version\":\"1.0\",\"score\":4,\"mem_block_md5\":\"\","
                       "\"description\":\"\"}]}");
    free(text);
    cJSON_Delete(event);
    // The database was not opened in this test, yet the lookup is attempted and logged, with guid
    // 0 from SetUp. Its failure shows as an empty digest, and the call still returns 0.
    EXPECT_GE(line_index("sql search request: select md5 from mt_filter_cache where "
                         "process_guid = 0 and rule_id = ?;"),
              0);
}

/* The rules and digests of a scan are sent only in the report of the record
 * that scan was of. A rescan placeholder (code 1), a record whose process
 * could not be opened, or a record of the same pid under another guid (a
 * reused pid) carries an empty array, never the last scan's detection. */
TEST_F(Rules, OnlyTheScannedRecordCarriesTheScansRules)
{
    process_info scanned = fixed_record(k_rules_gone_pid, 1, 900, "a");
    add_rule("MT_A", "a", 1, 9, 1);
    store_digest(900, "MT_A", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    mt_summary_set_owner(&scanned);

    process_info placeholder;
    make_root_process_info(&placeholder, "no such command", "/no/such/exe");
    process_info reused = scanned;
    reused.guid = 901;
    process_info other = fixed_record(k_rules_gone_pid + 1, 1, 902, "b");
    struct {
        const char *what;
        const process_info *record;
        int32_t revalidation;
        size_t rules;
    } cases[] = {
        {"the scanned record", &scanned, 2, 1},
        {"a placeholder", &placeholder, 1, 0},
        {"same pid, another guid", &reused, 4, 0},
        {"another record", &other, 4, 0},
    };
    for (auto &c : cases) {
        process_info rec = *c.record;
        ASSERT_EQ(mt_upload_detection(&rec, c.revalidation), 0) << c.what;
        cJSON *event = cJSON_Parse(message_of(uploads().back()).c_str());
        ASSERT_NE(event, nullptr) << c.what;
        cJSON *rules = cJSON_GetObjectItemCaseSensitive(event, "rules");
        ASSERT_TRUE(cJSON_IsArray(rules)) << c.what;
        EXPECT_EQ((size_t)cJSON_GetArraySize(rules), c.rules) << c.what;
        if (c.rules == 1) {
            EXPECT_EQ(rules_of(event)[0].second, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        }
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "revalidation")->valueint,
                  c.revalidation);
        cJSON_Delete(event);
    }

    /* A scan that starts clears the owner: a record that never reached the
     * engine does not make the previous scan its own. */
    mt_summary_clear_owner();
    ASSERT_EQ(mt_upload_detection(&scanned, 0), 0);
    cJSON *event = cJSON_Parse(message_of(uploads().back()).c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(event, "rules")), 0);
    cJSON_Delete(event);
}
