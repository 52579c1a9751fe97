/* Rules, metadata records, rule storage and strategy values. */
#include "md_internal.h"
#include "md_test_util.h"
#include "jvm/md_jvm_decide.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// Fixture for tests that need no live process. Each test gets its own agent scanner, so rules
// loaded by one test cannot reach the next. The tests write rule or ini files with md_test_write,
// load them, and then compare the return code with the records or strategy values that come out.
class EngineRules : public md_engine_test {
protected:
    void SetUp() override
    {
        md_engine_test::SetUp();
        // A fatal failure here keeps the test body from running, so the bodies can take the handle
        // as valid.
        ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &scanner), MD_OK);
    }
    void TearDown() override { md_scanner_destroy(scanner); }

    // Finds a record by its reported id, which is the metadata id where one was accepted and
    // otherwise the rule's identifier. The result points into info's records and is good only as
    // long as they are. Null means that no record has the id.
    const md_detection_record *record(const md_detection_info &info, const std::string &id)
    {
        for (int i = 0; i < info.count; i++)
            if (id == info.records[i].rule_id)
                return &info.records[i];
        return nullptr;
    }

    // Starts as null because TearDown runs even when SetUp fails before a scanner exists.
    md_scanner_t scanner = nullptr;
};

// One rule to write and the record it must give. Null stands for a long text made in the test: a
// null ident for the long identifier, a null meta for the long metadata. A null id or name is then
// worked out from whichever of the two is long.
struct meta_case {
    const char *ident;
    const char *meta;
    const char *id;
    const char *name;
    int32_t type;
    uint32_t score;
    const char *version;
    const char *description;
};

// Each text is longer than its field can keep: 50 against 39 characters of id, 300 against 255 of
// name, 400 against 287 of description and 80 against 63 of version.
static const std::string L50(50, 'i'), L300(300, 'n'), L400(400, 'd'), L80(80, 'v');

TEST_F(EngineRules, MetadataFillsRecordsWithDefaultsAndCuts)
{
    std::string long_ident = "r_" + std::string(60, 'x');
    const meta_case cases[] = {
        {"plain", "", "plain", "plain", 1, 5, "1", ""},
        {"full", "id=\"KVO-1\" name=\"Full rule\" type=2 score=9 version=\"2.1\" description=\"d\"", "KVO-1",
         "Full rule", 2, 9, "2.1", "d"},
        {"type_text_hack", "type=\"hackTool\"", "type_text_hack", "type_text_hack", 2, 5, "1", ""},
        {"type_text_web", "type=\"webMemTrojan\"", "type_text_web", "type_text_web", 1, 5, "1", ""},
        {"type_unknown", "type=7", "type_unknown", "type_unknown", 1, 5, "1", ""},
        {"type_bool", "type=true", "type_bool", "type_bool", 1, 5, "1", ""},
        {"type_bad_text", "type=\"worm\"", "type_bad_text", "type_bad_text", 1, 5, "1", ""},
        {"score_text", "score=\"high\"", "score_text", "score_text", 1, 5, "1", ""},
        {"score_negative", "score=-3", "score_negative", "score_negative", 1, 5, "1", ""},
        {"score_zero", "score=0", "score_zero", "score_zero", 1, 0, "1", ""},
        {"version_int", "version=3", "version_int", "version_int", 1, 5, "3", ""},
        {"id_int", "id=12", "id_int", "id_int", 1, 5, "1", ""},
        {"name_empty", "name=\"\"", "name_empty", "name_empty", 1, 5, "1", ""},
        {"desc_int", "description=4", "desc_int", "desc_int", 1, 5, "1", ""},
        {"long_id", nullptr, nullptr, nullptr, 1, 5, "1", ""}, /* texts filled below */
        {nullptr, "", nullptr, nullptr, 1, 5, "1", ""},       /* long identifier */
    };
    std::string long_meta = "id=\"" + L50 + "\" name=\"" + L300 + "\" description=\"" + L400 + "\" version=\"" +
                            L80 + "\"";
    std::string text;
    for (const meta_case &c : cases) {
        std::string ident = c.ident != nullptr ? c.ident : long_ident;
        std::string meta = c.meta != nullptr ? c.meta : long_meta;
        text += "rule " + ident + " {\n" + (meta.empty() ? "" : "meta: " + meta + "\n") +
                "strings: $a = \"" + ident + "-marker\"\ncondition: $a }\n";
    }
    ASSERT_EQ(md_load_rules(scanner, md_test_write("meta.yar", text).c_str(), nullptr), MD_OK);
    md_detection_info info;
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    /* The rules, then the JVM inventory's decisions. */
    ASSERT_EQ(info.count, (int32_t)(std::size(cases) + md_jvm_decision_count()));
    for (int i = 0; i < info.count; i++) {
        EXPECT_EQ(info.hits[i], 0);
        EXPECT_EQ(info.records[i].index, (uint32_t)i);
    }

    for (const meta_case &c : cases) {
        std::string ident = c.ident != nullptr ? c.ident : long_ident;
        SCOPED_TRACE(ident);
        std::string id = c.id != nullptr ? c.id : c.meta == nullptr ? L50.substr(0, 39) : long_ident.substr(0, 39);
        const md_detection_record *r = record(info, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->rule_name), c.name != nullptr ? c.name : c.meta == nullptr ? L300.substr(0, 255) : long_ident);
        EXPECT_EQ(r->rule_type, c.type);
        EXPECT_EQ(r->score, c.score);
        EXPECT_EQ(std::string(r->rule_version), c.meta == nullptr ? L80.substr(0, 63) : c.version);
        EXPECT_EQ(std::string(r->description), c.meta == nullptr ? L400.substr(0, 287) : c.description);
        /* Every field is terminated inside its bounds. */
        EXPECT_LT(strnlen(r->rule_id, sizeof r->rule_id), sizeof r->rule_id);
        EXPECT_LT(strnlen(r->rule_name, sizeof r->rule_name), sizeof r->rule_name);
        EXPECT_LT(strnlen(r->description, sizeof r->description), sizeof r->description);
        EXPECT_LT(strnlen(r->rule_version, sizeof r->rule_version), sizeof r->rule_version);
    }
}

TEST_F(EngineRules, MalformedRulesAreRefusedWithTheirLineAndNothingStays)
{
    std::string bad = "rule good_one { strings: $a = \"abc-good\" condition: $a }\n"
                      "rule broken {\n"
                      "  strings: $a = \"x\"\n"
                      "  condition: $b and\n"
                      "}\n";
    std::string path = md_test_write("bad.yar", bad);
    /* A fresh scanner keeps no rules at all. */
    EXPECT_EQ(md_load_rules(scanner, path.c_str(), nullptr), MD_ERR_RULES);
    EXPECT_TRUE(g_md_log.contains("bad.yar line 4: error: undefined string"));
    md_detection_info info;
    EXPECT_EQ(md_get_detection_info(scanner, &info), MD_ERR_NO_RULES);
    EXPECT_EQ(info.count, 0);
    md_scan_target t = {};
    t.pid = 1;
    t.target = md_target_encode(1, 1);
    EXPECT_EQ(md_scan_process(scanner, &t), MD_ERR_NO_RULES);

    /* A scanner with rules keeps its previous, complete set. */
    std::string good = md_test_write("good.yar", "rule only_good { strings: $a = \"good-1\" condition: $a }\n");
    ASSERT_EQ(md_load_rules(scanner, good.c_str(), nullptr), MD_OK);
    EXPECT_EQ(md_load_rules(scanner, path.c_str(), nullptr), MD_ERR_RULES);
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    ASSERT_EQ(info.count, (int32_t)(1 + md_jvm_decision_count()));
    EXPECT_STREQ(info.records[0].rule_id, "only_good");
}

TEST_F(EngineRules, RuleFilesThatAreNotRules)
{
    // The binary contents are built with explicit lengths, since a string made from a plain
    // literal would end at the first zero byte. The ELF literal is split because E is a hex digit
    // and would otherwise be read as part of the \x7f escape.
    struct {
        const char *what;
        std::string content;
        int32_t rc;
    } cases[] = {
        {"compiled magic, garbage after it", std::string("YARA\x01\x02garbage", 14), MD_ERR_RULES},
        {"no rule at all", "// nothing here\n", MD_ERR_RULES},
        {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\x00", 8), MD_ERR_RULES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(md_load_rules(scanner, md_test_write("junk.bin", c.content).c_str(), nullptr), c.rc);
    }
    // A path that cannot be read as a file, whether absent or a directory, is a file error;
    // MD_ERR_RULES is for contents that were read and found unusable.
    EXPECT_EQ(md_load_rules(scanner, "/nonexistent/mmdt.db", nullptr), MD_ERR_FILE);
    EXPECT_EQ(md_load_rules(scanner, md_test_dir().c_str(), nullptr), MD_ERR_FILE);
}

TEST_F(EngineRules, StorageAddsRuleSourcesAndLimitsFileSize)
{
    std::string dir = md_test_dir() + "/extra";
    mkdir(dir.c_str(), 0700);
    md_test_write("extra/a.yar", "rule extra_a { strings: $a = \"extra-a\" condition: $a }\n");
    md_test_write("extra/b.yara", "rule extra_b { strings: $a = \"extra-b\" condition: $a }\n");
    md_test_write("extra/notes.txt", "not a rule");
    std::string main_rules = md_test_write("main.yar", "rule main_r { strings: $a = \"main-r\" condition: $a }\n");
    std::string storage = md_test_write("md_storage.ini", "[storage]\nrule_paths = extra; missing.yar\n");
    ASSERT_EQ(md_load_rules(scanner, main_rules.c_str(), storage.c_str()), MD_OK);
    md_detection_info info;
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    EXPECT_EQ(info.count, (int32_t)(3 + md_jvm_decision_count()));
    EXPECT_NE(record(info, "extra_a"), nullptr);
    EXPECT_NE(record(info, "extra_b"), nullptr);

    /* An extra source with an error refuses the whole load. */
    md_test_write("extra/c.yar", "rule extra_c { condition: nonsense }\n");
    md_scanner_t other = nullptr;
    ASSERT_EQ(md_scanner_create(MD_SCANNER_AGENT, &other), MD_OK);
    EXPECT_EQ(md_load_rules(other, main_rules.c_str(), storage.c_str()), MD_ERR_RULES);
    md_scanner_destroy(other);
    remove((dir + "/c.yar").c_str());

    std::string small = md_test_write("small.ini", "[storage]\nmax_rule_file_mib = 1\n");
    std::string big = md_test_write("big.yar", "// " + std::string(2 << 20, 'x') + "\n" +
                                                   "rule big { strings: $a = \"big-1\" condition: $a }\n");
    EXPECT_EQ(md_load_rules(scanner, big.c_str(), small.c_str()), MD_ERR_FILE);
}

// An ini text and the values it must lead to. The ini keys are in KiB, the expected sizes in
// bytes.
struct strategy_case {
    const char *text;
    uint64_t window, overlap;
    uint32_t threads;
    int file_mappings;
};

TEST_F(EngineRules, StrategyValuesAreCheckedAndBounded)
{
    const uint64_t K = 1024;
    // Unreadable values keep their defaults, readable ones are brought into range. A window of 8
    // KiB is raised to 16. The overlap goes down to a multiple of 4 KiB and to at most half the
    // window or 1020 KiB: with a window of 100, an overlap of 90 is held to 50 and then rounded to
    // 48. Threads stop at 16, and 0 is a value of its own, not a request for the default.
    const strategy_case cases[] = {
        {"", 4096 * K, 64 * K, 4, MD_FILES_MODIFIED},
        {"[scan]\nwindow_kib = abc\nthreads = -1\n", 4096 * K, 64 * K, 4, MD_FILES_MODIFIED},
        {"[scan]\nwindow_kib = 8\n", 16 * K, 8 * K, 4, MD_FILES_MODIFIED},
        {"[scan]\nwindow_kib = 100\noverlap_kib = 90\n", 100 * K, 48 * K, 4, MD_FILES_MODIFIED},
        {"[scan]\nwindow_kib = 4096\noverlap_kib = 1020\n", 4096 * K, 1020 * K, 4, MD_FILES_MODIFIED},
        {"[scan]\nwindow_kib = 9999\noverlap_kib = 2000\nthreads = 99\n", 4096 * K, 1020 * K, 16,
         MD_FILES_MODIFIED},
        {"[scan]\noverlap_kib = 6\n", 4096 * K, 4 * K, 4, MD_FILES_MODIFIED},
        {"[regions]\nfile_mappings = all\n", 4096 * K, 64 * K, 4, MD_FILES_ALL},
        {"[regions]\nfile_mappings = sometimes\n", 4096 * K, 64 * K, 4, MD_FILES_MODIFIED},
        {"garbage line\n[scan]\nthreads = 0\n", 4096 * K, 64 * K, 0, MD_FILES_MODIFIED},
    };
    for (const strategy_case &c : cases) {
        SCOPED_TRACE(c.text);
        md_strategy s;
        // Loading changes only what the file sets properly, so the defaults have to be in place
        // first, and anew for each case.
        md_strategy_defaults(&s);
        ASSERT_EQ(md_strategy_load(&s, md_test_write("s.ini", c.text).c_str()), MD_OK);
        EXPECT_EQ(s.window_bytes, c.window);
        EXPECT_EQ(s.overlap_bytes, c.overlap);
        // The largest pair the bounds allow is 4096 + 1020 = 5116 KiB, just under the 5120 KiB
        // tested here.
        EXPECT_LT(s.window_bytes + s.overlap_bytes, 5u * 1024 * 1024);
        EXPECT_EQ(s.threads, c.threads);
        EXPECT_EQ(s.file_mappings, c.file_mappings);
    }
    md_strategy s;
    md_strategy_defaults(&s);
    EXPECT_EQ(md_strategy_load(&s, "/nonexistent/windows_strategy.ini"), MD_ERR_FILE);
    // A file that cannot be read leaves the strategy as it was, so the caller can go on with the
    // defaults.
    EXPECT_EQ(s.window_bytes, 4096 * K);
}

/* Each refused call returns its code and says why through the logger, named
 * by the call, since a caller may keep only the code. */
TEST_F(EngineRules, HandlesAndArgumentsAreChecked)
{
    // These are static because the lambdas below must turn into plain function pointers, which
    // only lambdas without captures do; static locals can be used without capturing them. The
    // bogus handle points at no scanner, so the engine has to recognise it without reading through
    // it.
    static md_scanner_t bogus = (md_scanner_t)(uintptr_t)0x1234;
    static md_detection_info info;
    static md_scan_target t = {};
    static md_scan_stats k;
    struct refusal {
        const char *call;
        int32_t (*run)();
        int32_t code;
    };
    const refusal cases[] = {
        {"md_load_strategy", [] { return md_load_strategy(nullptr, "x"); }, MD_ERR_INVALID_ARGUMENT},
        {"md_load_rules", [] { return md_load_rules(bogus, "x", nullptr); }, MD_ERR_INVALID_ARGUMENT},
        {"md_set_callback", [] { return md_set_callback(bogus, nullptr, nullptr); }, MD_ERR_INVALID_ARGUMENT},
        {"md_scan_process", [] { return md_scan_process(nullptr, &t); }, MD_ERR_INVALID_ARGUMENT},
        {"md_get_detection_info", [] { return md_get_detection_info(bogus, &info); }, MD_ERR_INVALID_ARGUMENT},
        {"md_get_scan_stats", [] { return md_get_scan_stats(bogus, &k); }, MD_ERR_INVALID_ARGUMENT},
        {"md_scanner_destroy", [] { return md_scanner_destroy(bogus); }, MD_ERR_INVALID_ARGUMENT},
        {"md_scanner_create", [] { return md_scanner_create(1, nullptr); }, MD_ERR_INVALID_ARGUMENT},
        {"md_set_logger", [] { return md_set_logger(9, md_test_logger); }, MD_ERR_INVALID_ARGUMENT},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared for each case, so that the message found afterwards can only come from this
        // call.
        g_md_log.clear();
        EXPECT_EQ(c.run(), c.code);
        EXPECT_TRUE(g_md_log.contains(std::string(c.call) + " refused"));
    }
    // This call returns a pointer and has no code to give, so null is its refusal.
    EXPECT_EQ(md_get_target_process(nullptr, &t), nullptr);
    md_scanner_t s = nullptr;
    // The output pointer is valid here, which leaves the scanner kind as the only thing to refuse.
    EXPECT_EQ(md_scanner_create(7, &s), MD_ERR_INVALID_ARGUMENT);

    /* A scanner without rules has no summary to give, and says so. */
    EXPECT_EQ(md_get_detection_info(scanner, &info), MD_ERR_NO_RULES);
    EXPECT_EQ(info.count, 0);
    EXPECT_TRUE(g_md_log.contains("md_get_detection_info refused"));
}
