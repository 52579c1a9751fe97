/* The spool on real files: order and sequence across reopen, torn tails
 * cut and damaged records passed over at open, foreign entries at a spool
 * file's name set aside, a child killed while appending, the byte cap and
 * its log, a failed sync, segments removed behind the head. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/posix_win.h"
#include "../common/win_process.h"
#endif

#include <algorithm>

#include "common/log_capture.h"
#include "host/obxbase.h"
#include "platform/win32.h"
#include "upload_test_util.h"

namespace {

// Checks the spool by appending, closing, changing or killing something, opening again and
// comparing the queued texts and counters. Most tests work in a temporary directory of their own
// through the small helpers here, with limits chosen so that the cap or the segment size is
// reached after a few records. A batch from spool_peek takes nothing off the queue; records leave
// when a sequence number is acknowledged, which covers everything up to it. The batch is freed
// separately, so sequence numbers needed later are copied out first.
spool_limits limits(uint64_t max_bytes = 1 << 20, uint32_t seg = 1 << 20)
{
    return spool_limits{max_bytes, seg, 64 * 1024};
}

spool *open_spool(const up_tmp &t, const spool_limits &l)
{
    char why[256] = "";
    spool *s = spool_open(t.path.c_str(), "events", &l, why, sizeof why);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed open
    // therefore reaches the caller as null.
    EXPECT_NE(s, nullptr) << why;
    return s;
}

int32_t collect_text(void *arg, uint64_t, const char *data, uint32_t len)
{
    ((std::vector<std::string> *)arg)->emplace_back(data, len);
    return 0;
}

/* What a tool's read-only walk shows after record number after_seq. */
std::vector<std::string> walked_texts(const up_tmp &t, uint64_t after_seq)
{
    std::vector<std::string> walked;
    char why[256] = "";
    EXPECT_GE(spool_read_pending(t.path.c_str(), "events", after_seq, collect_text, &walked, why,
                                 sizeof why), 0)
        << why;
    return walked;
}

/* Opens a spool whose damage the open logs, keeping the lines off the output. */
spool *open_spool_quietly(const up_tmp &t, const spool_limits &l)
{
    test_log log;
    log.install(TEST_LOG_QUIET);
    spool *s = open_spool(t, l);
    log.remove();
    return s;
}

void append(spool *s, const std::string &text)
{
    ASSERT_EQ(spool_append(s, text.data(), (uint32_t)text.size()), 0);
}

std::vector<std::string> seg_files(const up_tmp &t)
{
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(t.path))
        if (e.path().extension() == ".seg")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* Records a sink gave up on leave the spool like delivered ones but count
 * as dropped, across a reopen too. */
TEST(Spool, GivenUpRecordsCountAsDroppedNotSent)
{
    up_tmp t;
    auto l = limits();
    spool *s = open_spool(t, l);
    append(s, "a");
    append(s, "too large");
    append(s, "c");
    spool_batch b{};
    ASSERT_EQ(spool_peek(s, &b, 3, 1 << 20), 3);
    // Acknowledges up to the third record and says one of those three was given up: sent 2,
    // dropped 1.
    ASSERT_EQ(spool_ack_counted(s, b.recs[2].seq, 1), 0);
    spool_batch_free(&b);
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.sent, 2u);
    EXPECT_EQ(st.dropped, 1u);
    EXPECT_EQ(st.queued, 0u);
    spool_close(s);
    s = open_spool(t, l);
    spool_get_stats(s, &st);
    EXPECT_EQ(st.sent, 2u);
    EXPECT_EQ(st.dropped, 1u);
    spool_close(s);
}

TEST(Spool, KeepsOrderAndSequenceAcrossReopenAndAck)
{
    up_tmp t;
    auto l = limits();
    spool *s = open_spool(t, l);
    append(s, "a");
    append(s, "bb");
    append(s, "ccc");
    spool_batch b{};
    ASSERT_EQ(spool_peek(s, &b, 2, 1 << 20), 2);
    EXPECT_EQ(b.recs[0].seq + 1, b.recs[1].seq);
    // Kept aside because the batch is freed before the later comparisons.
    uint64_t first_seq = b.recs[0].seq;
    // Two records were peeked but one is acknowledged, so "bb" must be offered again after the
    // reopen.
    ASSERT_EQ(spool_ack(s, b.recs[0].seq), 0);
    spool_batch_free(&b);
    spool_close(s);

    s = open_spool(t, l);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"bb", "ccc"}));
    append(s, "d");
    ASSERT_EQ(spool_peek(s, &b, 10, 1 << 20), 3);
    // "a" had first_seq, "bb" and "ccc" the next two, so "d" gets first_seq + 3.
    EXPECT_EQ(b.recs[2].seq, first_seq + 3) << "sequence continues after a reopen";
    spool_stats st;
    spool_get_stats(s, &st);
    // The one acknowledged before the reopen; the counter survives the close.
    EXPECT_EQ(st.sent, 1u);
    EXPECT_EQ(st.queued, 3u);
    ASSERT_EQ(spool_ack(s, b.recs[2].seq), 0);
    spool_batch_free(&b);
    spool_close(s);

    s = open_spool(t, l);
    EXPECT_TRUE(queued_texts(s).empty()) << "acknowledged records stay gone";
    append(s, "e");
    ASSERT_EQ(spool_peek(s, &b, 10, 1 << 20), 1);
    // Nothing was queued at this open, so the next number cannot come from a waiting record and
    // has to be remembered in some other way.
    EXPECT_EQ(b.recs[0].seq, first_seq + 4) << "sequence is not reused once everything is sent";
    spool_batch_free(&b);
    spool_close(s);
}

TEST(Spool, RefusesEmptyAndOversizedPayloads)
{
    up_tmp t;
    spool *s = open_spool(t, limits());
    // One byte over the record limit set in limits(); exactly 64 KiB is still accepted below.
    std::string big(64 * 1024 + 1, 'x');
    EXPECT_EQ(spool_append(s, "", 0), -2);
    EXPECT_EQ(spool_append(s, big.data(), (uint32_t)big.size()), -2);
    EXPECT_EQ(spool_append(s, big.data(), 64 * 1024), 0);
    spool_close(s);
}

/* A tail damaged in every way a crash or a bad disk can leave it: the last
 * record goes, the earlier ones stay whole, appends go on after it. */
struct tail_case {
    const char *name;
    int64_t cut_from_end; /* bytes removed from the end; 0 none */
    int64_t flip_from_end; /* byte flipped, counted from the end; 0 none */
    const char *garbage;   /* bytes appended */
};

TEST(Spool, CutsATornOrDamagedTailAtOpen)
{
    // Offsets count back from the end of the last record, which is 20 header bytes plus 8 payload
    // bytes, 28 in all. Cutting 25 leaves 3 of its header; flipping the byte 23 from the end hits
    // header offset 5. Change the length of the third text and these numbers must change too.
    const tail_case cases[] = {
        {"header cut", 8 + 20 - 3, 0, nullptr},      /* 3 bytes of the last header left */
        {"payload cut", 3, 0, nullptr},
        {"payload byte flipped", 0, 2, nullptr},
        {"length byte flipped", 0, 8 + 20 - 5, nullptr},
        {"garbage after the last record", 0, 0, "\x31\x53\x56\x4b\xff\xff"},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.name);
        up_tmp t;
        auto l = limits();
        spool *s = open_spool(t, l);
        append(s, "first");
        append(s, "second");
        append(s, "thirdAAA"); /* 8 bytes */
        spool_close(s);
        std::string seg = t / seg_files(t).back();
        std::string bytes = read_file(seg);
        // The garbage holds no zero byte, so appending it as a C string adds all of it.
        if (c.garbage) {
            bytes += c.garbage;
        } else {
            if (c.flip_from_end)
                bytes[bytes.size() - c.flip_from_end] ^= 0x40;
            bytes.resize(bytes.size() - c.cut_from_end);
        }
        // The stream is a temporary and closes here, before the spool reads the file again.
        std::ofstream(seg, std::ios::binary | std::ios::trunc) << bytes;

        s = open_spool(t, l);
        std::vector<std::string> want = {"first", "second"};
        // Garbage lies behind a whole third record, so that one must survive; in the other cases
        // it is the damaged one.
        if (c.garbage)
            want.push_back("thirdAAA");
        EXPECT_EQ(queued_texts(s), want);
        spool_stats st;
        spool_get_stats(s, &st);
        EXPECT_GT(st.cut_at_open, 0u);
        append(s, "fourth");
        spool_close(s);
        // Read from disk once more: damaged bytes left in front of "fourth" would hide it or show
        // up here.
        s = open_spool(t, l);
        want.push_back("fourth");
        EXPECT_EQ(queued_texts(s), want) << "an append after the cut reads back whole";
        spool_close(s);
    }
}

/* The head segment ends before the head: cut below it at the open (bad
 * bytes before the head), shortened by a bad disk, or gone. What is
 * appended after that open must read back after the next one, not be
 * taken as already delivered because it lies behind the head. */
TEST(Spool, AnAppendAfterTheHeadSegmentEndsBeforeTheHeadIsKept)
{
    enum damage { GARBLED, SHORTENED, REMOVED };
    const struct {
        const char *name;
        damage how;
    } cases[] = {{"garbled before the head", GARBLED},
                 {"shortened below the head", SHORTENED},
                 {"removed", REMOVED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        up_tmp t;
        auto l = limits();
        spool *s = open_spool(t, l);
        append(s, "first");
        append(s, "second");
        append(s, "third");
        spool_batch b{};
        ASSERT_EQ(spool_peek(s, &b, 3, 1 << 20), 3);
        ASSERT_EQ(spool_ack(s, b.recs[2].seq), 0); /* head at the segment's end */
        spool_batch_free(&b);
        spool_close(s);
        std::string seg = t / seg_files(t).back();
        std::string bytes = read_file(seg);
        if (c.how == GARBLED)
            std::ofstream(seg, std::ios::binary | std::ios::trunc) << std::string(bytes.size(), 'x');
        else if (c.how == SHORTENED)
            std::ofstream(seg, std::ios::binary | std::ios::trunc) << bytes.substr(0, 10);
        else
            ASSERT_EQ(unlink(seg.c_str()), 0);

        s = open_spool(t, l);
        EXPECT_TRUE(queued_texts(s).empty());
        append(s, "fourth");
        spool_close(s);
        s = open_spool(t, l);
        EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"fourth"}));
        spool_close(s);
    }
}

/* A head file whose CRC checks out but which names a segment number that
 * no segment's name can hold (8 digits) is one the spool never wrote: taken
 * as damaged, so every record is kept and delivered again, rather than the
 * segments "behind" it removed and appends made to a name never read. */
TEST(Spool, AHeadNamingASegmentNoNameCanHoldIsTakenAsDamaged)
{
    up_tmp t;
    auto l = limits();
    spool *s = open_spool(t, l);
    append(s, "first");
    append(s, "second");
    spool_batch b{};
    ASSERT_EQ(spool_peek(s, &b, 1, 1 << 20), 1);
    ASSERT_EQ(spool_ack(s, b.recs[0].seq), 0);
    spool_batch_free(&b);
    spool_close(s);
    std::string ack = read_file(t / "events.ack");
    ASSERT_EQ(ack.size(), 44u);
    uint32_t seg = 100000000u;
    memcpy(&ack[4], &seg, 4);
    uint32_t crc = morvel_crc32(ack.data(), 40);
    memcpy(&ack[40], &crc, 4);
    std::ofstream(t / "events.ack", std::ios::binary | std::ios::trunc) << ack;

    test_log log;
    log.install(TEST_LOG_QUIET);
    s = open_spool(t, l);
    log.remove();
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(log.count_containing("head file damaged", OBX_LOG_WARN), 1) << log.dump();
    append(s, "third");
    spool_close(s);
    s = open_spool(t, l);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"first", "second", "third"}));
    spool_close(s);
}

/* What writers killed while appending rounds 0 to rounds - 1 leave: only
 * whole records, each round's in order from its first, numbered in
 * sequence. */
void expect_whole_rounds(const up_tmp &t, const spool_limits &l, int rounds)
{
    spool *s = open_spool(t, l);
    spool_batch b{};
    int32_t n = spool_peek(s, &b, 1u << 30, (size_t)1 << 40);
    ASSERT_GT(n, 5);
    int last_round = -1, next_i = 0;
    for (int32_t k = 0; k < n; k++) {
        std::string text(b.recs[k].text, b.recs[k].len);
        int round = -1, i = -1;
        ASSERT_EQ(sscanf(text.c_str(), "{\"round\":%d,\"i\":%d", &round, &i), 2) << text;
        ASSERT_EQ(text.back(), '}') << "torn record: " << text;
        if (round != last_round) {
            ASSERT_EQ(round, last_round + 1);
            last_round = round;
            next_i = 0;
        }
        ASSERT_EQ(i, next_i) << "a record missing or doubled in round " << round;
        next_i++;
        if (k > 0) {
            ASSERT_EQ(b.recs[k].seq, b.recs[k - 1].seq + 1);
        }
    }
    EXPECT_EQ(last_round, rounds - 1);
    spool_batch_free(&b);
    spool_close(s);
}

#ifndef _WIN32
TEST(Spool, AChildKilledWhileAppendingLeavesOnlyWholeRecordsInOrder)
{
    up_tmp t;
    auto l = limits(64 << 20, 64 << 10); /* small segments: kills also land on rollovers */
    for (int round = 0; round < 5; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char why[256];
            spool *s = spool_open(t.path.c_str(), "events", &l, why, sizeof why);
            if (!s)
                _exit(3);
            for (int i = 0;; i++) {
                std::string text = "{\"round\":" + std::to_string(round) + ",\"i\":" +
                                   std::to_string(i) + ",\"pad\":\"" + std::string(i % 300, 'p') +
                                   "\"}";
                if (spool_append(s, text.data(), (uint32_t)text.size()) != 0)
                    _exit(4);
            }
        }
        usleep(20000 + round * 7000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    }
    expect_whole_rounds(t, l, 5);
}
#else
/* The same with Windows writers (tests/spool_writer.exe), each ended by
 * TerminateProcess once it has appended its first records. */
TEST(Spool, AWriterTerminatedWhileAppendingLeavesOnlyWholeRecordsInOrder)
{
    up_tmp t;
    auto l = limits(64 << 20, 64 << 10); /* the writer's limits */
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string writer = std::string(self);
    writer = writer.substr(0, writer.find_last_of("\\/")) + "\\spool_writer.exe";
    for (int round = 0; round < 5; round++) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out_r, out_w;
        ASSERT_TRUE(CreatePipe(&out_r, &out_w, &sa, 0));
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        std::string cmd = "\"" + writer + "\" \"" + t.path + "\" " + std::to_string(round);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out_w;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(test_create_process(cmd.data(), TRUE, 0, nullptr, &si, &pi));
        CloseHandle(out_w);
        char buf[16] = "";
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(out_r, buf, 5, &got, nullptr) && got == 5) << "the writer ended early";
        EXPECT_EQ(std::string(buf, 5), "ready");
        /* Past its first records it appends without pause: the end lands
         * anywhere in an append. */
        TerminateProcess(pi.hProcess, 99);
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 99u) << "the writer stopped by itself";
        CloseHandle(out_r);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    expect_whole_rounds(t, l, 5);
}
#endif

TEST(Spool, CapDropsTheOldestAndCountsThemAcrossReopen)
{
    up_tmp t;
    /* Each record: 20 header + 10 payload = 30 bytes; room for 10. */
    auto l = limits(300, 90);
    spool *s = open_spool(t, l);
    for (int i = 0; i < 25; i++) {
        char text[16];
        snprintf(text, sizeof text, "record%04d", i);
        append(s, text);
    }
    spool_stats st;
    spool_get_stats(s, &st);
    // 25 records are 750 bytes against a cap of 300: records 0 to 14 go, 15 to 24 stay.
    EXPECT_EQ(st.queued, 10u);
    EXPECT_EQ(st.dropped, 15u);
    EXPECT_LE(st.queued_bytes, 300u);
    std::vector<std::string> q = queued_texts(s);
    ASSERT_EQ(q.size(), 10u);
    EXPECT_EQ(q.front(), "record0015");
    EXPECT_EQ(q.back(), "record0024");
    EXPECT_LE(seg_files(t).size(), 5u) << "segments wholly dropped are removed";
    spool_close(s);

    s = open_spool(t, l);
    spool_get_stats(s, &st);
    EXPECT_EQ(st.dropped, 15u);
    EXPECT_EQ(queued_texts(s).front(), "record0015") << "dropped records do not come back";
    spool_close(s);
}

TEST(Spool, RecordsDroppedDuringADeliveryAreNotCountedAsSent)
{
    up_tmp t;
    auto l = limits(120, 1 << 20); /* four 30-byte records */
    spool *s = open_spool(t, l);
    for (const char *x : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd"})
        append(s, x);
    spool_batch b{};
    ASSERT_EQ(spool_peek(s, &b, 4, 1 << 20), 4);
    uint64_t last = b.recs[3].seq;
    append(s, "eeeeeeeeee"); /* drops "a" while the batch is out */
    append(s, "ffffffffff"); /* drops "b" */
    // The acknowledgement reaches back over "a" and "b", but the cap has already counted them as
    // dropped. Just "c" and "d" may be added to sent, or the two counters would exceed the records
    // appended.
    ASSERT_EQ(spool_ack(s, last), 0);
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.sent, 2u);
    EXPECT_EQ(st.dropped, 2u);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"eeeeeeeeee", "ffffffffff"}));
    spool_batch_free(&b);
    spool_close(s);
}

TEST(Spool, AcknowledgedSegmentsAreRemovedAndFilesArePrivate)
{
    up_tmp t;
    std::string dir = t / "upload";
    auto l = limits(1 << 20, 100);
    char why[256];
    spool *s = spool_open(dir.c_str(), "events", &l, why, sizeof why);
    ASSERT_NE(s, nullptr) << why;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(spool_append(s, "0123456789", 10), 0);
    spool_batch b{};
    spool_peek(s, &b, 100, 1 << 20);
    ASSERT_EQ(spool_ack(s, b.recs[b.n - 1].seq), 0);
    spool_batch_free(&b);
    int segs = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
#ifndef _WIN32
        /* Modes: on Windows a file takes its directory's ACL. */
        struct stat st;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
#endif
        segs += e.path().extension() == ".seg";
    }
    EXPECT_EQ(segs, 1) << "only the segment being written stays";
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    spool_close(s);
}

/* Twelve records of 30 bytes in 100-byte segments: three a segment,
 * events.00000001.seg to events.00000004.seg. */
std::vector<std::string> fill_four_segments(const up_tmp &t, const spool_limits &l)
{
    std::vector<std::string> texts;
    spool *s = open_spool(t, l);
    for (int i = 0; i < 12; i++) {
        char text[16];
        snprintf(text, sizeof text, "record%04d", i);
        texts.push_back(text);
        EXPECT_EQ(spool_append(s, text, 10), 0);
    }
    spool_close(s);
    EXPECT_EQ(seg_files(t).size(), 4u);
    return texts;
}

/* What a local user or a bad disk leaves at a spool file's name. Each is
 * set aside by name (a link removed, its target untouched; anything else
 * renamed to <name>.aside, never opened for writing), counted and logged
 * with its own reason, and the spool opens with every other record and
 * takes new ones. */
struct planted_case {
    const char *what;
    const char *reason; /* in the log line */
    bool renamed;       /* kept as <name>.aside; else removed */
    int (*plant)(const std::string &at, const std::string &victim);
};

#ifndef _WIN32
int plant_link(const std::string &at, const std::string &victim) { return symlink(victim.c_str(), at.c_str()); }
int plant_fifo(const std::string &at, const std::string &) { return mkfifo(at.c_str(), 0600); }
#endif
int plant_dir(const std::string &at, const std::string &) { return mkdir(at.c_str(), 0700); }
int plant_hard_link(const std::string &at, const std::string &victim) { return link(victim.c_str(), at.c_str()); }

TEST(Spool, SetsAsideWhatIsNotASpoolFileAndDeliversTheRest)
{
    /* Windows: no FIFOs, and Wine cannot make a reparse point the file
     * calls see. */
    const planted_case kinds[] = {
#ifndef _WIN32
        {"symbolic link", "is a symbolic link", false, plant_link},
        {"FIFO", "is a FIFO", true, plant_fifo},
#endif
        {"directory", "is a directory", true, plant_dir},
        {"hard link to another file", "is a file with other hard links", true, plant_hard_link},
    };
    struct {
        const char *name;
        std::vector<int> lost; /* records that were in the file replaced */
    } places[] = {
        {"events.00000002.seg", {3, 4, 5}},   /* in the middle */
        {"events.00000004.seg", {9, 10, 11}}, /* the tail */
        {"events.ack", {}},                   /* the head: every record kept again */
    };
    for (const planted_case &k : kinds)
        for (const auto &p : places) {
            SCOPED_TRACE(std::string(k.what) + " at " + p.name);
            up_tmp t;
            auto l = limits(1 << 20, 100);
            std::vector<std::string> texts = fill_four_segments(t, l);
            std::string victim = t / "victim";
            std::ofstream(victim) << "keep";
            std::string at = t / p.name;
            unlink(at.c_str());
            ASSERT_EQ(k.plant(at, victim), 0) << strerror(errno);

            test_log log;
            log.install(TEST_LOG_QUIET);
            spool *s = open_spool(t, l);
            log.remove();
            ASSERT_NE(s, nullptr);
            std::vector<std::string> want;
            for (int i = 0; i < 12; i++)
                if (std::find(p.lost.begin(), p.lost.end(), i) == p.lost.end())
                    want.push_back(texts[i]);
            EXPECT_EQ(queued_texts(s), want);
            spool_stats st;
            spool_get_stats(s, &st);
            EXPECT_EQ(st.set_aside, 1u);
            EXPECT_EQ(log.count_containing(std::string(p.name) + " " + k.reason, OBX_LOG_WARN), 1)
                << log.dump();
            EXPECT_FALSE(log.contains("No such file or directory")) << log.dump();
            EXPECT_EQ(read_file(victim), "keep") << "the planted entry's target is never written";
            struct stat ls;
            if (k.renamed) {
                ASSERT_EQ(lstat((at + ".aside").c_str(), &ls), 0) << "kept aside under its new name";
                EXPECT_FALSE(S_ISREG(ls.st_mode) && ls.st_nlink == 1);
            } else {
                EXPECT_FALSE(std::filesystem::exists(at + ".aside"));
            }
            /* New records are taken and read back after a reopen, past the
             * place of the planted entry. */
            for (int i = 0; i < 4; i++) {
                std::string x = "new" + std::to_string(i) + "xxxxxx";
                ASSERT_EQ(spool_append(s, x.data(), (uint32_t)x.size()), 0);
                want.push_back(x);
            }
            spool_close(s);
            s = open_spool(t, l);
            EXPECT_EQ(queued_texts(s), want);
            spool_close(s);
            EXPECT_EQ(read_file(victim), "keep");
        }
    /* Planted while the spool is open, at the name the next segment takes:
     * set aside when the spool gets there, and the record is taken. */
    for (const planted_case &k : kinds) {
        SCOPED_TRACE(std::string(k.what) + " at the next segment's name");
        up_tmp t;
        auto l = limits(1 << 20, 100);
        spool *s = open_spool(t, l);
        for (int i = 0; i < 3; i++)
            append(s, "0123456789");
        std::string victim = t / "victim";
        std::ofstream(victim) << "keep";
        ASSERT_EQ(k.plant(t / "events.00000002.seg", victim), 0) << strerror(errno);
        test_log log;
        log.install(TEST_LOG_QUIET);
        append(s, "abcdefghij");
        log.remove();
        EXPECT_EQ(log.count_containing(std::string("events.00000002.seg ") + k.reason, OBX_LOG_WARN), 1)
            << log.dump();
        spool_stats st;
        spool_get_stats(s, &st);
        EXPECT_EQ(st.set_aside, 1u);
        EXPECT_EQ(st.write_failures, 0u);
        spool_close(s);
        s = open_spool(t, l);
        EXPECT_EQ(queued_texts(s).size(), 4u);
        spool_close(s);
        EXPECT_EQ(read_file(victim), "keep");
    }
}

/* One damaged byte inside a segment costs the record it is in, not the
 * whole records after it: the open passes over the damaged bytes to the
 * next record whose header and CRC check out and counts them. Only damage
 * with nothing whole after it (a torn tail) is cut off. */
TEST(Spool, PassesOverADamagedRecordAndKeepsTheWholeOnesAfterIt)
{
    const uint32_t rec = 30; /* 20-byte header, 10-byte payload */
    struct {
        const char *what;
        std::vector<uint32_t> flips; /* byte offsets flipped */
        std::vector<int> lost;
        uint64_t skipped_bytes, cut_bytes;
        int regions; /* damaged runs passed over, a line each */
    } cases[] = {
        {"payload of record 10", {10 * rec + 25}, {10}, rec, 0, 1},
        {"magic of record 10", {10 * rec + 1}, {10}, rec, 0, 1},
        {"length of record 10, still inside the file", {10 * rec + 4}, {10}, rec, 0, 1},
        {"length of record 10, past the file's end", {10 * rec + 7}, {10}, rec, 0, 1},
        {"sequence number of record 10", {10 * rec + 8}, {10}, rec, 0, 1},
        {"CRC of record 10", {10 * rec + 17}, {10}, rec, 0, 1},
        {"payload of the first record", {25}, {0}, rec, 0, 1},
        {"records 5 and 6", {5 * rec + 22, 6 * rec + 22}, {5, 6}, 2 * rec, 0, 1},
        {"records 3 and 30", {3 * rec + 22, 30 * rec + 22}, {3, 30}, 2 * rec, 0, 2},
        {"payload of the last record: a torn tail", {39 * rec + 25}, {39}, 0, rec, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        up_tmp t;
        auto l = limits();
        spool *s = open_spool(t, l);
        std::vector<std::string> texts;
        for (int i = 0; i < 40; i++) {
            char text[16];
            snprintf(text, sizeof text, "record%04d", i);
            texts.push_back(text);
            append(s, text);
        }
        spool_close(s);
        std::string seg = t / seg_files(t).back();
        std::string bytes = read_file(seg);
        ASSERT_EQ(bytes.size(), 40u * rec);
        for (uint32_t at : c.flips)
            bytes[at] ^= 0x40;
        std::ofstream(seg, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> want, want_after_12;
        for (int i = 0; i < 40; i++)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) {
                want.push_back(texts[i]);
                if (i >= 12)
                    want_after_12.push_back(texts[i]);
            }

        /* A tool's walk that has seen the first 12 records (numbers 1 to
         * 12) shows the others the open keeps: damage among the records it
         * has seen does not step it over later ones. */
        EXPECT_EQ(walked_texts(t, 12), want_after_12);

        test_log log;
        log.install(TEST_LOG_QUIET);
        s = open_spool(t, l);
        log.remove();
        EXPECT_EQ(queued_texts(s), want);
        spool_stats st;
        spool_get_stats(s, &st);
        EXPECT_EQ(st.skipped_at_open, c.skipped_bytes);
        EXPECT_EQ(st.skipped_records, c.cut_bytes ? 0u : c.lost.size());
        EXPECT_EQ(st.cut_at_open, c.cut_bytes);
        EXPECT_EQ(std::filesystem::file_size(seg), 40u * rec - c.cut_bytes)
            << "only a torn tail is cut";
        EXPECT_EQ(log.count_containing("damaged byte(s)", OBX_LOG_WARN), c.regions) << log.dump();
        EXPECT_EQ(log.count_containing("torn bytes at its end", OBX_LOG_WARN), c.cut_bytes ? 1 : 0)
            << log.dump();
        /* Appends after it, and the sequence, carry on. */
        append(s, "appended!!");
        spool_close(s);
        s = open_spool(t, l);
        want.push_back("appended!!");
        EXPECT_EQ(queued_texts(s), want);
        spool_batch b{};
        ASSERT_EQ(spool_peek(s, &b, 100, 1 << 20), (int32_t)want.size());
        for (uint32_t i = 1; i < b.n; i++)
            EXPECT_GT(b.recs[i].seq, b.recs[i - 1].seq) << "in sequence order, none reused";
        spool_batch_free(&b);
        spool_close(s);
    }
}

/* A whole record longer than the spool now takes (written under a larger
 * limit, or planted with a right CRC) is passed over at the open like a
 * damaged one, and the records around it are kept: a length is never
 * believed past the limit. */
TEST(Spool, ARecordAboveTheLengthLimitIsPassedOver)
{
    up_tmp t;
    spool *s = open_spool(t, limits());
    std::string big(200, 'B');
    append(s, "before0001");
    append(s, big);
    append(s, "after00001");
    spool_close(s);
    auto small = limits();
    small.max_record = 100;
    test_log log;
    log.install(TEST_LOG_QUIET);
    s = open_spool(t, small);
    log.remove();
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"before0001", "after00001"}));
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.skipped_records, 1u);
    spool_close(s);
}

/* A record as the spool writes it, with the right CRC, numbered seq. */
std::string record_bytes(uint64_t seq, const std::string &payload)
{
    std::string r(SPOOL_RECORD_HEADER, '\0');
    uint32_t magic = SPOOL_MAGIC, len = (uint32_t)payload.size();
    memcpy(&r[0], &magic, 4);
    memcpy(&r[4], &len, 4);
    memcpy(&r[8], &seq, 8);
    r += payload;
    std::string covered = r.substr(4, 12) + payload;
    uint32_t crc = morvel_crc32(covered.data(), (uint32_t)covered.size());
    memcpy(&r[16], &crc, 4);
    return r;
}

/* A record with a right CRC but a number the spool never writes (0, where
 * numbering starts at 1, or 2^64 - 1, after which the next append's number
 * would wrap) is not one of its own: the open passes over it like a damaged
 * one, the tool's walk agrees, and appends carry on above the kept records. */
TEST(Spool, ARecordNumberedOutsideTheSpoolsRangeIsPassedOver)
{
    const uint32_t rec = 30; /* 20-byte header, 10-byte payload */
    const struct {
        const char *what;
        uint64_t seq;
        std::string payload;
        uint32_t at; /* where it is planted in the segment */
    } cases[] = {
        {"empty, numbered 0, first", 0, "", 0},
        {"numbered 0, between two records", 0, "planted", rec},
        {"numbered 2^64 - 1, last", UINT64_MAX, "planted", 2 * rec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        up_tmp t;
        auto l = limits();
        spool *s = open_spool(t, l);
        append(s, "first00001");
        append(s, "second0001");
        spool_close(s);
        std::string seg = t / seg_files(t).back();
        std::string bytes = read_file(seg);
        ASSERT_EQ(bytes.size(), 2u * rec);
        bytes.insert(c.at, record_bytes(c.seq, c.payload));
        std::ofstream(seg, std::ios::binary | std::ios::trunc) << bytes;

        const std::vector<std::string> kept = {"first00001", "second0001"};
        EXPECT_EQ(walked_texts(t, 0), kept);
        s = open_spool_quietly(t, l);
        EXPECT_EQ(queued_texts(s), kept);
        append(s, "after00001");
        spool_close(s);
        s = open_spool(t, l);
        spool_batch b{};
        EXPECT_EQ(spool_peek(s, &b, 10, 1 << 20), 3);
        if (b.n == 3) {
            EXPECT_EQ(std::string(b.recs[2].text, b.recs[2].len), "after00001");
            EXPECT_EQ(b.recs[2].seq, 3u) << "numbered on from the records kept";
        }
        spool_batch_free(&b);
        spool_close(s);
    }
}

/* A spool whose last record is numbered 2^64 - 2 has no number left for
 * the next record: the append is refused and counted, the record before it
 * is still delivered, and a reopen reads the same (nothing written that a
 * later open would take as damaged). */
TEST(Spool, AnAppendWithTheNumbersUsedUpIsRefused)
{
    up_tmp t;
    auto l = limits();
    spool_close(open_spool(t, l)); /* makes the first segment */
    std::string seg = t / seg_files(t).back();
    std::ofstream(seg, std::ios::binary | std::ios::trunc) << record_bytes(UINT64_MAX - 1, "last000001");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after a reopen" : "first open");
        test_log log;
        log.install(TEST_LOG_QUIET);
        spool *s = open_spool(t, l);
        const std::string text = "refused001";
        errno = 0;
        EXPECT_EQ(spool_append(s, text.data(), (uint32_t)text.size()), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        log.remove();
        EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"last000001"}));
        spool_stats st;
        spool_get_stats(s, &st);
        EXPECT_EQ(st.write_failures, 1u);
        EXPECT_EQ(log.count_containing("cannot store a record", OBX_LOG_ERROR), 1) << log.dump();
        spool_close(s);
        EXPECT_EQ(walked_texts(t, 0), (std::vector<std::string>{"last000001"}));
    }
}

/* A full spool drops the oldest records at every append; the log gets the
 * first drop, then one summary line with the count at most once a minute
 * (platform clock), and the rest at the close. */
TEST(Spool, DropsByTheCapAreLoggedOnceAMinuteWithTheirCount)
{
    kvo_clock_use_virtual(5000, 1700000000, 0);
    up_tmp t;
    auto l = limits(300, 90); /* room for ten 30-byte records */
    spool *s = open_spool(t, l);
    test_log log;
    log.install(TEST_LOG_QUIET);
    auto fill = [&](int n) {
        for (int i = 0; i < n; i++)
            append(s, "0123456789");
    };
    auto drop_lines = [&]() { return log.count_containing("spool events full", OBX_LOG_WARN); };
    fill(10);
    EXPECT_EQ(drop_lines(), 0);
    fill(1334);
    EXPECT_EQ(drop_lines(), 1) << "1334 drops in a burst: the first is logged";
    EXPECT_TRUE(log.contains("dropped the 1 oldest record(s), 1 dropped in all")) << log.dump();
    kvo_clock_advance(30000);
    fill(100);
    EXPECT_EQ(drop_lines(), 1) << "less than a minute later";
    kvo_clock_advance(30000);
    fill(1);
    EXPECT_EQ(drop_lines(), 2) << "a minute after the first line: the summary";
    EXPECT_TRUE(log.contains("1434 more record(s) dropped, the oldest first, since the last such "
                             "line; 1435 dropped in all"))
        << log.dump();
    /* Space comes back (delivered), then the spool fills again within the
     * minute: still one line a minute. */
    spool_batch b{};
    ASSERT_EQ(spool_peek(s, &b, 100, 1 << 20), 10);
    ASSERT_EQ(spool_ack(s, b.recs[9].seq), 0);
    spool_batch_free(&b);
    fill(15);
    EXPECT_EQ(drop_lines(), 2);
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.dropped, 1440u);
    spool_close(s);
    EXPECT_EQ(drop_lines(), 3) << "the drops not yet logged, at the close";
    EXPECT_TRUE(log.contains("5 more record(s) dropped, the oldest first, since the last such "
                             "line; 1440 dropped in all"))
        << log.dump();
    log.remove();
    kvo_clock_use_real();
}

/* Every append is synced before it is taken: when the sync fails the
 * append fails, and the record is neither queued nor left in the segment.
 * Refused appends are counted with their errno and time, the first of an
 * outage and the end of it logged once each. */
int g_syncs;
int failing_sync(int) { g_syncs++; errno = EIO; return -1; }
int counting_sync(int fd) { g_syncs++; return fdatasync(fd); }

TEST(Spool, AFailedSyncRefusesTheRecordAndLeavesNothingBehind)
{
    kvo_clock_use_virtual(5000, 1700000000, 0);
    up_tmp t;
    auto l = limits();
    spool *s = open_spool(t, l);
    g_syncs = 0;
    spool_set_sync(counting_sync);
    append(s, "a");
    append(s, "b");
    EXPECT_EQ(g_syncs, 2) << "each append is synced";
    std::string seg = t / seg_files(t).back();
    uintmax_t size = std::filesystem::file_size(seg);

    test_log log;
    log.install(TEST_LOG_QUIET);
    spool_set_sync(failing_sync);
    kvo_clock_advance(7000);
    errno = 0;
    EXPECT_EQ(spool_append(s, "c", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(spool_append(s, "d", 1), -1);
    spool_set_sync(nullptr);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"a", "b"})) << "nothing queued";
    EXPECT_EQ(std::filesystem::file_size(seg), size) << "nothing left in the segment";
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.write_failures, 2u);
    EXPECT_EQ(st.last_write_errno, EIO);
    EXPECT_EQ(st.last_write_failure_ms, 1700000007000);
    EXPECT_EQ(log.count_containing("cannot store a record (Input/output error)", OBX_LOG_ERROR), 1)
        << log.dump();
    append(s, "e");
    EXPECT_EQ(log.count_containing("storing records again; 2 record(s) were refused", OBX_LOG_INFO), 1)
        << log.dump();
    append(s, "f");
    EXPECT_EQ(log.size(), 2u) << log.dump();
    log.remove();
    spool_close(s);
    s = open_spool(t, l);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"a", "b", "e", "f"}));
    spool_get_stats(s, &st);
    EXPECT_EQ(st.cut_at_open, 0u);
    spool_close(s);
    kvo_clock_use_real();
}

/* A refused append that made room under the cap drops nothing. */
TEST(Spool, ARefusedAppendDropsNothing)
{
    up_tmp t;
    auto l = limits(90, 1 << 20); /* three 30-byte records */
    spool *s = open_spool(t, l);
    for (const char *x : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"})
        append(s, x);
    spool_set_sync(failing_sync);
    EXPECT_EQ(spool_append(s, "dddddddddd", 10), -1);
    spool_set_sync(nullptr);
    EXPECT_EQ(queued_texts(s), (std::vector<std::string>{"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}));
    spool_stats st;
    spool_get_stats(s, &st);
    EXPECT_EQ(st.dropped, 0u);
    spool_close(s);
}

} // namespace
