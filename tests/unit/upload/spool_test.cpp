/* The spool on real files: order and sequence across reopen, torn and
 * damaged tails cut at open, a child killed while appending, the byte cap,
 * segments removed behind the head. */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

void append(spool *s, const std::string &text)
{
    ASSERT_EQ(spool_append(s, text.data(), (uint32_t)text.size()), 0);
}

std::vector<std::string> seg_files(const up_tmp &t)
{
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(t.path))
        if (e.path().extension() == ".seg")
            out.push_back(e.path().filename());
    // Directory order is unspecified. Names carry a zero-padded number, so sorting puts the newest
    // segment last.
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

TEST(Spool, AChildKilledWhileAppendingLeavesOnlyWholeRecordsInOrder)
{
    up_tmp t;
    auto l = limits(64 << 20, 64 << 10); /* small segments: kills also land on rollovers */
    // All rounds share one directory, so each child opens what the killed one before it left
    // behind.
    for (int round = 0; round < 5; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves by _exit or by the signal, never by returning, so destructors and exit
        // handlers copied from the parent do not run in it.
        if (pid == 0) {
            char why[256];
            spool *s = spool_open(t.path.c_str(), "events", &l, why, sizeof why);
            if (!s)
                _exit(3);
            for (int i = 0;; i++) {
                // The padding runs from 0 to 299 bytes, which varies the record length and so the
                // place where a kill lands.
                std::string text = "{\"round\":" + std::to_string(round) + ",\"i\":" +
                                   std::to_string(i) + ",\"pad\":\"" + std::string(i % 300, 'p') +
                                   "\"}";
                if (spool_append(s, text.data(), (uint32_t)text.size()) != 0)
                    _exit(4);
            }
        }
        // From 20 ms in the first round to 48 ms in the last.
        usleep(20000 + round * 7000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that could not open or append exits with 3 or 4, which is not a signal and fails
        // here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    }
    spool *s = open_spool(t, l);
    spool_batch b{};
    // Limits far above what can be queued, to get everything in one batch.
    int32_t n = spool_peek(s, &b, 1u << 30, (size_t)1 << 40);
    ASSERT_GT(n, 5);
    int last_round = -1, next_i = 0;
    for (int32_t k = 0; k < n; k++) {
        std::string text(b.recs[k].text, b.recs[k].len);
        int round = -1, i = -1;
        ASSERT_EQ(sscanf(text.c_str(), "{\"round\":%d,\"i\":%d", &round, &i), 2) << text;
        ASSERT_EQ(text.back(), '}') << "torn record: " << text;
        if (round != last_round) {
            // Starting from -1, this demands that every round left at least one record and that
            // the rounds follow in order.
            ASSERT_EQ(round, last_round + 1);
            last_round = round;
            next_i = 0;
        }
        ASSERT_EQ(i, next_i) << "a record missing or doubled in round " << round;
        next_i++;
        if (k > 0) {
            // Checked across rounds too: a kill and reopen may neither skip nor repeat a number.
            ASSERT_EQ(b.recs[k].seq, b.recs[k - 1].seq + 1);
        }
    }
    EXPECT_EQ(last_round, 4);
    spool_batch_free(&b);
    spool_close(s);
}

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
    // Does not exist yet: the spool has to create it, and its mode is checked at the end.
    std::string dir = t / "upload";
    // Small segments, so that twenty 30-byte records fill several and there is something to
    // remove.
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
        struct stat st;
        // lstat looks at the entry itself, not at what a link points to. The mode check covers
        // every file in the directory, not just segments.
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        segs += e.path().extension() == ".seg";
    }
    EXPECT_EQ(segs, 1) << "only the segment being written stays";
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    spool_close(s);
}

TEST(Spool, DoesNotFollowALinkPlantedAsASegment)
{
    up_tmp t;
    std::string target = t / "victim";
    std::ofstream(target) << "keep";
    std::string spool_dir = t / "upload";
    // Made by hand so the link can be in place before the spool first opens the directory.
    ASSERT_EQ(mkdir(spool_dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (spool_dir + "/events.00000001.seg").c_str()), 0);
    auto l = limits();
    char why[256];
    spool *s = spool_open(spool_dir.c_str(), "events", &l, why, sizeof why);
    EXPECT_EQ(s, nullptr);
    spool_close(s);
    // The open must fail without having cut or written the file behind the link.
    EXPECT_EQ(read_file(target), "keep");
}

} // namespace
