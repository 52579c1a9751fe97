#include "host/obxbase.h"
#include "platform/win32.h"
#include "tmp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

struct captured {
    int level;
    std::string module;
    int line;
    std::string text;
};

struct Log : ::testing::Test {
    tmp_dir dir;
    std::mutex lock;
    std::vector<captured> lines;

    static void sink(int level, const char *module, int line, const char *text, void *ctx)
    {
        Log *self = (Log *)ctx;
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.push_back({level, module, line, text});
    }
    void SetUp() override
    {
        kvo_clock_use_virtual(0, 1700000000, 0); /* 2023-11-14 22:13:20 UTC */
        obx_log_set_sink(sink, this);
    }
    void TearDown() override
    {
        autolog_deinit();
        obx_log_set_sink(nullptr, nullptr);
        obx_log_set_level(OBX_LOG_DEBUG);
        obx_log_set_max_bytes(10ull * 1024 * 1024);
        kvo_clock_use_real();
    }
    std::vector<std::string> file_lines(const std::string &path)
    {
        std::vector<std::string> r;
        std::istringstream in(read_file(path));
        for (std::string l; std::getline(in, l);)
            r.push_back(l);
        return r;
    }
};

TEST_F(Log, OneLinePerCallWithTimeLevelModuleAndLine)
{
    std::string d = dir / "var/log/agent/mem_scan";
    ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
    kvo_clock_advance(42);
    error_output(OBX_LOG_INFO, "/src/plugins/mem_scan/mem_scan.cpp", 120, "start %s\n", "ok");
    error_output(OBX_LOG_ERROR, "mt_sqlite.cpp", 7, "a\n\n");
    error_output(OBX_LOG_WARN, "x.cpp", 8, "first\nsecond");
    auto got = file_lines(d + "/mem_scan.log");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "2023-11-14 22:13:20.042 I mem_scan.cpp:120 start ok");
    EXPECT_EQ(got[1], "2023-11-14 22:13:20.042 E mt_sqlite.cpp:7 a");
    EXPECT_EQ(got[2], "2023-11-14 22:13:20.042 W x.cpp:8 first\\nsecond");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "start ok");
    EXPECT_EQ(lines[0].module, "mem_scan.cpp");
    EXPECT_EQ(lines[0].line, 120);
    EXPECT_EQ(lines[1].text, "a");
}

TEST_F(Log, TimeIsLocalFromTheClockSeam)
{
    kvo_clock_use_virtual(0, 1700000000, 3 * 3600 + 1800);
    ASSERT_EQ(autolog_init((dir / "t").c_str(), 2), 0);
    error_output(OBX_LOG_DEBUG, "a.c", 1, "x");
    auto got = file_lines(dir / "t/t.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "2023-11-15 01:43:20.000 D a.c:1 x");
}

TEST_F(Log, LevelLimitFiltersTheFileNotTheSink)
{
    ASSERT_EQ(autolog_init((dir / "lv").c_str(), 5), 0);
    obx_log_set_level(OBX_LOG_WARN);
    for (int level = 0; level <= 3; level++)
        error_output(level, "f.c", level, "level %d", level);
    auto got = file_lines(dir / "lv/lv.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("W f.c:1 level 1"), std::string::npos);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].level, 3);
    EXPECT_EQ(lines[3].text, "level 3");
}

TEST_F(Log, RotationKeepsTheGivenNumberOfFiles)
{
    obx_log_set_max_bytes(300);
    ASSERT_EQ(autolog_init((dir / "rot").c_str(), 3), 0);
    for (int i = 0; i < 60; i++)
        error_output(OBX_LOG_INFO, "r.c", i, "message number %03d", i);
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.log").c_str()));
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.1.log").c_str()));
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.2.log").c_str()));
    EXPECT_FALSE(is_file_exist((dir / "rot/rot.3.log").c_str()));
    for (const char *f : {"rot/rot.log", "rot/rot.1.log", "rot/rot.2.log"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / f).c_str(), &st), 0);
        EXPECT_LE(st.st_size, 300) << f;
    }
    /* the newest line is in the current file, older ones move up by number */
    auto cur = file_lines(dir / "rot/rot.log");
    ASSERT_FALSE(cur.empty());
    EXPECT_NE(cur.back().find("message number 059"), std::string::npos);
    auto older = file_lines(dir / "rot/rot.1.log");
    ASSERT_FALSE(older.empty());
    EXPECT_NE(older.back().find("message number"), std::string::npos);
}

TEST_F(Log, DirectoryIsCreatedPrivate)
{
    std::string d = dir / "a/b/c";
    ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
    for (const char *p : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st;
    ASSERT_EQ(stat((d + "/c.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Log, ThreadsSharingALogWriteWholeLines)
{
    std::string d = dir / "shared";
    auto worker = [&](int id) {
        autolog_init(d.c_str(), 5);
        for (int i = 0; i < 200; i++)
            error_output(OBX_LOG_INFO, "w.c", id, "thread %d line %d", id, i);
        autolog_deinit();
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    auto got = file_lines(d + "/shared.log");
    ASSERT_EQ(got.size(), 400u);
    for (const std::string &l : got)
        ASSERT_NE(l.find(" I w.c:"), std::string::npos) << l;
    EXPECT_EQ(lines.size(), 400u);
}

TEST_F(Log, ThreadWithoutALogWritesToStderr)
{
    ::testing::internal::CaptureStderr();
    std::thread t([] { error_output(OBX_LOG_ERROR, "dir/e.c", 3, "no log here\n"); });
    t.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "2023-11-14 22:13:20.000 E e.c:3 no log here\n");
}

TEST_F(Log, LongTextIsOneLine)
{
    ASSERT_EQ(autolog_init((dir / "long").c_str(), 5), 0);
    std::string big(10000, 'q');
    error_output(OBX_LOG_INFO, "l.c", 1, "%s|%d", big.c_str(), 5);
    auto got = file_lines(dir / "long/long.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), std::string("2023-11-14 22:13:20.000 I l.c:1 ").size() + 10002);
}

TEST(LogInit, RefusesMissingDirectory)
{
    EXPECT_EQ(autolog_init(nullptr, 5), -1);
    EXPECT_EQ(autolog_init("", 5), -1);
    EXPECT_EQ(autolog_init("/proc/no/such/place", 5), -1);
}

} // namespace
