/* Scan settings from "mem_scan.ini": automatic-base parsing into 32 bits,
 * defaults for missing keys, the forced ranges, and the summary line. */
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "frame_test_util.h"
#include "host/obxbase.h"

// Gives each test its own root, where load_config finds its file, and a log capture that starts
// with the test. TearDown detaches the capture while both members still exist.
class frame_config : public ::testing::Test {
protected:
    void SetUp() override
    {
        obx_set_root(root.path().c_str());
        log.install();
    }
    void TearDown() override { log.remove(); }

    // Seeds the four numeric settings with a marker, so a field that load_config leaves untouched
    // shows that marker. The pid list is not seeded.
    void set_all(uint32_t v)
    {
        g_settings.sqlite_num = g_settings.scan_max_time = v;
        g_settings.process_live_time = g_settings.rescan_max_time = v;
    }

    temp_root root;
    frame_log log;
};

// A complete settings file and the four values expected once it has been parsed and forced into
// range.
struct config_case {
    const char *file;
    uint32_t sqlite_num, scan_max_time, process_live_time, rescan_max_time;
};

// Joins adjacent string literals, so the arguments must be literals too. The text ends in a
// newline, which lets a test append a further key to the section.
#define ALL4(a, b, c, d)                                                                           \
    "[config]\nsqlite_num = " a "\nscan_max_time = " b "\nprocess_live_time = " c                  \
    "\nrescan_max_time = " d "\n"

// Parsing comes first, then the range check. 4294967297 is 2^32 + 1, so it wraps to 1 in 32 bits
// and passes, while 2147483648 for process_live_time is out of range and becomes 60000. Zero is
// replaced in the first three settings, but rescan_max_time has no forced range: 0 and 4294967295
// both stand.
static const config_case k_config_cases[] = {
    {ALL4("100", "45", "5", "0"), 100, 30, 5, 0},          /* 45 > 30; rescan 0 kept */
    {ALL4("100", "0x10", "5", "1"), 100, 16, 5, 1},        /* hex */
    {ALL4("100", "010", "5", "1"), 100, 8, 5, 1},          /* octal */
    {ALL4("100001", "30", "-7", "2"), 100000, 30, 60000, 2},
    {ALL4("-1", "1", "1", "3"), 100000, 1, 1, 3},
    {ALL4("0", "0", "0", "0"), 100000, 30, 60000, 0},
    {ALL4("abc", "12xyz", "  +9", "0X1F"), 100000, 12, 9, 31}, /* no digits: 0 */
    {ALL4("4294967297", "30", "2147483648", "4294967295"), 1, 30, 60000, 4294967295u},
    {ALL4("100000", "30", "60000", "1200"), 100000, 30, 60000, 1200},
};

TEST_F(frame_config, values_are_parsed_and_forced)
{
    for (const config_case &c : k_config_cases) {
        root.write("config/mem_scan.ini", c.file);
        // No row expects 77, so a value left over from before the load fails the comparison.
        set_all(77);
        load_config();
        EXPECT_EQ(g_settings.sqlite_num, c.sqlite_num) << c.file;
        EXPECT_EQ(g_settings.scan_max_time, c.scan_max_time) << c.file;
        EXPECT_EQ(g_settings.process_live_time, c.process_live_time) << c.file;
        EXPECT_EQ(g_settings.rescan_max_time, c.rescan_max_time) << c.file;
    }
    EXPECT_EQ(log.count("get [%s] from [%s] error"), 0);
    // Runs once over the lines of all the cases. Forcing a value, or reading text without digits,
    // must not log at error level.
    for (const test_log_line &l : log.lines())
        EXPECT_NE(l.level, OBX_LOG_ERROR) << l.text;
}

/* One key with a value not used as written: the warning names the file, the
 * key, the text given and the value in force; a plain value warns nothing. */
struct warn_case {
    const char *key;
    const char *text;
    uint32_t used;
    const char *why; /* null: no warning */
};

static const warn_case k_warn_cases[] = {
    {"scan_max_time", "20", 20, nullptr},
    {"scan_max_time", "0x10", 16, nullptr},
    {"scan_max_time", "45", 30, "is out of range"},
    {"scan_max_time", "0", 30, "is out of range"},
    {"scan_max_time", "12xyz", 12, "has text after the number"},
    {"sqlite_num", "abc", 100000, "is not a number"},
    {"sqlite_num", "-1", 100000, "is negative"},
    {"sqlite_num", "4294967297", 1, "does not fit in 32 bits"},
    {"sqlite_num", "100001", 100000, "is out of range"},
    {"process_live_time", "-7", 60000, "is negative"},
    {"process_live_time", "2147483648", 60000, "is out of range"},
    {"process_live_time", "  +9", 9, nullptr},
    {"rescan_max_time", "0", 0, nullptr},
    {"rescan_max_time", "-1", 4294967295u, "is negative"},
    {"rescan_max_time", "99999999999999999999", 4294967295u, "does not fit in 32 bits"},
};

static uint32_t setting_of(const std::string &key)
{
    if (key == "scan_max_time")
        return g_settings.scan_max_time;
    if (key == "sqlite_num")
        return g_settings.sqlite_num;
    if (key == "process_live_time")
        return g_settings.process_live_time;
    return g_settings.rescan_max_time;
}

TEST_F(frame_config, a_value_not_used_as_written_is_reported)
{
    for (const warn_case &c : k_warn_cases) {
        std::string file = "[config]\n";
        const char *keys[][2] = {{"sqlite_num", "100"}, {"scan_max_time", "10"},
                                 {"process_live_time", "5"}, {"rescan_max_time", "1"}};
        for (const auto &k : keys)
            file += std::string(k[0]) + " = " + (strcmp(k[0], c.key) == 0 ? c.text : k[1]) + "\n";
        SCOPED_TRACE(file);
        root.write("config/mem_scan.ini", file.c_str());
        log.clear();
        load_config();
        EXPECT_EQ(setting_of(c.key), c.used);
        int warnings = log.count_prefix("mem_scan.ini: ", OBX_LOG_WARN);
        if (c.why) {
            EXPECT_EQ(warnings, 1) << log.dump();
            std::string want = std::string("mem_scan.ini: [config] ") + c.key + " = \"" + c.text +
                               "\" " + c.why + "; using " + std::to_string(c.used);
            EXPECT_EQ(log.count(want, OBX_LOG_WARN), 1) << log.dump();
        } else {
            EXPECT_EQ(warnings, 0) << log.dump();
        }
    }
}

TEST_F(frame_config, summary_line_shows_values_after_forcing)
{
    // All three printed settings are out of range here, so a line written before forcing would
    // show other numbers.
    root.write("config/mem_scan.ini", ALL4("-1", "45", "-7", "5"));
    load_config();
    EXPECT_EQ(log.count("scan_max_time[30]-sqlite_max_num[100000]-process_live_time[60000]",
                        OBX_LOG_INFO),
              1);
}

TEST_F(frame_config, missing_section_logs_each_key_and_uses_defaults)
{
    root.write("config/mem_scan.ini", "[other]\nsqlite_num = 5\n");
    // The file is readable but lacks the section, so each setting must move from 9 to its default.
    // That includes rescan_max_time, which gets 1200 here, unlike after a failed read.
    set_all(9);
    load_config();
    EXPECT_EQ(g_settings.sqlite_num, 100000u);
    EXPECT_EQ(g_settings.scan_max_time, 30u);
    EXPECT_EQ(g_settings.process_live_time, 60000u);
    EXPECT_EQ(g_settings.rescan_max_time, 1200u);
    for (const char *key : {"sqlite_num", "scan_max_time", "process_live_time", "rescan_max_time"})
        EXPECT_EQ(log.count(std::string("get [") + key + "] from [config] error", OBX_LOG_ERROR), 1);
}

TEST_F(frame_config, missing_key_leaves_the_others_read)
{
    root.write("config/mem_scan.ini", "[config]\nscan_max_time = 3\nrescan_max_time = 9\n");
    load_config();
    EXPECT_EQ(g_settings.scan_max_time, 3u);
    EXPECT_EQ(g_settings.rescan_max_time, 9u);
    EXPECT_EQ(g_settings.sqlite_num, 100000u);
    EXPECT_EQ(g_settings.process_live_time, 60000u);
    // Only the absent keys are reported; the two that were read keep their values of 3 and 9.
    EXPECT_EQ(log.count("get [sqlite_num] from [config] error"), 1);
    EXPECT_EQ(log.count("get [process_live_time] from [config] error"), 1);
}

TEST_F(frame_config, unreadable_file_at_first_start_leaves_rescan_at_zero)
{
    // A failed read assigns no defaults, but the range check still runs over the zeros. It turns
    // three of them into 30, 100000 and 60000, while rescan_max_time, having no range, stays 0 and
    // not 1200.
    set_all(0); /* the values before the first load */
    load_config();
    EXPECT_EQ(log.count("load config failed", OBX_LOG_ERROR), 1);
    EXPECT_EQ(g_settings.scan_max_time, 30u);
    EXPECT_EQ(g_settings.sqlite_num, 100000u);
    EXPECT_EQ(g_settings.process_live_time, 60000u);
    EXPECT_EQ(g_settings.rescan_max_time, 0u);
    EXPECT_EQ(log.count("scan_max_time[30]-sqlite_max_num[100000]-process_live_time[60000]"), 1);
}

TEST_F(frame_config, unreadable_file_later_keeps_previous_values)
{
    // All four values lie within their ranges, so the check after the failed second read has
    // nothing to change and they must survive as they are.
    root.write("config/mem_scan.ini", ALL4("50", "20", "40", "60"));
    load_config();
    std::filesystem::remove(root.path() + "/config/mem_scan.ini");
    load_config();
    EXPECT_EQ(g_settings.sqlite_num, 50u);
    EXPECT_EQ(g_settings.scan_max_time, 20u);
    EXPECT_EQ(g_settings.process_live_time, 40u);
    EXPECT_EQ(g_settings.rescan_max_time, 60u);
}

/* ---- walk_pid_tree ------------------------------------------------------ */

struct walk_case {
    const char *text;
    // Needed beside the list, because a blank text (0) and a refused one (-1) both leave it empty.
    int32_t rc;
    std::vector<uint32_t> pids; /* empty: every process */
};

// Builds "1,2,...,n", so 3 gives "1,2,3". The comma goes before every number but the first, since
// the parser refuses a trailing one.
static std::string pid_list(int n)
{
    std::string s;
    for (int i = 1; i <= n; i++)
        s += (i > 1 ? "," : "") + std::to_string(i);
    return s;
}

TEST_F(frame_config, walk_pid_tree_is_parsed_strictly)
{
    // Named strings, because the cases keep only c_str() pointers, which must stay valid through
    // the loop.
    const std::string sixty_four = pid_list(WALK_PID_TREE_MAX);
    const std::string sixty_five = pid_list(WALK_PID_TREE_MAX + 1);
    std::vector<uint32_t> first_64;
    for (uint32_t i = 1; i <= WALK_PID_TREE_MAX; i++)
        first_64.push_back(i);
    // Blanks may surround an entry but not separate two. 4194304 is the highest pid accepted and
    // 4194305 is refused. One entry over the maximum refuses the whole text instead of cutting it
    // to the first ones. Signs and hex are refused too, although the numeric settings accept them.
    const walk_case cases[] = {
        {"", 0, {}},
        {" \t ", 0, {}},
        {"42", 0, {42}},
        {" 1 , 2,3\t", 0, {1, 2, 3}},
        {"4194304", 0, {4194304}},
        {sixty_four.c_str(), 0, first_64},
        {sixty_five.c_str(), -1, {}},
        {"4194305", -1, {}},
        {"99999999999999999999", -1, {}},
        {"0", -1, {}},
        {"-5", -1, {}},
        {"+5", -1, {}},
        {"0x10", -1, {}},
        {"1,,2", -1, {}},
        {"1,", -1, {}},
        {",1", -1, {}},
        {"1 2", -1, {}},
        {"1;2", -1, {}},
        {"12abc", -1, {}},
        {"abc", -1, {}},
    };
    for (const walk_case &c : cases) {
        // Parses into a copy, so the cases leave g_settings alone.
        mem_scan_settings s = g_settings;
        s.walk_pid_count = 1; /* a previous list: every text replaces it */
        s.walk_pids[0] = 999;
        EXPECT_EQ(parse_walk_pid_tree(c.text, &s), c.rc) << '"' << c.text << '"';
        // Only the first walk_pid_count slots count as the list; the array behind them is not
        // compared.
        std::vector<uint32_t> got(s.walk_pids, s.walk_pids + s.walk_pid_count);
        EXPECT_EQ(got, c.pids) << '"' << c.text << '"';
    }
}

TEST_F(frame_config, walk_pid_tree_missing_bad_and_unreadable)
{
    /* A missing key walks every process without an error line. */
    root.write("config/mem_scan.ini", ALL4("100", "30", "5", "1"));
    load_config();
    EXPECT_EQ(g_settings.walk_pid_count, 0);
    EXPECT_EQ(log.count("walk_pid_tree[]: walking every process", OBX_LOG_INFO), 1);
    for (const test_log_line &l : log.lines())
        EXPECT_NE(l.level, OBX_LOG_ERROR) << l.text;

    /* A list is kept over a start whose file cannot be read, as the other
     * settings are. */
    root.write("config/mem_scan.ini", ALL4("100", "30", "5", "1") "walk_pid_tree = 7,8\n");
    load_config();
    EXPECT_EQ(g_settings.walk_pid_count, 2);
    std::filesystem::remove(root.path() + "/config/mem_scan.ini");
    load_config();
    EXPECT_EQ(g_settings.walk_pid_count, 2);
    // The capture accumulates over the whole test, so the load with the file and the one without
    // it add a line each.
    EXPECT_EQ(log.count("walk_pid_tree[7,8]: walking these processes and their descendants",
                        OBX_LOG_INFO),
              2); /* at both starts */

    /* A bad value is refused with a warning and replaces the list. */
    root.write("config/mem_scan.ini", ALL4("100", "30", "5", "1") "walk_pid_tree = 7,eight\n");
    // The valid 7 does not save the list: one bad entry refuses all of it. Unlike an unreadable
    // file, this also drops the earlier 7,8.
    load_config();
    EXPECT_EQ(g_settings.walk_pid_count, 0);
    EXPECT_EQ(log.count("walk_pid_tree[7,eight] is not a list of pids, walking every process",
                        OBX_LOG_WARN),
              1);
}
