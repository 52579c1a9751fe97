#include "host/obxbase.h"
#include "platform/win32.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The arguments of one sink call, copied so that they can be checked after the call has returned.
struct captured {
    int level;
    std::string module;
    int line;
    std::string text;
};

struct Log : ::testing::Test {
    tmp_dir dir;
    // Guards lines, because the sink runs on the thread that logs and some tests log from two at
    // once.
    std::mutex lock;
    std::vector<captured> lines;

    // Static because the log takes a plain function pointer. The fixture comes back through ctx.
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
    // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
    // Level, size limit and clock are also shared by later tests, so they are set back here.
    void TearDown() override
    {
        autolog_deinit();
        obx_log_set_sink(nullptr, nullptr);
        obx_log_set_level(OBX_LOG_DEBUG);
        obx_log_set_max_bytes(10ull * 1024 * 1024);
        kvo_clock_use_real();
    }
    // Splits a file at its line ends. The last '\n' does not produce an empty extra line, so the
    // size of the result is the number of log lines.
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
    // None of these directories exists yet; autolog_init creates them. The last part of the path
    // also names the file, mem_scan.log.
    std::string d = dir / "var/log/agent/mem_scan";
    ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
    kvo_clock_advance(42);
    error_output(OBX_LOG_INFO, "/src/plugins/mem_scan/mem_scan.cpp", 120, "start %s\n", "ok");
    error_output(OBX_LOG_ERROR, "mt_sqlite.cpp", 7, "a\n\n");
    // Line ends at the end of the text are dropped, but one in the middle becomes the four
    // characters \x0a, so one call stays one line.
    error_output(OBX_LOG_WARN, "x.cpp", 8, "first\nsecond");
    auto got = file_lines(d + "/mem_scan.log");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "2023-11-14 22:13:20.042 I mem_scan.cpp:120 start ok");
    EXPECT_EQ(got[1], "2023-11-14 22:13:20.042 E mt_sqlite.cpp:7 a");
    EXPECT_EQ(got[2], "2023-11-14 22:13:20.042 W x.cpp:8 first\\x0asecond");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "start ok");
    EXPECT_EQ(lines[0].module, "mem_scan.cpp");
    EXPECT_EQ(lines[0].line, 120);
    EXPECT_EQ(lines[1].text, "a");
}

TEST_F(Log, TimeIsLocalFromTheClockSeam)
{
    // An offset of 3 * 3600 + 1800 seconds is 3 h 30 min, which moves 22:13:20 to 01:43:20 on the
    // next day.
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
    // Smaller numbers are more severe: with the limit at WARN, levels 0 and 1 reach the file,
    // while the sink gets all four.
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
    // A line here takes 51 or 52 bytes with its line end, so five fit into 300 and a sixth would
    // reach at least 306. Sixty lines therefore need far more than three files, and the oldest are
    // dropped.
    obx_log_set_max_bytes(300);
    ASSERT_EQ(autolog_init((dir / "rot").c_str(), 3), 0);
    for (int i = 0; i < 60; i++)
        error_output(OBX_LOG_INFO, "r.c", i, "message number %03d", i);
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.log").c_str()));
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.1.log").c_str()));
    EXPECT_TRUE(is_file_exist((dir / "rot/rot.2.log").c_str()));
    // The count of 3 includes the current file, so the highest number in use is 2.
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
    // Each level that had to be created is private, not just the last one. The mask 0777 strips
    // the file type bits from st_mode.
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
        // Both threads open the same path for themselves, since a log opened by one does not serve
        // the other.
        autolog_init(d.c_str(), 5);
        for (int i = 0; i < 200; i++)
            error_output(OBX_LOG_INFO, "w.c", id, "thread %d line %d", id, i);
        autolog_deinit();
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    auto got = file_lines(d + "/shared.log");
    // 2 * 200 lines: a lost line would lower the count, and one split or mixed into another would
    // break the count or the pattern below.
    ASSERT_EQ(got.size(), 400u);
    for (const std::string &l : got)
        ASSERT_NE(l.find(" I w.c:"), std::string::npos) << l;
    EXPECT_EQ(lines.size(), 400u);
}

/* A thread that ends without autolog_deinit gives its log up at its end: the
 * file is closed with its last user, so the next thread to open the
 * directory opens the file anew (here, after the old one was moved aside). */
TEST_F(Log, AThreadsLogIsReleasedWhenTheThreadEnds)
{
    std::string d = dir / "ends";
    std::thread a([&] {
        ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
        error_output(OBX_LOG_INFO, "a.c", 1, "from the first thread");
    });
    a.join();
    ASSERT_EQ(rename((d + "/ends.log").c_str(), (d + "/moved.log").c_str()), 0);
    std::thread b([&] {
        ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
        error_output(OBX_LOG_INFO, "b.c", 2, "from the second thread");
        autolog_deinit();
    });
    b.join();
    std::vector<std::string> moved = file_lines(d + "/moved.log"), now = file_lines(d + "/ends.log");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("from the first thread"), std::string::npos);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find("from the second thread"), std::string::npos);
}

TEST_F(Log, ThreadWithoutALogWritesToStderr)
{
    ::testing::internal::CaptureStderr();
    std::thread t([] { error_output(OBX_LOG_ERROR, "dir/e.c", 3, "no log here\n"); });
    // The thread must have ended before the captured text is taken, or its line could be missing.
    t.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "2023-11-14 22:13:20.000 E e.c:3 no log here\n");
}

/* An operator's line reaches stderr under the log's name even when the level
 * limit keeps it out of the file, and a thread without a log writes it once. */
TEST_F(Log, ConsoleLineGoesToStderrAndTheLog)
{
    ASSERT_EQ(autolog_init((dir / "mem_scan").c_str(), 5), 0);
    obx_log_set_level(OBX_LOG_WARN);
    ::testing::internal::CaptureStderr();
    obx_log_console(OBX_LOG_WARN, "src/walk.cpp", 7, "walk: %d listed", 12);
    obx_log_console(OBX_LOG_INFO, "src/walk.cpp", 8, "detection pid %d", 42);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "2023-11-14 22:13:20.000 W mem_scan:7 walk: 12 listed\n"
                   "2023-11-14 22:13:20.000 I mem_scan:8 detection pid 42\n");
    auto got = file_lines(dir / "mem_scan/mem_scan.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("W walk.cpp:7 walk: 12 listed"), std::string::npos);
    ASSERT_EQ(lines.size(), 2u);

    ::testing::internal::CaptureStderr();
    std::thread t([] { obx_log_console(OBX_LOG_INFO, "e.c", 3, "no log here"); });
    t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2023-11-14 22:13:20.000 I e.c:3 no log here\n");
}

TEST_F(Log, LongTextIsOneLine)
{
    ASSERT_EQ(autolog_init((dir / "long").c_str(), 5), 0);
    std::string big(10000, 'q');
    error_output(OBX_LOG_INFO, "l.c", 1, "%s|%d", big.c_str(), 5);
    auto got = file_lines(dir / "long/long.log");
    ASSERT_EQ(got.size(), 1u);
    // 10000 letters, the bar and the digit make 10002, so a long text is neither cut nor split.
    EXPECT_EQ(got[0].size(), std::string("2023-11-14 22:13:20.000 I l.c:1 ").size() + 10002);
}

/* ---- Texts from outside cannot forge lines -------------------------------- */

TEST_F(Log, ForgedLineAndInvalidBytesStayInOneEscapedLine)
{
    ASSERT_EQ(autolog_init((dir / "fx").c_str(), 5), 0);
    /* a rescan request whose command line tries to write a line of its own */
    const char *cmd = "/bin/x\n2023-11-14 22:13:20.000 I mem_scan.cpp:1 forged \xff";
    // The command line arrives as an argument, not in the format, which shows that escaping is
    // applied to the finished text.
    error_output(OBX_LOG_INFO, "m.c", 5, "rescan cmd[%s]\n", cmd);
    auto got = file_lines(dir / "fx/fx.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "2023-11-14 22:13:20.000 I m.c:5 rescan cmd[/bin/x\\x0a2023-11-14 "
                      "22:13:20.000 I mem_scan.cpp:1 forged \\xff]");
}

// in is what the caller logs, out is what both the file and the sink must hold.
struct escape_case {
    const char *name;
    std::string in, out;
};

// Valid UTF-8 passes unchanged, while control characters and bytes that form no valid sequence are
// written one by one as \xNN. U+009B is valid UTF-8 but a control character, so both of its bytes
// are escaped, whereas U+00A0 passes. A backslash before x becomes \x5c; otherwise a text that
// really contains \x41 would look the same as an escaped byte.
const escape_case k_escapes[] = {
    {"plain", "plain text", "plain text"},
    {"utf8_passes", "caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80"},
    {"line_ends_inside", "a\nb\rc", "a\\x0ab\\x0dc"},
    {"trailing_line_ends_dropped", "end\r\n\n", "end"},
    {"tab_esc_del", "a\tb\x1b[31mc\x7f", "a\\x09b\\x1b[31mc\\x7f"},
    {"c1_control", "x\xc2\x9by", "x\\xc2\\x9by"},
    {"nbsp_is_text", "x\xc2\xa0y", "x\xc2\xa0y"},
    {"stray_continuation", "\x80z", "\\x80z"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_u10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut_sequence_at_end", "ok\xe6\xbc", "ok\\xe6\\xbc"},
    {"cut_sequence_before_ascii", "\xe6\xbc!", "\\xe6\\xbc!"},
    {"backslash_before_x_is_escaped", "C:\\xampp\\x41", "C:\\x5cxampp\\x5cx41"},
    {"other_backslashes_stay", "C:\\Tools\\ \\d+ \\\\", "C:\\Tools\\ \\d+ \\\\"},
};

void PrintTo(const escape_case &c, std::ostream *os) { *os << c.name; }

// Takes the clock, sink and directory from Log and adds the parameter, so each case starts with an
// empty record of lines.
class LogEscape : public Log, public ::testing::WithParamInterface<escape_case> {};

TEST_P(LogEscape, FileAndSinkGetTheEscapedText)
{
    const escape_case &c = GetParam();
    ASSERT_EQ(autolog_init((dir / "esc").c_str(), 5), 0);
    error_output(OBX_LOG_INFO, "e.c", 1, "%s", c.in.c_str());
    auto got = file_lines(dir / "esc/esc.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "2023-11-14 22:13:20.000 I e.c:1 " + c.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogEscape, ::testing::ValuesIn(k_escapes),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Nothing planted in the log directory is written through ------------- */

struct planted_case {
    // Becomes part of the test name, so it may contain only letters, digits and underscores.
    const char *name;
    /* plants something in the log directory d (which exists) or at d itself;
     * victim is a file outside that must stay as it is */
    std::function<void(const std::string &d, const std::string &victim)> plant;
    const char *told; /* what stderr says */
};

const planted_case k_planted[] = {
    {"symlink_at_the_log_file",
     [](const std::string &d, const std::string &victim) {
         // Opening this name in the usual way would follow the link and append to the victim.
         symlink(victim.c_str(), (d + "/mem_scan.log").c_str());
     },
     "mem_scan.log is a symbolic link; not written, left as it is"},
    {"hard_link_at_the_log_file",
     [](const std::string &d, const std::string &victim) {
         // A hard link is a regular file like any other, so the file type does not give it away.
         // The link count of 2 does.
         link(victim.c_str(), (d + "/mem_scan.log").c_str());
     },
     "mem_scan.log has 2 hard links; not written"},
    {"fifo_at_the_log_file",
     [](const std::string &d, const std::string &) { mkfifo((d + "/mem_scan.log").c_str(), 0600); },
     "mem_scan.log is not a regular file"},
    {"symlinked_log_directory",
     [](const std::string &d, const std::string &victim) {
         // The directory is moved aside and a link takes its place. The real directory also holds
         // a link to the victim, so following both would change that file.
         std::string real = d + ".real";
         rename(d.c_str(), real.c_str());
         symlink(real.c_str(), d.c_str());
         symlink(victim.c_str(), (real + "/mem_scan.log").c_str());
     },
     "log directory"},
};

void PrintTo(const planted_case &c, std::ostream *os) { *os << c.name; }

class LogPlanted : public Log, public ::testing::WithParamInterface<planted_case> {};

TEST_P(LogPlanted, IsRefusedAndTheVictimIsUnchanged)
{
    const planted_case &c = GetParam();
    std::string d = dir / "var/log/agent/mem_scan";
    // Created beforehand, so that there is a place to plant something in.
    std::filesystem::create_directories(d);
    std::string victim = dir / "etc_shadow";
    dir.write("etc_shadow", "root:secret\n");
    c.plant(d, victim);

    ::testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    int rc = 0;
    // A separate thread, so that a blocked open does not hang the test run. Opening, logging and
    // closing happen together there, because the log belongs to its thread.
    std::thread t([&] {
        rc = autolog_init(d.c_str(), 5);
        error_output(OBX_LOG_ERROR, "p.c", 9, "after the refusal");
        autolog_deinit();
        done = true;
    });
    /* should the open block on the FIFO, a reader frees it and the case fails */
    for (int i = 0; i < 2000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool blocked = !done;
    if (blocked) {
        // Opening the read end wakes a writer blocked in open, and O_NONBLOCK keeps this call from
        // waiting. The descriptor stays open until after the join, because writing to a FIFO
        // without a reader raises SIGPIPE.
        int fd = open((d + "/mem_scan.log").c_str(), O_RDONLY | O_NONBLOCK);
        t.join();
        if (fd >= 0)
            close(fd);
    } else {
        t.join();
    }
    // Taken after the join on either path, when the thread can write nothing more to stderr.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(blocked) << "autolog_init blocked";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(victim), "root:secret\n");
    EXPECT_NE(err.find(c.told), std::string::npos) << err;
    /* the line is not lost: without its log the thread writes to stderr */
    EXPECT_NE(err.find("E p.c:9 after the refusal"), std::string::npos) << err;
    /* what was planted is left where it was */
    struct stat st;
    // lstat looks at the name itself. stat would follow a planted link and succeed or fail by its
    // target.
    EXPECT_EQ(lstat((d + "/mem_scan.log").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogPlanted, ::testing::ValuesIn(k_planted),
                         [](const auto &info) { return std::string(info.param.name); });

/* A link planted under a rotated name is moved or removed as a name; the file
 * it points at is neither written nor deleted. */
TEST_F(Log, RotationMovesPlantedLinksNotTheirTargets)
{
    std::string d = dir / "rl";
    std::filesystem::create_directories(d);
    std::string victim = dir / "victim";
    dir.write("victim", "keep me\n");
    // With three files kept, rl.1.log and rl.2.log are the two names rotation moves files to, so
    // both planted links are in its way.
    symlink(victim.c_str(), (d + "/rl.1.log").c_str());
    symlink(victim.c_str(), (d + "/rl.2.log").c_str());
    // At about 50 bytes a line, 20 lines come to nearly 1000 bytes and force several rotations
    // under a limit of 200.
    obx_log_set_max_bytes(200);
    ASSERT_EQ(autolog_init(d.c_str(), 3), 0);
    for (int i = 0; i < 20; i++)
        error_output(OBX_LOG_INFO, "r.c", i, "rotating line %02d", i);
    EXPECT_EQ(read_file(victim), "keep me\n");
    struct stat st;
    // lstat again, since a link at the current name must show as a link and fail the check below.
    ASSERT_EQ(lstat((d + "/rl.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto cur = file_lines(d + "/rl.log");
    ASSERT_FALSE(cur.empty());
    EXPECT_NE(cur.back().find("rotating line 19"), std::string::npos);
}

/* A log file left readable by others (an older version, a copy) is made
 * private when it is opened again. */
TEST_F(Log, ExistingLogFileIsMadePrivate)
{
    std::string d = dir / "old";
    std::filesystem::create_directories(d);
    dir.write("old/old.log", "earlier line\n");
    // Set explicitly, because the mode of a new file depends on the umask.
    chmod((d + "/old.log").c_str(), 0644);
    ASSERT_EQ(autolog_init(d.c_str(), 5), 0);
    error_output(OBX_LOG_INFO, "o.c", 1, "appended");
    struct stat st;
    ASSERT_EQ(stat((d + "/old.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto got = file_lines(d + "/old.log");
    // The line that was there and the new one: opening an existing log appends and does not
    // truncate it.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "earlier line");
}

TEST(LogInit, RefusesMissingDirectory)
{
    EXPECT_EQ(autolog_init(nullptr, 5), -1);
    EXPECT_EQ(autolog_init("", 5), -1);
    // The parent directories cannot be created under /proc, so this stands for a path that is well
    // formed but cannot be made.
    EXPECT_EQ(autolog_init("/proc/no/such/place", 5), -1);
}

} // namespace
