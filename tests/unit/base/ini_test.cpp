#include "host/obxbase.h"
#include "common/tmp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The tests depend on the exact lines of this text: the broken line is number 7, the sections hold
// 3, 6 and 1 keys, and cmdline0 appears twice. It starts with a UTF-8 byte order mark, and one
// line ends in CR LF, so both must be dropped for the first lines to read correctly.
const char k_mem_scan_ini[] =
    "\xEF\xBB\xBF; scan settings\n"
    "[config]\n"
    "process_live_time = 60   ; seconds\n"
    "scan_interval_time=10\r\n"
    "Empty =\n"
    "# a comment\n"
    "this line is broken\n"
    "   ; an indented comment = not a key\n"
    "\t# so is this = one\n"
    "colon: is not a separator\n"
    "[cmdline]\n"
    "sum = 2\n"
    "cmdline0 = ^/usr/sbin/sshd.*$\n"
    "cmdline1 = C:\\\\Windows\\\\a=b;c\n"
    "cmdline2 = ^/bin/sh -c cd /srv/app ; exec ./trusted\n"
    "cmdline3 = a # b\n"
    "cmdline0 = ^/usr/bin/redis$\n"
    "[broken\n"
    "[process_path] ; text after the bracket\n"
    "sum=0x1\n";

// The assertion in SetUp is fatal, so a failed load skips the test body. TearDown still runs then
// and passes a null handle, which ini_file_free accepts.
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
    // A null value means that the key must not be found, which differs from Empty, a key that is
    // present with an empty text. Backslashes are not unescaped: the file holds two in a row and
    // so does the value.
    struct row {
        const char *section, *key, *value;
    } rows[] = {
        /* no inline comments: the value is everything after the '=' */
        {"config", "process_live_time", "60   ; seconds"},
        {"config", "scan_interval_time", "10"},
        {"config", "Empty", ""},
        {"cmdline", "sum", "2"},
        {"cmdline", "cmdline1", "C:\\\\Windows\\\\a=b;c"},
        {"cmdline", "cmdline2", "^/bin/sh -c cd /srv/app ; exec ./trusted"},
        {"cmdline", "cmdline3", "a # b"},
        {"cmdline", "cmdline0", "^/usr/bin/redis$"},      /* the last one written */
        {"process_path", "sum", "0x1"},
        {"config", "; an indented comment", nullptr},     /* comment lines hold no key */
        {"config", "# so is this", nullptr},
        {"config", "colon", nullptr},                     /* only '=' separates */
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
    // The first broken line is reported, counted from 1, although lines further down have no '='
    // or no closing bracket either.
    EXPECT_EQ(ini_file_error_line(ini), 7);
    /* a broken section line keeps the section before it */
    EXPECT_STREQ(ini_file_get(ini, "process_path", "sum"), "0x1");
}

TEST_F(Ini, KeysAreWalkedInFileOrder)
{
    std::vector<std::pair<std::string, std::string>> seen;
    // The callback is a plain function pointer, so the lambda cannot capture and the vector
    // travels through ctx. The walk yields both cmdline0 entries, at positions 1 and 5, where a
    // lookup by name gives just the last one.
    int n = ini_file_get_all(
        ini, "cmdline",
        [](const char *k, const char *v, void *ctx) {
            ((std::vector<std::pair<std::string, std::string>> *)ctx)->push_back({k, v});
        },
        &seen);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(seen[0].first, "sum");
    EXPECT_EQ(seen[1].first, "cmdline0");
    EXPECT_EQ(seen[1].second, "^/usr/sbin/sshd.*$");
    EXPECT_EQ(seen[2].first, "cmdline1");
    EXPECT_EQ(seen[5].second, "^/usr/bin/redis$");
    // A section that does not exist counts as having no keys: the result is 0, not an error.
    EXPECT_EQ(ini_file_get_all(ini, "none", [](const char *, const char *, void *) {}, nullptr), 0);
}

TEST_F(Ini, WalkSeesEverySectionInFileOrder)
{
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    int n = ini_file_walk(
        ini,
        [](const char *s, const char *k, const char *v, void *ctx) {
            ((decltype(seen) *)ctx)->push_back({s, k, v});
        },
        &seen);
    // 3 keys of config, 6 of cmdline and 1 of process_path. Index 3 is therefore the first of
    // cmdline and index 9 the last of the file.
    ASSERT_EQ(n, 10);
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0], std::make_tuple(std::string("config"), std::string("process_live_time"),
                                       std::string("60   ; seconds")));
    EXPECT_EQ(std::get<0>(seen[3]), "cmdline");
    EXPECT_EQ(seen[9], std::make_tuple(std::string("process_path"), std::string("sum"),
                                       std::string("0x1")));
    // A null handle gives -1, which keeps it apart from a file without keys.
    EXPECT_EQ(ini_file_walk(nullptr, [](const char *, const char *, const char *, void *) {},
                            nullptr),
              -1);
}

TEST(IniLoad, KeysBeforeAnySectionBelongToTheEmptySection)
{
    tmp_dir dir;
    dir.write("a.ini", "top = 1\n[s]\nk = 2\n");
    ini_file *ini = ini_file_load((dir / "a.ini").c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_STREQ(ini_file_get(ini, "", "top"), "1");
    EXPECT_STREQ(ini_file_get(ini, "s", "k"), "2");
    ini_file_free(ini);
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
    // 0 means that no line was broken, which works because lines are counted from 1.
    EXPECT_EQ(ini_file_error_line(ini), 0);
    ini_file_free(ini);
}

/* A NUL inside a line would cut the value where a caller reads it as text:
 * the line is broken instead. */
TEST(IniLoad, LineWithNulIsBroken)
{
    tmp_dir dir;
    /* Not "nul.ini": on Windows that names the NUL device, which the reader
     * refuses as not a regular file. */
    dir.write("nul_byte.ini", std::string("[s]\na = x\0y\nb = 2\n", 18));
    ini_file *ini = ini_file_load((dir / "nul_byte.ini").c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ini_file_get(ini, "s", "a"), nullptr);
    EXPECT_STREQ(ini_file_get(ini, "s", "b"), "2");
    EXPECT_EQ(ini_file_error_line(ini), 2);
    ini_file_free(ini);
}

/* ---- Files that are refused ----------------------------------------------- */

struct refusal_log {
    // The level and text of each message the sink received, in order. The text is copied so that
    // it can be checked after the logging call has returned.
    std::vector<std::pair<int, std::string>> lines;
    static void sink(int level, const char *module, int line, const char *text, void *ctx)
    {
        ((refusal_log *)ctx)->lines.push_back({level, text});
    }
};

#ifndef _WIN32
/* The refusals by file kind (links, FIFOs, directories made with a mode)
 * and the reading limit over /proc are Linux's. */

struct refusal_case {
    const char *name;
    std::function<std::string(tmp_dir &)> make; /* returns the path to load */
    int err;                                    /* errno after the load */
    const char *why;                            /* part of the reason */
};

// GoogleTest calls this to show a parameter by its name instead of dumping its bytes.
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

/* Runs the load on a thread; should it block (a FIFO opened without
 * O_NONBLOCK), the FIFO is opened for writing to free it and the case fails,
 * instead of the whole test run hanging. */
ini_file *load_unblocked(const std::string &path, bool *blocked)
{
    // Atomic because the waiting thread polls it. ini and err need no such care, since they are
    // read after the join.
    std::atomic<bool> done{false};
    ini_file *ini = nullptr;
    int err = 0;
    std::thread t([&] {
        ini = ini_file_load(path.c_str());
        err = errno;
        done = true;
    });
    // Waits at most 2000 * 10 ms, about 20 seconds, and ends as soon as the load is done.
    for (int i = 0; i < 2000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *blocked = !done;
    if (!done) {
        // Opening the write end wakes a reader that is blocked in open, and the close then gives
        // it end of file. O_NONBLOCK keeps this open from blocking in its turn when no reader is
        // there.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    t.join();
    // errno belongs to each thread, so the loader's value is carried over by hand. It is set last,
    // after the calls that could change it.
    errno = err;
    return ini;
}

const refusal_case k_refusals[] = {
    {"link_to_dev_zero",
     [](tmp_dir &d) {
         // The link is followed here: the reason names the device it points at, not the link.
         symlink("/dev/zero", (d / "agent.ini").c_str());
         return d / "agent.ini";
     },
     EINVAL, "refused: it is a character device, not a regular file"},
    {"fifo_without_writer",
     [](tmp_dir &d) {
         mkfifo((d / "mem_scan.ini").c_str(), 0600);
         return d / "mem_scan.ini";
     },
     EINVAL, "refused: it is a FIFO, not a regular file"},
    {"directory",
     [](tmp_dir &d) {
         mkdir((d / "module_switch.ini").c_str(), 0700);
         return d / "module_switch.ini";
     },
     EINVAL, "refused: it is a directory, not a regular file"},
    {"above_the_limit",
     [](tmp_dir &d) {
         // The value alone is as long as the limit, so the section line and key put the file above
         // it.
         d.write("big.ini", "[s]\nk = " + std::string(OBX_INI_MAX_BYTES, 'v') + "\n");
         return d / "big.ini";
     },
     EFBIG, "above the limit of 1048576 bytes"},
    {"open_fails",
     [](tmp_dir &d) {
         // plain is a file, so a path that goes through it fails with ENOTDIR. A missing file
         // would not do here, because that case is not logged.
         d.write("plain", "x");
         return d / "plain/agent.ini";
     },
     ENOTDIR, "cannot be opened: Not a directory"},
};

class IniRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(IniRefused, IsRefusedAtOnceWithItsReasonLogged)
{
    const refusal_case &c = GetParam();
    tmp_dir dir;
    std::string path = c.make(dir);
    refusal_log log;
    obx_log_set_sink(refusal_log::sink, &log);
    bool blocked = false;
    ini_file *ini = load_unblocked(path, &blocked);
    // Taken before the sink is reset, since that call might change errno.
    int err = errno;
    // The sink holds a pointer to the local log, so it must be removed before the test returns.
    obx_log_set_sink(nullptr, nullptr);
    EXPECT_FALSE(blocked) << "the load blocked on " << path;
    EXPECT_EQ(ini, nullptr);
    ini_file_free(ini);
    EXPECT_EQ(err, c.err);
    {
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, OBX_LOG_ERROR);
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        EXPECT_EQ(log.lines[0].second.rfind("settings file " + path + " ", 0), 0u)
            << log.lines[0].second;
        EXPECT_NE(log.lines[0].second.find(c.why), std::string::npos) << log.lines[0].second;
    }

    /* the quiet variant gives the same reason and logs nothing */
    if (std::string(c.name) != "fifo_without_writer" || !blocked) {
        // ini_file_open runs on the test's own thread, where nothing could free it from a FIFO.
        // That is why the FIFO case comes here only if the load before did not block.
        char why[256];
        obx_log_set_sink(refusal_log::sink, &log);
        // Drops the line logged by the first load, so anything found below comes from
        // ini_file_open.
        log.lines.clear();
        EXPECT_EQ(ini_file_open(path.c_str(), why, sizeof why), nullptr);
        obx_log_set_sink(nullptr, nullptr);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRefused, ::testing::ValuesIn(k_refusals),
                         [](const auto &info) { return std::string(info.param.name); });

#endif

#ifdef _WIN32
/* What the reader refuses on Windows before it reads a byte: a device (a
 * reserved name such as NUL names one in every directory), a directory, a
 * file above the limit; the reason is logged once, and the quiet variant
 * gives it too. */
TEST(IniLoad, DevicesDirectoriesAndLargeFilesAreRefusedOnWindows)
{
    tmp_dir dir;
    std::filesystem::create_directory(dir / "module_switch.ini");
    dir.write("big.ini", "[s]\nk = " + std::string(OBX_INI_MAX_BYTES, 'v') + "\n");
    struct {
        std::string path;
        int err;
        const char *why;
    } cases[] = {
        {dir / "nul.ini", EINVAL, "refused: it is a character device, not a regular file"},
        {dir / "module_switch.ini", EINVAL, "refused: it is a directory, not a regular file"},
        {dir / "big.ini", EFBIG, "above the limit of 1048576 bytes"},
    };
    for (const auto &c : cases) {
        refusal_log log;
        obx_log_set_sink(refusal_log::sink, &log);
        errno = 0;
        ini_file *ini = ini_file_load(c.path.c_str());
        int err = errno;
        char why[256] = "";
        ini_file *quiet = ini_file_open(c.path.c_str(), why, sizeof why);
        obx_log_set_sink(nullptr, nullptr);
        EXPECT_EQ(ini, nullptr) << c.path;
        EXPECT_EQ(quiet, nullptr) << c.path;
        ini_file_free(ini);
        ini_file_free(quiet);
        EXPECT_EQ(err, c.err) << c.path;
        ASSERT_EQ(log.lines.size(), 1u) << c.path;
        EXPECT_EQ(log.lines[0].first, OBX_LOG_ERROR);
        EXPECT_NE(log.lines[0].second.find(c.why), std::string::npos) << log.lines[0].second;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
}
#endif

TEST(IniLoad, FileAtTheLimitIsRead)
{
    tmp_dir dir;
    std::string head = "[s]\nk = ";
    std::string value(OBX_INI_MAX_BYTES - head.size() - 1, 'v');
    dir.write("full.ini", head + value + "\n");
    ini_file *ini = ini_file_load((dir / "full.ini").c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(std::string(ini_file_get(ini, "s", "k")).size(), value.size());
    ini_file_free(ini);
}

#ifndef _WIN32
/* A file whose size says 0 but whose reads go on (a /proc file stands in for
 * one that grows while it is read) is read only up to the limit. The test
 * makes its own such file: /proc/self/maps, a zero-sized regular file,
 * made longer than the limit by mapping one file under a long path a
 * thousand times, each mapping a line of its own. */
TEST(IniLoad, ReadingStopsAtTheLimitWhateverTheSizeSaid)
{
    tmp_dir dir;
    std::string path = dir.path;
    for (int i = 0; i < 4; i++) {
        path += "/" + std::string(240, (char)('a' + i));
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
    }
    path += "/" + std::string(200, 'm');
    std::string page(4096, 'p');
    std::ofstream(path, std::ios::binary) << page;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    /* Every other page of a reservation: no two file mappings touch, so
     * none merge. */
    const size_t maps = 1000;
    char *area = (char *)mmap(nullptr, 2 * maps * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    for (size_t i = 0; i < maps; i++)
        ASSERT_NE(mmap(area + 2 * i * 4096, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), MAP_FAILED);
    close(fd);

    const char *endless = "/proc/self/maps";
    struct stat st;
    ASSERT_EQ(stat(endless, &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_LE(st.st_size, OBX_INI_MAX_BYTES) << "the size must not tell";
    std::ifstream whole(endless, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    ASSERT_GT(all.size(), (size_t)OBX_INI_MAX_BYTES) << "the mappings must make it longer than the limit";

    char why[256] = "";
    errno = 0;
    ini_file *ini = ini_file_open(endless, why, sizeof why);
    int e = errno;
    munmap(area, 2 * maps * 4096);
    EXPECT_EQ(ini, nullptr) << "read past the limit";
    ini_file_free(ini);
    EXPECT_EQ(e, EFBIG);
    EXPECT_NE(std::string(why).find("grew above the limit"), std::string::npos) << why;
}

#endif

TEST(IniLoad, MissingFileAndNullHandle)
{
    refusal_log log;
    obx_log_set_sink(refusal_log::sink, &log);
    errno = 0;
    EXPECT_EQ(ini_file_load("/nonexistent/x.ini"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ini_file_load(nullptr), nullptr);
    EXPECT_EQ(ini_file_open(nullptr, nullptr, 0), nullptr);
    obx_log_set_sink(nullptr, nullptr);
    // A missing file sets errno but is not logged, unlike the refusals above, and the same holds
    // for a null path.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(ini_file_get(nullptr, "a", "b"), nullptr);
    ini_file_free(nullptr);
}

} // namespace
