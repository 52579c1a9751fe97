#include "host/obxbase.h"
#include "tmp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

TEST(Dirwalk, OneLevelWithFlagsAndFullPaths)
{
    tmp_dir d;
    d.write("block_a", "x");
    d.write("block_b", "yy");
    mkdir((d / "sub").c_str(), 0700);
    d.write("sub/inner", "z");
    symlink((d / "block_a").c_str(), (d / "link_to_file").c_str());
    symlink((d / "sub").c_str(), (d / "link_to_dir").c_str());

    dirwalk *w = dirwalk_create(d.path.c_str(), 0, 1, 65001);
    ASSERT_NE(w, nullptr);
    std::map<std::string, int32_t> seen;
    int32_t flag = -7;
    while (const char *p = dirwalk_read(w, &flag))
        seen[p] = flag;
    dirwalk_destroy(w);

    std::map<std::string, int32_t> expected = {
        {d / "block_a", 0}, {d / "block_b", 0}, {d / "sub", 1},
        {d / "link_to_file", 1}, {d / "link_to_dir", 1},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Dirwalk, MissingDirectoryAndNulls)
{
    EXPECT_EQ(dirwalk_create("/nonexistent/dir", 0, 1, 65001), nullptr);
    EXPECT_EQ(dirwalk_create(nullptr, 0, 1, 65001), nullptr);
    int32_t f;
    EXPECT_EQ(dirwalk_read(nullptr, &f), nullptr);
    dirwalk_destroy(nullptr);
    tmp_dir d;
    dirwalk *w = dirwalk_create((d.path + "/").c_str(), 0, 1, 65001);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(dirwalk_read(w, &f), nullptr); /* empty: "." and ".." are not entries */
    dirwalk_destroy(w);
}

TEST(FileExist, FilesAndDirectories)
{
    tmp_dir d;
    d.write("f", "1");
    EXPECT_NE(is_file_exist((d / "f").c_str()), 0);
    EXPECT_NE(is_file_exist(d.path.c_str()), 0);
    EXPECT_EQ(is_file_exist((d / "none").c_str()), 0);
    EXPECT_EQ(is_file_exist(nullptr), 0);
    EXPECT_EQ(is_file_exist(""), 0);
}

} // namespace
