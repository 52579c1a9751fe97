/* Scanners that load the same rule files share one loaded set: no second
 * compile, one copy, hits still per scanner, and the set lives exactly as
 * long as some scanner holds it. Also the log levels of the lifecycle and
 * per-scan lines. */
#include "md_internal.h"
#include "md_test_util.h"
#include "jvm/md_jvm_decide.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

struct rule_counts {
    uint64_t built;
    uint32_t live;
};

static rule_counts counts()
{
    rule_counts c;
    md_rules_counts(&c.built, &c.live);
    return c;
}

class EngineShare : public md_engine_test {
protected:
    void SetUp() override
    {
        md_engine_test::SetUp();
        base = counts();
        for (md_scanner_t &s : scanners) {
            ASSERT_EQ(md_scanner_create(MD_SCANNER_OPERATOR, &s), MD_OK);
            ASSERT_EQ(md_set_strategy_value(s, "scan", "window_kib", "64"), MD_OK);
            ASSERT_EQ(md_set_strategy_value(s, "scan", "overlap_kib", "8"), MD_OK);
            ASSERT_EQ(md_set_strategy_value(s, "scan", "threads", "2"), MD_OK);
            ASSERT_EQ(md_set_strategy_value(s, "limits", "max_cpu_percent", "0"), MD_OK);
        }
    }
    void TearDown() override
    {
        for (md_scanner_t s : scanners)
            if (s != nullptr)
                md_scanner_destroy(s);
        /* Every set the test made is gone with its scanners. */
        EXPECT_EQ(counts().live, base.live);
    }

    const md_detection_record *records_of(md_scanner_t s)
    {
        md_detection_info info;
        return md_get_detection_info(s, &info) == MD_OK ? info.records : nullptr;
    }
    int32_t hits_of(md_scanner_t s, const std::string &rule_id)
    {
        md_detection_info info;
        if (md_get_detection_info(s, &info) != MD_OK)
            return -1;
        for (int i = 0; i < info.count; i++)
            if (rule_id == info.records[i].rule_id)
                return info.hits[i];
        return -1;
    }
    static int32_t scan(md_scanner_t s, pid_t pid)
    {
        md_scan_target t = {};
        t.pid = (uint32_t)pid;
        t.target = md_get_target_process(s, &t);
        return t.target == nullptr ? -1000 : md_scan_process(s, &t);
    }

    rule_counts base = {};
    md_scanner_t scanners[2] = {nullptr, nullptr};
};

TEST_F(EngineShare, SameFilesShareOneSetAndScanOnTwoThreadsAtOnce)
{
    std::string m1 = md_test_marker("SHARE1"), m2 = md_test_marker("SHARE2");
    std::string path = md_test_write("share.yar", md_test_rule("share_one", {m1}) + md_test_rule("share_two", {m2}));
    ASSERT_EQ(md_load_rules(scanners[0], path.c_str(), nullptr), MD_OK);
    ASSERT_EQ(md_load_rules(scanners[1], path.c_str(), nullptr), MD_OK);
    EXPECT_EQ(counts().built, base.built + 1);
    EXPECT_EQ(counts().live, base.live + 1);
    ASSERT_NE(records_of(scanners[0]), nullptr);
    EXPECT_EQ(records_of(scanners[0]), records_of(scanners[1])); /* one copy of the records */
    EXPECT_TRUE(g_md_log.contains("the set already loaded by another scanner"));

    /* Each scanner scans its own victim, holding the other rule's marker,
     * over several windows, on its own thread, both at once. */
    md_victim victims[2];
    const std::string *markers[2] = {&m1, &m2};
    const uint64_t W = 64 * 1024;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(md_victim_start(&victims[i]));
        uint64_t region = md_victim_addr(&victims[i], "region 256 random");
        ASSERT_NE(region, 0u);
        md_victim_plant(&victims[i], region + 3 * W - 10, *markers[i]); /* across a window edge */
        md_victim_plant(&victims[i], region + 11 * W + 100, *markers[i]);
    }
    md_recorder recs[2];
    int32_t results[2][4];
    std::thread threads[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(md_set_callback(scanners[i], md_test_record, &recs[i]), MD_OK);
        threads[i] = std::thread([&, i] {
            recs[i].thread = std::this_thread::get_id();
            for (int32_t &r : results[i])
                r = scan(scanners[i], victims[i].pid);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        for (int32_t r : results[i])
            EXPECT_EQ(r, MD_OK);
        EXPECT_FALSE(recs[i].wrong_thread);
        /* Two windows per scan, four scans; hits of the last scan only. */
        EXPECT_EQ(recs[i].blocks_for(i == 0 ? "share_one" : "share_two"), 8);
        EXPECT_EQ(recs[i].blocks_for(i == 0 ? "share_two" : "share_one"), 0);
        EXPECT_EQ(hits_of(scanners[i], i == 0 ? "share_one" : "share_two"), 2);
        EXPECT_EQ(hits_of(scanners[i], i == 0 ? "share_two" : "share_one"), 0);
        md_victim_kill(&victims[i]);
    }
    EXPECT_EQ(counts().built, base.built + 1);

    /* The set outlives the first scanner and goes with the second. */
    md_scanner_destroy(scanners[0]);
    scanners[0] = nullptr;
    EXPECT_EQ(counts().live, base.live + 1);
    EXPECT_EQ(hits_of(scanners[1], "share_two"), 2);
    md_scanner_destroy(scanners[1]);
    scanners[1] = nullptr;
    EXPECT_EQ(counts().live, base.live);
}

/* A file rewritten in place with the same size, as fast as the test can, is
 * still a new version; a broken version is refused even though the old one is
 * still loaded by another scanner; an old set lives while a summary refers to
 * it. */
TEST_F(EngineShare, ChangedFileGivesANewSetAndTheOldOneLivesWhileHeld)
{
    std::string path = md_test_write("change.yar", md_test_rule("change_a", {md_test_marker("CHGA")}));
    ASSERT_EQ(md_load_rules(scanners[0], path.c_str(), nullptr), MD_OK);
    const md_detection_record *old_records = records_of(scanners[0]); /* the summary now holds the set */
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    md_test_write("change.yar", md_test_rule("change_b", {md_test_marker("CHGB")}));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(before.st_size, after.st_size);
    ASSERT_EQ(before.st_ino, after.st_ino);

    ASSERT_EQ(md_load_rules(scanners[1], path.c_str(), nullptr), MD_OK);
    EXPECT_EQ(counts().built, base.built + 2);
    EXPECT_EQ(counts().live, base.live + 2);
    ASSERT_NE(records_of(scanners[1]), nullptr);
    EXPECT_STREQ(records_of(scanners[1])[0].rule_id, "change_b");
    EXPECT_STREQ(old_records[0].rule_id, "change_a");

    /* The first scanner loads again: it gets the new set, no compile; its
     * last summary still refers to the old one until its next scan. */
    ASSERT_EQ(md_load_rules(scanners[0], path.c_str(), nullptr), MD_OK);
    EXPECT_EQ(counts().built, base.built + 2);
    EXPECT_EQ(counts().live, base.live + 2);
    EXPECT_STREQ(old_records[0].rule_id, "change_a");
    md_victim v;
    ASSERT_TRUE(md_victim_start(&v));
    EXPECT_EQ(scan(scanners[0], v.pid), MD_OK);
    md_victim_kill(&v);
    EXPECT_EQ(counts().live, base.live + 1);
    EXPECT_EQ(records_of(scanners[0]), records_of(scanners[1]));

    /* A broken version is refused, shares nothing, and leaves both scanners
     * their set. */
    md_test_write("change.yar", "rule change_c { condition: nonsense }\n");
    md_scanner_t third = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &third), MD_OK);
    EXPECT_EQ(md_load_rules(third, path.c_str(), nullptr), MD_ERR_RULES);
    EXPECT_EQ(md_load_rules(scanners[0], path.c_str(), nullptr), MD_ERR_RULES);
    md_detection_info info;
    EXPECT_EQ(md_get_detection_info(third, &info), MD_ERR_NO_RULES);
    md_scanner_destroy(third);
    EXPECT_STREQ(records_of(scanners[0])[0].rule_id, "change_b");
    EXPECT_EQ(counts().built, base.built + 2);
    EXPECT_EQ(counts().live, base.live + 1);
}

/* The extra sources of md_storage.ini are inputs too: a changed or added one
 * gives a new set; the size limit of each load applies to a shared set too. */
TEST_F(EngineShare, ExtraSourcesAndStorageLimitsAreChecked)
{
    std::string dir = md_test_dir() + "/share_extra";
    mkdir(dir.c_str(), 0700);
    md_test_write("share_extra/a.yar", md_test_rule("extra_share_a", {md_test_marker("XA")}));
    std::string main_rules = md_test_write("share_main.yar", md_test_rule("main_share", {md_test_marker("XM")}));
    std::string storage = md_test_write("share_storage.ini", "[storage]\nrule_paths = share_extra\n");
    std::string tight = md_test_write("share_tight.ini", "[storage]\nrule_paths = share_extra\nmax_rule_file_mib = 1\n");
    md_test_write("share_big.yar", "// " + std::string(2 << 20, 'x') + "\n");

    ASSERT_EQ(md_load_rules(scanners[0], main_rules.c_str(), storage.c_str()), MD_OK);
    ASSERT_EQ(md_load_rules(scanners[1], main_rules.c_str(), storage.c_str()), MD_OK);
    EXPECT_EQ(counts().built, base.built + 1);
    EXPECT_EQ(scanners[0]->rules, scanners[1]->rules);
    EXPECT_EQ(scanners[0]->rules->records.size(), 2u + md_jvm_decision_count());
    /* Without the storage file the inputs differ. */
    md_scanner_t third = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &third), MD_OK);
    ASSERT_EQ(md_load_rules(third, main_rules.c_str(), nullptr), MD_OK);
    EXPECT_EQ(counts().built, base.built + 2);
    EXPECT_EQ(third->rules->records.size(), 1u + md_jvm_decision_count());
    md_scanner_destroy(third);

    struct step {
        const char *what;
        void (*change)(const std::string &dir);
        int32_t count;
    } steps[] = {
        {"extra source rewritten",
         [](const std::string &) {
             md_test_write("share_extra/a.yar", md_test_rule("extra_share_x", {md_test_marker("XA")}));
         },
         2},
        {"source added to the directory",
         [](const std::string &) {
             md_test_write("share_extra/b.yar", md_test_rule("extra_share_b", {md_test_marker("XB")}));
         },
         3},
        {"source removed", [](const std::string &d) { remove((d + "/b.yar").c_str()); }, 2},
    };
    /* The scanner's current set is read directly: a summary taken before a
     * scan would hold each set until the next scan. */
    uint64_t built = counts().built;
    for (const step &c : steps) {
        SCOPED_TRACE(c.what);
        c.change(dir);
        ASSERT_EQ(md_load_rules(scanners[1], main_rules.c_str(), storage.c_str()), MD_OK);
        EXPECT_EQ(counts().built, ++built);
        EXPECT_EQ(scanners[1]->rules->records.size(), (size_t)c.count + md_jvm_decision_count());
        EXPECT_NE(scanners[1]->rules, scanners[0]->rules);
    }
    EXPECT_EQ(counts().live, base.live + 2);

    /* The big file in the directory is refused under the tight limit, while
     * the same inputs without it are loaded and shared under the loose one. */
    md_rule_set *held = scanners[1]->rules;
    rename((dir + "/../share_big.yar").c_str(), (dir + "/big.yar").c_str());
    EXPECT_EQ(md_load_rules(scanners[0], main_rules.c_str(), tight.c_str()), MD_ERR_FILE);
    remove((dir + "/big.yar").c_str());
    ASSERT_EQ(md_load_rules(scanners[0], main_rules.c_str(), tight.c_str()), MD_OK);
    EXPECT_EQ(scanners[0]->rules, held); /* the last step's set, shared */
    EXPECT_EQ(counts().built, built);
}

/* The agent delivers levels up to 2, which it keeps for lifecycle events:
 * loading rules and a strategy is level 2, the summary line of each scan 3. */
TEST_F(EngineShare, LifecycleLinesAreLevelTwoScanSummariesLevelThree)
{
    g_md_log.clear();
    std::string rules = md_test_write("levels.yar", md_test_rule("levels_rule", {md_test_marker("LVL")}));
    std::string strategy = md_test_write("levels.ini", "[scan]\nthreads = 1\n");
    ASSERT_EQ(md_load_rules(scanners[0], rules.c_str(), nullptr), MD_OK);
    ASSERT_EQ(md_load_strategy(scanners[0], strategy.c_str()), MD_OK);
    md_victim v;
    ASSERT_TRUE(md_victim_start(&v));
    pid_t pid = v.pid;
    ASSERT_EQ(scan(scanners[0], pid), MD_OK);
    md_victim_kill(&v);

    const struct {
        std::string needle;
        int level;
    } cases[] = {
        {"rules " + rules + " loaded", MD_LOG_INFO},
        {"strategy " + strategy + ": window", MD_LOG_INFO},
        {"pid " + std::to_string(pid) + " scanned:", MD_LOG_TRACE},
    };
    std::vector<test_log_line> lines = g_md_log.lines();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.needle);
        int found = -1;
        for (const test_log_line &l : lines)
            if (l.text.find(c.needle) != std::string::npos)
                found = l.level;
        EXPECT_EQ(found, c.level);
    }
}
