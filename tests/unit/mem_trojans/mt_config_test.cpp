/* The settings of mem_trojans_conf.ini: defaults, numbers in every base the
 * reader takes, and the bounds applied after parsing. */
#include "host/obxbase.h"
#include "mt_fixture.h"

#include <filesystem>

namespace {

struct setting_case {
    const char *key;
    const char *text;
    uint32_t expected; /* dump_max_size in bytes */
    const char *why;   /* the reason the warning gives, null: no warning */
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

/* The bounds the warning names, and the value it reports (dump_max_size in
 * MiB, as written). */
std::string expected_warning(const setting_case &c)
{
    std::string k = c.key;
    const char *range = k == "scan_interval_time"       ? "0 to 10000"
                        : k == "filter_interval_time"   ? "0 to 4294967295"
                        : k == "score_upload_threshold" ? "1 to 11"
                                                        : "100 to 3072";
    uint32_t used = k == "dump_max_size" ? c.expected / 1048576u : c.expected;
    return "mem_trojans_conf.ini: [config] " + k + " = \"" + c.text + "\" " + c.why + " (" +
           range + "); using " + std::to_string(used);
}

#define ABOVE "is above the most allowed"
#define BELOW "is below the least allowed"
const setting_case k_setting_cases[] = {
    {"scan_interval_time", "50000", 10000, ABOVE},
    {"scan_interval_time", "10000", 10000, nullptr},
    {"scan_interval_time", "10001", 10000, ABOVE},
    {"scan_interval_time", "0", 0, nullptr},
    {"scan_interval_time", "-1", 10000, "is negative"}, /* wraps, then the bound */
    {"filter_interval_time", "abc", 0, "is not a number"},
    {"filter_interval_time", "0", 0, nullptr},
    {"filter_interval_time", "172800", 172800, nullptr},
    {"filter_interval_time", "4294967295", 4294967295u, nullptr},
    /* saturates as 32-bit strtoul */
    {"filter_interval_time", "99999999999", 4294967295u, "does not fit in 32 bits"},
    /* a negative window is the lower bound, not a wrap to 136 years */
    {"filter_interval_time", "-1", 0, "is negative"},
    {"filter_interval_time", "-172800", 0, "is negative"},
    {"filter_interval_time", "60s", 60, "has text after the number"},
    {"score_upload_threshold", "0", 1, BELOW},
    {"score_upload_threshold", "12", 11, ABOVE},
    {"score_upload_threshold", "0x5", 5, nullptr},
    {"score_upload_threshold", "010", 8, nullptr},
    {"score_upload_threshold", "-1", 11, "is negative"}, /* wraps to 4294967295 first */
    {"score_upload_threshold", "  7", 7, nullptr},
    {"score_upload_threshold", "7abc", 7, "has text after the number"},
    {"score_upload_threshold", "12abc", 11, "has text after the number"},
    {"score_upload_threshold", "99999999999999999999", 11, "does not fit in 32 bits"},
    {"score_upload_threshold", "- 3", 1, "is not a number"},
    {"dump_max_size", "99", 104857600u, BELOW},
    {"dump_max_size", "100", 104857600u, nullptr},
    {"dump_max_size", "3072", 3221225472u, nullptr},
    {"dump_max_size", "4096", 3221225472u, ABOVE},
    {"dump_max_size", "0x200", 536870912u, nullptr},
    {"dump_max_size", "lots", 104857600u, "is not a number"},
};

TEST_F(MemTrojans, EachSettingIsParsedWithBaseZeroAndKeptWithinItsBounds)
{
    for (const setting_case &c : k_setting_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        log.clear();
        write_conf(std::string(c.key) + " = " + c.text + "\n");
        ASSERT_EQ(mem_trojans_load_config(), 0);
        EXPECT_EQ(setting_value(c.key), c.expected);
        int warnings = log.count_prefix("mem_trojans_conf.ini: ", OBX_LOG_WARN);
        if (c.why) {
            EXPECT_EQ(warnings, 1) << log.dump();
            EXPECT_EQ(log.count(expected_warning(c), OBX_LOG_WARN), 1) << log.dump();
        } else {
            EXPECT_EQ(warnings, 0) << log.dump();
        }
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
