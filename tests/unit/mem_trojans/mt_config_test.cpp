/* The settings of mem_trojans_conf.ini: defaults, numbers in every base the
 * reader takes, and the bounds applied after parsing. */
#include "mt_fixture.h"

#include <filesystem>

namespace {

struct setting_case {
    const char *key;
    const char *text;
    uint32_t expected; /* dump_max_size in bytes */
};

// Reads back the global that mem_trojans_load_config() wrote for key. A key other than the first
// three falls through to dump_max_size, so a mistyped key in the table would be checked against
// the wrong setting.
uint32_t setting_value(const char *key)
{
    std::string k = key;
    if (k == "scan_interval_time")
        return scan_interval_time;
    if (k == "filter_interval_time")
        return filter_interval_time;
    if (k == "score_upload_threshold")
        return score_upload_threshold;
    return dump_max_size;
}

// The cases sit on and around each bound: the scan interval stops at 10000, the score threshold
// stays within 1 to 11, and the dump size is given in MiB and stays within 100 to 3072. The size
// has to be bounded before it becomes bytes: 3072 * 1048576 = 3221225472 still fits 32 bits, while
// 4096 * 1048576 would wrap to 0.
const setting_case k_setting_cases[] = {
    {"scan_interval_time", "50000", 10000},
    {"scan_interval_time", "10000", 10000},
    {"scan_interval_time", "10001", 10000},
    {"scan_interval_time", "0", 0},
    {"filter_interval_time", "abc", 0},
    {"filter_interval_time", "0", 0},
    {"filter_interval_time", "4294967295", 4294967295u},
    {"filter_interval_time", "99999999999", 4294967295u}, /* saturates as 32-bit strtoul */
    {"score_upload_threshold", "0", 1},
    {"score_upload_threshold", "12", 11},
    {"score_upload_threshold", "0x5", 5},
    {"score_upload_threshold", "010", 8},
    {"score_upload_threshold", "-1", 11}, /* wraps to 4294967295 first */
    {"score_upload_threshold", "  7", 7},
    {"score_upload_threshold", "7abc", 7},
    {"dump_max_size", "99", 104857600u},
    {"dump_max_size", "100", 104857600u},
    {"dump_max_size", "3072", 3221225472u},
    {"dump_max_size", "4096", 3221225472u},
    {"dump_max_size", "0x200", 536870912u},
};

TEST_F(MemTrojans, EachSettingIsParsedWithBaseZeroAndKeptWithinItsBounds)
{
    for (const setting_case &c : k_setting_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        // Each case replaces the whole file, so no key of an earlier case is left in it.
        write_conf(std::string(c.key) + " = " + c.text + "\n");
        ASSERT_EQ(mem_trojans_load_config(), 0);
        EXPECT_EQ(setting_value(c.key), c.expected);
    }
}

TEST_F(MemTrojans, MissingKeysTakeTheirDefaultsAndOthersStayAsRead)
{
    write_conf("score_upload_threshold = 6\n");
    scan_interval_time = 1; /* left over from an earlier read */
    ASSERT_EQ(mem_trojans_load_config(), 0);
    EXPECT_EQ(scan_interval_time, 2000u);
    EXPECT_EQ(filter_interval_time, 172800u);
    EXPECT_EQ(score_upload_threshold, 6u);
    EXPECT_EQ(dump_max_size, 1073741824u);
}

TEST_F(MemTrojans, WithoutTheFileAllFourDefaultsAreLoggedByTheInitialisation)
{
    // Neither 7 is a default, so the logged line shows that a failed load overwrites what the
    // variables held.
    scan_interval_time = 7;
    dump_max_size = 7;
    EXPECT_EQ(mem_trojans_init(), 0);
    EXPECT_TRUE(log.has("load mem trojans config failed. set default.", 1));
    EXPECT_TRUE(log.has("init mem_trojans config, scan_interval_time[2000], "
                         "filter_interval_time[172800], score_upload_threshold[4], "
                         "dump_max_size[1073741824] ",
                         2));
    mem_trojans_deinit();
}

TEST_F(MemTrojans, ShippedSettingsFileReadsAsTheDefaults)
{
    std::filesystem::copy_file(KVO_SOURCE_DIR "/config/mem_trojans_conf.ini",
                               in_root("config/mem_trojans_conf.ini"));
    // 1 is the default of none of the four, so a load that left a variable untouched would show.
    scan_interval_time = filter_interval_time = score_upload_threshold = dump_max_size = 1;
    ASSERT_EQ(mem_trojans_load_config(), 0);
    EXPECT_EQ(scan_interval_time, 2000u);
    EXPECT_EQ(filter_interval_time, 172800u);
    EXPECT_EQ(score_upload_threshold, 4u);
    EXPECT_EQ(dump_max_size, 1073741824u);
}

} // namespace
