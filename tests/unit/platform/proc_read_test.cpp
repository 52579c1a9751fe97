/* The one /proc/PID/stat parser, the boot-time reader and the bounded file
 * reads under them. */
#include "platform/proc_read.h"
#include "common/host_facts.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

/* Fields 3 to 22 and a few after, as the kernel writes them:
 * state S, ppid 17, tty 34816, flags 4194560, utime 11, stime 12,
 * 3 threads, start time 987654. */
const char *k_rest = "S 17 4242 4242 34816 4242 4194560 120 0 0 0 11 12 0 0 20 0 3 0 987654 "
                     "8192000 500 18446744073709551615 1 1 0\n";

// The name goes in raw, with no escaping, so a name holding ")" or a newline gives the same
// ambiguous text that /proc does. The rest has to begin at field 3, the state letter.
std::string line(const std::string &comm, const char *rest = k_rest)
{
    return "4242 (" + comm + ") " + rest;
}

// The name ends at the last ")" of the text. With "x) S 99 (y" the text reads "4242 (x) S 99 (y) S
// 17 ...", so a parser that stopped at the first ")" would report ppid 99 instead of 17.
TEST(ProcStat, NamesDoNotShiftTheFieldsAfterThem)
{
    struct row {
        std::string comm; /* as the process named itself */
        std::string want; /* as the record holds it */
    } rows[] = {
        {"bash", "bash"},
        {"a b", "a b"},
        {"x) S 99 (y", "x) S 99 (y"},    /* looks like the fields that follow */
        {"))", "))"},
        {"(", "("},
        {"", ""},
        {"two\nlines", "two\nlines"},
        {"kworker/0:1-events", "kworker/0:1-events"},
        {std::string(80, 'n'), std::string(63, 'n')}, /* cut to the record */
    };
    // The 80-letter name comes back as 63 letters and a terminator, yet the fields after it must
    // still be found past all 80, so each row checks the same numbers whatever its name was.
    for (const row &r : rows) {
        SCOPED_TRACE(r.comm);
        kvo_proc_stat st;
        ASSERT_EQ(kvo_parse_proc_stat(line(r.comm).c_str(), &st), 0);
        EXPECT_EQ(st.pid, 4242u);
        EXPECT_EQ(std::string(st.comm), r.want);
        EXPECT_EQ(st.state, 'S');
        EXPECT_EQ(st.ppid, 17u);
        EXPECT_EQ(st.tty_nr, 34816);
        EXPECT_EQ(st.flags, 4194560u);
        EXPECT_EQ(st.utime, 11u);
        EXPECT_EQ(st.stime, 12u);
        EXPECT_EQ(st.threads, 3u);
        EXPECT_EQ(st.starttime, 987654u);
    }
}

// Each kept field gets a value at a limit of its type, and the text stops right after field 22
// with neither a space nor a newline. Signed values in fields that are not kept, such as -1 in
// field 8 and -100 in field 18, must be accepted too. A ppid of 0 is valid, although a pid of 0 is
// not.
TEST(ProcStat, ValuesAtTheEdgesOfTheirFieldsAreKept)
{
    kvo_proc_stat st;
    /* the last field may end the text; negative tty numbers and the widest
     * start time fit */
    ASSERT_EQ(kvo_parse_proc_stat("1 (init) R 0 1 1 -2147483648 -1 4294967295 0 0 0 0 "
                                  "18446744073709551615 0 0 0 -100 -20 2147483647 0 "
                                  "18446744073709551615",
                                  &st),
              0);
    EXPECT_EQ(st.ppid, 0u);
    EXPECT_EQ(st.tty_nr, INT32_MIN);
    EXPECT_EQ(st.flags, UINT32_MAX);
    EXPECT_EQ(st.utime, UINT64_MAX);
    EXPECT_EQ(st.threads, (uint32_t)INT32_MAX);
    EXPECT_EQ(st.starttime, UINT64_MAX);
}

/* Field n (3..22) of k_rest replaced by text. */
std::string with_field(int n, const char *text)
{
    // Offset 0 is field 3, and each pass of the loop steps over one space. For n = 4 it runs once,
    // leaving at = 2 and end = 4, so exactly "17" is replaced.
    std::string rest = k_rest;
    size_t at = 0;
    for (int i = 3; i < n; i++)
        at = rest.find(' ', at) + 1;
    // The space after the field stays in place, so a text of " 120" for field 10 produces two
    // spaces in a row, which is how the separator cases are made. The search always finds a space
    // because k_rest goes on past field 22.
    size_t end = rest.find(' ', at);
    return line("bash", rest.replace(at, end - at, text).c_str());
}

// Fields that the record does not keep are still checked: field 5 one above the largest uint64 and
// field 8 one below the smallest int64 both reject the whole line. Exactly one space separates
// fields, and a number must use up its field, so "17x" is not read as 17.
TEST(ProcStat, AFieldThatDoesNotParseIsAnErrorNeverAZero)
{
    struct row {
        const char *what;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"no parentheses", "4242 bash S 17 4242"},
        {"no pid", "(bash) " + std::string(k_rest)},
        {"pid not a number", "x42 (bash) " + std::string(k_rest)},
        {"pid zero", "0 (bash) " + std::string(k_rest)},
        {"no space after the name", "4242 (bash)" + std::string(k_rest)},
        {"truncated after the name", "4242 (bash)"},
        {"truncated after the name's space", "4242 (bash) "},
        {"truncated after the state", "4242 (bash) S"},
        {"ends before field 22", "4242 (bash) S 17 4242 4242 0 -1 42"},
        {"field 22 missing", "4242 (bash) S 17 4242 4242 0 4242 0 0 0 0 0 1 2 0 0 20 0 1 0 "},
        {"state of two letters", with_field(3, "SS")},
        {"ppid not a number", with_field(4, "x")},
        {"ppid with a tail", with_field(4, "17x")},
        {"ppid negative", with_field(4, "-1")},
        {"ppid beyond any pid", with_field(4, "2147483648")},
        {"a lone minus", with_field(5, "-")},
        {"dropped field overflows", with_field(5, "18446744073709551616")},
        {"dropped field below int64", with_field(8, "-9223372036854775809")},
        {"tty beyond int32", with_field(7, "2147483648")},
        {"tty below int32", with_field(7, "-2147483649")},
        {"flags beyond 32 bits", with_field(9, "4294967296")},
        {"utime overflows", with_field(14, "18446744073709551616")},
        {"threads negative", with_field(20, "-3")},
        {"start time negative", with_field(22, "-5")},
        {"start time with a tail", with_field(22, "987654x")},
        {"two spaces between fields", with_field(10, " 120")},
        {"a tab between fields", with_field(10, "\t120")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        kvo_proc_stat st;
        // The record starts filled with non-zero bytes, so the zeros expected below can only come
        // from the parser clearing it.
        memset(&st, 0x5A, sizeof st);
        errno = 0;
        EXPECT_EQ(kvo_parse_proc_stat(r.text.c_str(), &st), -1) << r.text;
        EXPECT_EQ(errno, EINVAL);
        /* nothing of the bad text is left for a caller that ignores -1 */
        EXPECT_EQ(st.ppid, 0u);
        EXPECT_EQ(st.starttime, 0u);
        EXPECT_EQ(st.comm[0], '\0');
    }
    errno = 0;
    // Null arguments are reported like bad text, with -1 and EINVAL.
    EXPECT_EQ(kvo_parse_proc_stat(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

/* A child that names itself and waits on a pipe until told to end. */
struct named_child {
    // Stays -1 if pipe or fork fails and goes back to -1 once the child is reaped, so end() knows
    // whether there is anything to wait for.
    pid_t pid = -1;
    // The parent's write end of the pipe. Nothing is ever written to it; closing it is the signal
    // to end.
    int wake = -1;
    explicit named_child(const char *name)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The child must drop its own copy of the write end. While it held one, its read would
            // never see end of file and the child would not exit.
            close(p[1]);
            // Linux keeps at most 15 bytes of a thread name, so a name passed here must fit in
            // that for wait_for_name to match it.
            prctl(PR_SET_NAME, name);
            char c;
            ssize_t n = read(p[0], &c, 1);
            // _exit leaves without running the exit handlers or flushing the stdio buffers that
            // fork copied from the test program.
            _exit(n < 0 ? 1 : 0);
        }
        close(p[0]);
        wake = p[1];
    }
    /* The child has named itself once its stat says so. */
    bool wait_for_name(const char *name)
    {
        // fork returns before the child has reached prctl, and until then its stat shows the name
        // inherited from the parent. Polling 5000 times with a 1 ms sleep allows about five
        // seconds before giving up.
        for (int i = 0; i < 5000; i++) {
            kvo_proc_stat st;
            if (kvo_read_proc_stat((uint32_t)pid, &st) == 0 && strcmp(st.comm, name) == 0)
                return true;
            usleep(1000);
        }
        return false;
    }
    void end()
    {
        // The pipe must be closed before waitpid, because the child leaves its read only at end of
        // file and waiting first would block forever. Both members are reset, so the destructor's
        // call after an explicit end() does nothing.
        if (wake >= 0)
            close(wake);
        wake = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~named_child() { end(); }
};

TEST(ProcStat, ReadsALiveProcessByPidAndThroughItsDirectory)
{
    // Nine bytes holding parentheses, spaces and a newline, so the real kernel text has the same
    // traps as the table above.
    const char *name = "a) b (c\nd";
    named_child c(name);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(c.wait_for_name(name));
    std::string dir = "/proc/" + std::to_string(c.pid);
    // Opened while the child lives, so the descriptor stays tied to this process and not to
    // whichever process later gets the same number.
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);

    kvo_proc_stat by_pid, by_dir;
    ASSERT_EQ(kvo_read_proc_stat((uint32_t)c.pid, &by_pid), 0);
    ASSERT_EQ(kvo_read_proc_stat_at(dirfd, &by_dir), 0);
    for (const kvo_proc_stat *st : {&by_pid, &by_dir}) {
        EXPECT_EQ(st->pid, (uint32_t)c.pid);
        EXPECT_STREQ(st->comm, name);
        EXPECT_EQ(st->ppid, (uint32_t)getpid());
        EXPECT_EQ(st->threads, 1u);
        EXPECT_EQ(st->flags & KVO_PF_KTHREAD, 0u);
        // The child may still be on its way from prctl to the blocking read, so running is as good
        // as sleeping.
        EXPECT_NE(strchr("SR", st->state), nullptr) << st->state;
    }
    // Equal start times show that both routes read the same process.
    EXPECT_EQ(by_pid.starttime, by_dir.starttime);

    /* Ended and reaped: the directory no longer answers, even if the pid
     * is handed out again. */
    c.end();
    // end() also reaps the child. That matters because an unreaped zombie still has a readable
    // stat.
    errno = 0;
    EXPECT_EQ(kvo_read_proc_stat_at(dirfd, &by_dir), -1);
    EXPECT_TRUE(errno == ESRCH || errno == ENOENT) << strerror(errno);
    close(dirfd);
}

TEST(ProcStat, MissingProcessSaysSo)
{
    errno = 0;
    kvo_proc_stat st;
    // errno separates the two kinds of failure: ENOENT for a process that is not there, EINVAL for
    // text that does not parse.
    EXPECT_EQ(kvo_read_proc_stat(test_pid_above_max(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Both the Tgid and the Uid line are required, and the lines around them are skipped. In the first
// row the Uid line is "1000 0 0 0", so reading any column but the first, the real uid, would give
// 0. In the thread row Pid is 4250 and Tgid 4242, which shows that the two are not mixed up.
TEST(ProcStatus, TgidAndRealUidOrAnError)
{
    const std::string head = "Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\n";
    const std::string tail = "Gid:\t100\t100\t100\t100\nFDSize:\t256\n";
    struct row {
        const char *what;
        std::string text;
        int rc;
        uint32_t tgid, ruid;
    } rows[] = {
        {"a process", head + "Tgid:\t4242\nPid:\t4242\nUid:\t1000\t0\t0\t0\n" + tail, 0, 4242, 1000},
        {"a thread of it", head + "Tgid:\t4242\nPid:\t4250\nUid:\t0\t0\t0\t0\n" + tail, 0, 4242, 0},
        {"the widest uid", "Tgid:\t1\nUid:\t4294967295\t0\t0\t0\n", 0, 1, UINT32_MAX},
        {"no Tgid line", head + "Pid:\t4242\nUid:\t1000\t0\t0\t0\n", -1, 0, 0},
        {"no Uid line", head + "Tgid:\t4242\n" + tail, -1, 0, 0},
        {"Tgid not a number", "Tgid:\tx\nUid:\t0\t0\t0\t0\n", -1, 0, 0},
        {"Tgid with a tail", "Tgid:\t42x\nUid:\t0\t0\t0\t0\n", -1, 0, 0},
        {"Tgid zero", "Tgid:\t0\nUid:\t0\t0\t0\t0\n", -1, 0, 0},
        {"Tgid beyond any pid", "Tgid:\t2147483648\nUid:\t0\t0\t0\t0\n", -1, 0, 0},
        {"Uid negative", "Tgid:\t1\nUid:\t-1\t0\t0\t0\n", -1, 0, 0},
        {"Uid beyond 32 bits", "Tgid:\t1\nUid:\t4294967296\t0\t0\t0\n", -1, 0, 0},
        {"Uid with a tail", "Tgid:\t1\nUid:\t10x\t0\t0\t0\n", -1, 0, 0},
        {"empty", "", -1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Starting from 7 makes an expected ruid of 0 meaningful, since it has to be written by
        // the parser. After a failure only errno is checked, not what the record holds.
        kvo_proc_status ps = {7, 7};
        errno = 0;
        EXPECT_EQ(kvo_parse_proc_status(r.text.c_str(), &ps), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(ps.tgid, r.tgid);
            EXPECT_EQ(ps.ruid, r.ruid);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

TEST(ProcStatus, ThisProcessAndOneOfItsThreads)
{
    kvo_proc_status ps;
    ASSERT_EQ(kvo_read_proc_status((uint32_t)getpid(), &ps), 0);
    EXPECT_EQ(ps.tgid, (uint32_t)getpid());
    EXPECT_EQ(ps.ruid, (uint32_t)getuid());
    // Zero means the thread has not published its id yet; no thread has that id.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = gettid();
        // The thread has to stay alive while its status is read, since its /proc entry goes away
        // when it ends.
        while (!done)
            std::this_thread::yield();
    });
    while (tid == 0)
        std::this_thread::yield();
    kvo_proc_status of_thread;
    int rc = kvo_read_proc_status((uint32_t)tid.load(), &of_thread);
    // The thread is stopped and joined before rc is asserted. A failing ASSERT returns from the
    // test at once, and destroying a thread that is still joinable would terminate the whole
    // program.
    done = true;
    t.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(of_thread.tgid, (uint32_t)getpid());
    errno = 0;
    EXPECT_EQ(kvo_read_proc_status(test_pid_above_max(), &ps), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(BootTime, ParseCases)
{
    // Builds a line of 24006 bytes (6 for "intr 1" and 4000 times 6), so the search for btime has
    // to get past a very long line.
    std::string long_intr = "intr 1";
    for (int i = 0; i < 4000; i++)
        long_intr += " 12345";
    struct row {
        const char *what;
        std::string text;
        int rc;
        // ENOENT means that no line starts with btime; EINVAL means that there is one but its
        // value is unusable. A btime in the middle of a line, or as the tail of "xbtime", does not
        // count as one.
        int err;
        int64_t btime;
    } rows[] = {
        {"among the other lines",
         "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5 6\nctxt 7\nbtime 1700000000\nprocesses 9\n", 0, 0,
         1700000000},
        {"first line", "btime 5\ncpu 1\n", 0, 0, 5},
        {"last line without a newline", "cpu 1\nbtime 77", 0, 0, 77},
        {"after a long interrupt line", long_intr + "\nbtime 1600000000\n", 0, 0, 1600000000},
        {"no btime line", "cpu 1\nctxt 7\n", -1, ENOENT, 0},
        {"empty text", "", -1, ENOENT, 0},
        {"only inside another line", "cpu 1 btime 5\nxbtime 6\n", -1, ENOENT, 0},
        {"not a number", "btime soon\n", -1, EINVAL, 0},
        {"no value", "btime \n", -1, EINVAL, 0},
        {"negative", "btime -5\n", -1, EINVAL, 0},
        {"a tail", "btime 12x\n", -1, EINVAL, 0},
        {"beyond 64 bits", "btime 99999999999999999999\n", -1, EINVAL, 0},
        {"beyond int64", "btime 9223372036854775808\n", -1, EINVAL, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // No row expects -42, so finding it again after a failure proves that the output was not
        // touched.
        int64_t bt = -42;
        errno = 0;
        EXPECT_EQ(kvo_parse_boot_time(r.text.c_str(), &bt), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(bt, r.btime);
        } else {
            EXPECT_EQ(errno, r.err);
            EXPECT_EQ(bt, -42); /* left as it was */
        }
    }
}

TEST(BootTime, ThisHostBootedBeforeThisProcessStarted)
{
    int64_t bt = 0;
    ASSERT_EQ(kvo_boot_time(&bt), 0) << strerror(errno);
    EXPECT_GT(bt, 0);
    EXPECT_LE(bt, (int64_t)time(nullptr));
    // A second call has to give the same boot time as the first.
    int64_t again = 0;
    ASSERT_EQ(kvo_boot_time(&again), 0);
    EXPECT_EQ(again, bt);
    EXPECT_EQ(kvo_boot_time(nullptr), -1);
}

struct TempDir : ::testing::Test {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[64] = "/tmp/kvo_proc_read.XXXXXX";
    int dirfd = -1;
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file goes first. The tests create no name
        // but "f", and the result is ignored because a test may have failed before writing it.
        unlinkat(dirfd, "f", 0);
        close(dirfd);
        rmdir(dir);
    }
    void write_file(const std::string &data)
    {
        // O_TRUNC lets a test write again and have only the new data in the file.
        int fd = openat(dirfd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    }
};

TEST_F(TempDir, FileReadsAreCutToFitAndTerminated)
{
    write_file("0123456789");
    // The capacity includes the terminator: 11 holds all ten digits, 5 leaves room for "0123" and
    // 1 for nothing but the terminator. A cut read still returns 0, so the length is what tells
    // the caller how much arrived.
    struct row {
        size_t cap;
        const char *want;
    } rows[] = {{64, "0123456789"}, {11, "0123456789"}, {5, "0123"}, {1, ""}};
    for (const row &r : rows) {
        char buf[64];
        // Filling with 'x' makes a missing terminator show up as extra letters in the comparison.
        memset(buf, 'x', sizeof buf);
        size_t len = 99;
        ASSERT_EQ(kvo_read_file_at(dirfd, "f", buf, r.cap, &len), 0) << r.cap;
        EXPECT_STREQ(buf, r.want);
        EXPECT_EQ(len, strlen(r.want));
    }
    char buf[8];
    size_t len = 99;
    // Unlike the stat readers, which return -1 and set errno, the file readers return the negated
    // error number itself. The length is set to 0 on this failure.
    EXPECT_EQ(kvo_read_file_at(dirfd, "missing", buf, sizeof buf, &len), -ENOENT);
    EXPECT_EQ(len, 0u);
    // A capacity of 0 has no room even for the terminator, so it is an error and not an empty
    // read.
    EXPECT_EQ(kvo_read_file_at(dirfd, "f", buf, 0, &len), -EINVAL);
}

TEST_F(TempDir, WholeReadsTakeEveryByteOfALongFile)
{
    std::string data;
    // Every line holds a different number, so a block that was lost, repeated or swapped would
    // make the comparison fail.
    for (int i = 0; data.size() < 200000; i++)
        data += std::to_string(i) + "\n";
    write_file(data);
    // The old content shows that a read replaces the string and does not append to it. A failed
    // read empties it as well.
    std::string got = "old";
    ASSERT_EQ(kvo_read_whole_at(dirfd, "f", &got), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(kvo_read_whole_at(dirfd, "missing", &got), -ENOENT);
    EXPECT_TRUE(got.empty());
}

TEST_F(TempDir, OffsetReadsLeaveTheDescriptorWhereItWas)
{
    write_file("abcdefgh");
    int fd = openat(dirfd, "f", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[8];
    // Three bytes from offset 5 of "abcdefgh" are "fgh". Eight bytes from offset 6 give a count of
    // 2, so running into the end is a short count and not an error.
    EXPECT_EQ(kvo_pread_full(fd, buf, 3, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "fgh");
    EXPECT_EQ(kvo_pread_full(fd, buf, 8, 6), 2); /* the end of the file */
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe has no offsets, so the error is passed on instead of falling back to a plain read.
    EXPECT_EQ(kvo_pread_full(p[0], buf, 1, 0), -ESPIPE);
    close(p[0]);
    close(p[1]);
}

} // namespace
