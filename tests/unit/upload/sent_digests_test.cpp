/* The file-upload plugin's memory of delivered dump digests: bounded (the
 * oldest dropped), persisted line by line and found again after a reopen,
 * compacted, and never read or written through a file put in its place. */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include <functional>
#include <string>
#include <vector>

#include "sent_digests.h"
#include "upload_test_util.h"

namespace {

/* A distinct digest text for i. */
std::string md5_of(uint32_t i)
{
    char buf[33];
    /* spread over both halves, as MD5 values are */
    snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i * 2654435761u, i, ~i, i ^ 0x5bd1e995u);
    return buf;
}

std::vector<uint32_t> known(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; i++)
        if (fu_sent_has(md5_of(i).c_str()))
            out.push_back(i);
    return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; i++)
        out.push_back(i);
    return out;
}

struct SentDigests : ::testing::Test {
    up_tmp t;
    std::string path = t / "files_sent";
    void TearDown() override { fu_sent_close(); }
};

} // namespace

TEST_F(SentDigests, KeepsTheLastDigestsAndFindsThemAgainAfterAReopen)
{
    ASSERT_EQ(fu_sent_open(path.c_str(), 1000), 0);
    EXPECT_FALSE(fu_sent_has(md5_of(1).c_str()));
    /* Five times the bound: every drop of the oldest moves probe runs. */
    for (uint32_t i = 0; i < 5000; i++)
        fu_sent_add(md5_of(i).c_str());
    fu_sent_add(md5_of(4999).c_str()); /* known: stays where it is */
    EXPECT_EQ(known(0, 5000), range(4000, 5000));
    fu_sent_stats st;
    fu_sent_get_stats(&st);
    EXPECT_EQ(st.kept, 1000u);
    EXPECT_LT(st.lines, 2000u) << "compacted when it reached twice the bound";
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
#ifndef _WIN32
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ((uint32_t)sb.st_size, st.lines * 33u);

    fu_sent_close();
    EXPECT_FALSE(fu_sent_has(md5_of(4999).c_str())) << "closed: nothing known";
    ASSERT_EQ(fu_sent_open(path.c_str(), 1000), 0);
    EXPECT_EQ(known(0, 5000), range(4000, 5000));
    fu_sent_get_stats(&st);
    EXPECT_EQ(st.lines, 1000u) << "rewritten with the kept digests";

    /* A smaller bound at the next open keeps the newest. */
    fu_sent_close();
    ASSERT_EQ(fu_sent_open(path.c_str(), 10), 0);
    EXPECT_EQ(known(0, 5000), range(4990, 5000));
}

TEST_F(SentDigests, ATornOrForeignLineIsLeftOut)
{
    std::string a = md5_of(1), b = md5_of(2), c = md5_of(3);
    std::string upper = md5_of(4);
    for (char &ch : upper)
        ch = (char)toupper(ch);
    t.write("files_sent", a + "\n" + upper + "\nnot a digest\n" + b + "\n" + c.substr(0, 20));
    ASSERT_EQ(fu_sent_open(path.c_str(), 100), 0);
    EXPECT_EQ(known(0, 5), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(read_file(path), a + "\n" + b + "\n") << "rewritten without them";
    fu_sent_add(c.c_str());
    fu_sent_close();
    ASSERT_EQ(fu_sent_open(path.c_str(), 100), 0);
    EXPECT_EQ(known(0, 5), (std::vector<uint32_t>{1, 2, 3}));
}

/* A link, a FIFO or a directory at the file's name is not read (a FIFO is
 * not waited on) and never written through; a file of ours takes the name. */
#ifndef _WIN32
TEST_F(SentDigests, AFilePutInItsPlaceIsNeitherReadNorWrittenThrough)
{
    std::string target = t.write("elsewhere", md5_of(1) + "\n");
    struct {
        const char *what;
        std::function<void(void)> plant;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        c.plant();
        ASSERT_EQ(fu_sent_open(path.c_str(), 100), 0);
        EXPECT_FALSE(fu_sent_has(md5_of(1).c_str()));
        fu_sent_add(md5_of(2).c_str());
        EXPECT_EQ(read_file(target), md5_of(1) + "\n") << "the link's target is untouched";
        struct stat sb;
        ASSERT_EQ(lstat(path.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(read_file(path), md5_of(2) + "\n");
        fu_sent_close();
    }
}
#endif
