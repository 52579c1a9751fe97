#include "host/obxbase.h"
#include "tmp_dir.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

const char k_mem_scan_ini[] =
    "\xEF\xBB\xBF; scan settings\n"
    "[config]\n"
    "process_live_time = 60   ; seconds\n"
    "scan_interval_time=10\r\n"
    "Empty =\n"
    "# a comment\n"
    "this line is broken\n"
    "[cmdline]\n"
    "sum = 2\n"
    "cmdline0 = ^/usr/sbin/sshd.*$\n"
    "cmdline1 = C:\\\\Windows\\\\a=b;c\n"
    "cmdline0 = ^/usr/bin/redis$\n"
    "[broken\n"
    "[process_path]\n"
    "sum=0x1\n";

struct Ini : ::testing::Test {
    tmp_dir dir;
    ini_file *ini = nullptr;
    void SetUp() override
    {
        dir.write("mem_scan.ini", k_mem_scan_ini);
        ini = ini_file_load((dir / "mem_scan.ini").c_str());
        ASSERT_NE(ini, nullptr);
    }
    void TearDown() override { ini_file_free(ini); }
};

TEST_F(Ini, SectionsKeysAndValues)
{
    struct row {
        const char *section, *key, *value;
    } rows[] = {
        {"config", "process_live_time", "60"},
        {"config", "scan_interval_time", "10"},
        {"config", "Empty", ""},
        {"cmdline", "sum", "2"},
        {"cmdline", "cmdline1", "C:\\\\Windows\\\\a=b;c"}, /* ';' without a space is data */
        {"cmdline", "cmdline0", "^/usr/bin/redis$"},      /* the last one written */
        {"process_path", "sum", "0x1"},
        {"config", "PROCESS_LIVE_TIME", nullptr},          /* names are case-sensitive */
        {"Config", "process_live_time", nullptr},
        {"config", "missing", nullptr},
        {"nosection", "sum", nullptr},
        {"config", "sum", nullptr},
    };
    for (const row &r : rows) {
        const char *v = ini_file_get(ini, r.section, r.key);
        if (!r.value)
            EXPECT_EQ(v, nullptr) << r.section << "/" << r.key;
        else {
            ASSERT_NE(v, nullptr) << r.section << "/" << r.key;
            EXPECT_STREQ(v, r.value);
        }
    }
}

TEST_F(Ini, BrokenLinesAreSkippedAndCounted)
{
    EXPECT_EQ(ini_file_error_line(ini), 7);
    /* a broken section line keeps the section before it */
    EXPECT_STREQ(ini_file_get(ini, "process_path", "sum"), "0x1");
}

TEST_F(Ini, KeysAreWalkedInFileOrder)
{
    std::vector<std::pair<std::string, std::string>> seen;
    int n = ini_file_get_all(
        ini, "cmdline",
        [](const char *k, const char *v, void *ctx) {
            ((std::vector<std::pair<std::string, std::string>> *)ctx)->push_back({k, v});
        },
        &seen);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(seen[0].first, "sum");
    EXPECT_EQ(seen[1].first, "cmdline0");
    EXPECT_EQ(seen[1].second, "^/usr/sbin/sshd.*$");
    EXPECT_EQ(seen[2].first, "cmdline1");
    EXPECT_EQ(seen[3].second, "^/usr/bin/redis$");
    EXPECT_EQ(ini_file_get_all(ini, "none", [](const char *, const char *, void *) {}, nullptr), 0);
}

TEST(IniLoad, LongLinesAreKeptWhole)
{
    tmp_dir dir;
    std::string rule(5000, 'a');
    dir.write("long.ini", "[cmdline]\ncmdline0=" + rule + "\nsum=1\n");
    ini_file *ini = ini_file_load((dir / "long.ini").c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(std::string(ini_file_get(ini, "cmdline", "cmdline0")), rule);
    EXPECT_STREQ(ini_file_get(ini, "cmdline", "sum"), "1");
    EXPECT_EQ(ini_file_error_line(ini), 0);
    ini_file_free(ini);
}

TEST(IniLoad, MissingFileAndNullHandle)
{
    EXPECT_EQ(ini_file_load("/nonexistent/x.ini"), nullptr);
    EXPECT_EQ(ini_file_load(nullptr), nullptr);
    tmp_dir dir;
    EXPECT_EQ(ini_file_load(dir.path.c_str()), nullptr); /* a directory */
    EXPECT_EQ(ini_file_get(nullptr, "a", "b"), nullptr);
    ini_file_free(nullptr);
}

} // namespace
