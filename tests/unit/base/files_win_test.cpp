/* Windows: the checked reader, the file replacement and the log on the
 * Windows file calls. Their refusal of a reparse point is not tried here:
 * under Wine 8 a link made with CreateSymbolicLinkA does not show as a
 * reparse point to the file calls. */
#include "host/obxbase.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(WindowsFiles, CheckedReadTakesTheBytesAsTheyAreAndRefusesADirectory)
{
    tmp_dir d;
    std::string target = d.write("target.ini", "[config]\r\nkey=1\r\n");
    size_t len = 0;
    struct stat st;
    int fail = -1;
    char *text = obx_read_regular(target.c_str(), OBX_READ_NOFOLLOW, 1024, &len, &st, &fail);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len), "[config]\r\nkey=1\r\n"); /* bytes as they are: no CRLF change */
    free(text);

    EXPECT_EQ(obx_read_regular(d.path.c_str(), 0, 1024, &len, &st, &fail), nullptr);
    EXPECT_EQ(fail, OBX_READ_NOT_REGULAR);
    EXPECT_EQ(obx_read_regular(target.c_str(), 0, 4, &len, &st, &fail), nullptr);
    EXPECT_EQ(fail, OBX_READ_TOO_BIG);
}

TEST(WindowsFiles, ReplaceWritesWholeAndLeavesNoTemporaryFile)
{
    tmp_dir d;
    std::string path = d / "metrics.prom";
    char why[256];
    ASSERT_EQ(obx_replace_file(path.c_str(), "one", 3, 0600, why, sizeof why), 0) << why;
    ASSERT_EQ(obx_replace_file(path.c_str(), "second", 6, 0600, why, sizeof why), 0) << why;
    EXPECT_EQ(read_file(path), "second");
    /* a directory at the path is not replaced */
    std::string dir = d / "dir.prom";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    EXPECT_EQ(obx_replace_file(dir.c_str(), "x", 1, 0600, why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("a directory"), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    /* no temporary file is left beside them */
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.path))
        entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0);
}

TEST(WindowsLog, LinesGoToTheFileInTheDirectoryMadeForIt)
{
    tmp_dir d;
    std::string dir = d / "mem_scan";
    ASSERT_EQ(autolog_init(dir.c_str(), 5), 0);
    error_output(OBX_LOG_ERROR, "files_win_test.cpp", __LINE__, "first line %d", 1);
    autolog_deinit();
    std::string log = read_file(dir + "\\mem_scan.log");
    EXPECT_NE(log.find("first line 1"), std::string::npos) << log;
    /* a directory where the log file would be is refused */
    std::string dir2 = d / "agent";
    ASSERT_TRUE(std::filesystem::create_directories(dir2 + "\\agent.log"));
    EXPECT_EQ(autolog_init(dir2.c_str(), 5), -1);
}

} // namespace
