/* Sender rounds against a scripted sink: only the leading acknowledged run
 * leaves the spool, failures back off with a doubling, capped, jittered
 * wait, and the status file shows the counters. Back-off table. */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "sender.h"
#include "upload_test_util.h"

namespace {

// Runs upload_sender rounds against a fake sink that fails, acknowledges in part or accepts
// according to one global script. A test queues records, sets the script, calls
// upload_sender_round and then compares the wait it got, what is left in the spool and what the
// status file says. The script outlives a test, so the fixture resets it before the sender exists.
// The two table tests at the end use neither sender nor script: they check the back-off sum and
// the choice of sink directly.
struct script {
    int fail_opens = 0;
    int fail_sends = 0;
    /* Per send: acknowledge only these indexes when set. */
    std::vector<uint8_t> pattern;
    std::vector<uint64_t> seen; /* every seq offered, in order */
    int opens = 0;
};
script g_script;

int32_t s_open(const upload_sink_env *, void **state, char *err, size_t n)
{
    // Counted before the scripted failure, so refused opens are included.
    g_script.opens++;
    if (g_script.fail_opens > 0) {
        g_script.fail_opens--;
        snprintf(err, n, "connection refused");
        return -1;
    }
    *state = &g_script;
    return 0;
}

int32_t s_send(void *, const upload_record *recs, uint32_t n, uint8_t *acked, char *err, size_t en)
{
    // Recorded before the outcome is decided, so records of a failed send show up in seen as well.
    for (uint32_t i = 0; i < n; i++)
        g_script.seen.push_back(recs[i].seq);
    if (g_script.fail_sends > 0) {
        g_script.fail_sends--;
        snprintf(err, en, "HTTP 500");
        return -1;
    }
    // A partial acknowledgement is reported as a failure (-1) with some flags set; the sender has
    // to read the flags despite the error.
    if (!g_script.pattern.empty()) {
        for (uint32_t i = 0; i < n && i < g_script.pattern.size(); i++)
            acked[i] = g_script.pattern[i];
        // Used once: the next send falls through to the full acknowledgement below.
        g_script.pattern.clear();
        return -1;
    }
    memset(acked, 1, n);
    return 0;
}

void s_close(void *) {}

const upload_sink_ops scripted = {"scripted", s_open, s_send, s_close};

struct sender_fixture : ::testing::Test {
    up_tmp t;
    spool *sp = nullptr;
    upload_sender *snd = nullptr;
    std::string status;
    void SetUp() override
    {
        g_script = script{};
        // Positional: 1 MiB in total, 1 MiB a segment, 4096 bytes a record.
        spool_limits l{1 << 20, 1 << 20, 4096};
        char why[256];
        sp = spool_open(t.path.c_str(), "events", &l, why, sizeof why);
        ASSERT_NE(sp, nullptr) << why;
        status = t / "status.json";
        upload_sender_config c{};
        c.name = "test";
        c.sp = sp;
        c.sink = &scripted;
        c.env.upload_dir = t.path.c_str();
        c.status_path = status.c_str();
        // Six queued records therefore go out as a send of four and a send of two.
        c.batch_max = 4;
        c.batch_bytes = 1 << 20;
        c.retry_first_ms = 1000;
        c.retry_max_ms = 8000;
        snd = upload_sender_create(&c);
    }
    void TearDown() override
    {
        // The sender was handed the spool pointer, so it goes before the spool is closed.
        upload_sender_destroy(snd);
        spool_close(sp);
    }
    void add(int n)
    {
        // Payloads restart at {"n":0} on each call. A failed ASSERT leaves add(), not the test
        // that called it.
        for (int i = 0; i < n; i++) {
            std::string x = "{\"n\":" + std::to_string(i) + "}";
            ASSERT_EQ(spool_append(sp, x.data(), (uint32_t)x.size()), 0);
        }
    }
    // The caller frees the tree with cJSON_Delete; it is null when the file does not parse.
    cJSON *status_json() { return cJSON_Parse(read_file(status).c_str()); }
};

TEST_F(sender_fixture, OnlyTheLeadingAcknowledgedRunLeavesTheSpool)
{
    add(4);
    // Records 0 and 1 leave. Record 3 was acknowledged but lies behind the gap at 2, so it stays
    // and is sent a second time.
    g_script.pattern = {1, 1, 0, 1};
    uint32_t wait = 0;
    EXPECT_LT(upload_sender_round(snd, &wait), 0);
    // After one failure the full wait is 1000 ms, and the jitter keeps to its upper half.
    EXPECT_GE(wait, 500u);
    EXPECT_LE(wait, 1000u);
    EXPECT_EQ(queued_texts(sp), (std::vector<std::string>{"{\"n\":2}", "{\"n\":3}"}))
        << "the record after the gap is offered again";
    EXPECT_EQ(upload_sender_round(snd, &wait), 1);
    EXPECT_TRUE(queued_texts(sp).empty());
    // Four offers in the first round and two in the second; index 4 is the start of the second
    // send and must be record 2 again.
    ASSERT_EQ(g_script.seen.size(), 6u);
    EXPECT_EQ(g_script.seen[4], g_script.seen[2]);
    EXPECT_EQ(upload_sender_round(snd, &wait), 0) << "nothing left to send";
    cJSON *st = status_json();
    ASSERT_NE(st, nullptr);
    // Counts records, not offers: six offers, four sent.
    EXPECT_EQ(cJSON_GetObjectItem(st, "sent")->valuedouble, 4);
    EXPECT_EQ(cJSON_GetObjectItem(st, "queued")->valuedouble, 0);
    EXPECT_EQ(cJSON_GetObjectItem(st, "next_retry_ms")->valuedouble, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(st, "sink")->valuestring, "scripted");
    cJSON_Delete(st);
}

TEST_F(sender_fixture, FailuresBackOffAndShowTheirReasonUntilTheSinkRecovers)
{
    add(6);
    // Round 1 fails at the open and rounds 2 to 4 at the send, so waits[i] follows i + 1 failures
    // in a row.
    g_script.fail_opens = 1;
    g_script.fail_sends = 3;
    uint32_t waits[4];
    for (uint32_t &w : waits)
        ASSERT_LT(upload_sender_round(snd, &w), 0);
    /* Upper halves of 1, 2, 4, 8 s. */
    const uint32_t lo[] = {500, 1000, 2000, 4000}, hi[] = {1000, 2000, 4000, 8000};
    for (int i = 0; i < 4; i++) {
        EXPECT_GE(waits[i], lo[i]) << i;
        EXPECT_LE(waits[i], hi[i]) << i;
    }
    cJSON *st = status_json();
    // The later send error has replaced "connection refused" from the first round.
    EXPECT_STREQ(cJSON_GetObjectItem(st, "last_error")->valuestring, "HTTP 500");
    EXPECT_EQ(cJSON_GetObjectItem(st, "queued")->valuedouble, 6);
    EXPECT_GT(cJSON_GetObjectItem(st, "next_retry_ms")->valuedouble, 0);
    cJSON_Delete(st);
    uint32_t w;
    EXPECT_EQ(upload_sender_round(snd, &w), 1);
    EXPECT_EQ(upload_sender_round(snd, &w), 1);
    EXPECT_TRUE(queued_texts(sp).empty());
    EXPECT_EQ(g_script.opens, 2) << "a failed open is retried, an open sink is kept";
    /* Order: the first four again and again, then the last two. */
    ASSERT_EQ(g_script.seen.size(), 3 * 4 + 4 + 2u);
    // Multiples of 4 start a new send, where the sequence may jump back to the first record;
    // inside a send it must rise by one.
    for (size_t i = 1; i < g_script.seen.size(); i++)
        if (i % 4 != 0) {
            EXPECT_EQ(g_script.seen[i], g_script.seen[i - 1] + 1);
        }
}

int eio_sync(int)
{
    errno = EIO;
    return -1;
}

/* A record the spool refused shows in the status at the sender's next
 * round although nothing is waiting, with the errno text and its time; when
 * the status file cannot be replaced (here: a directory at its temporary
 * name, as a full disk refuses the new file) it is rewritten in place. */
TEST_F(sender_fixture, RefusedAppendsShowInTheStatusAlsoWhenItCannotBeReplaced)
{
    uint32_t wait = 0;
    EXPECT_EQ(upload_sender_round(snd, &wait), 0);
    add(1);
    EXPECT_EQ(upload_sender_round(snd, &wait), 1);
    struct {
        const char *what;
        bool tmp_blocked;
    } cases[] = {{"status replaced", false}, {"status rewritten in place", true}};
    uint64_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tmp = status + ".tmp";
        if (c.tmp_blocked) {
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        }
        spool_set_sync(eio_sync);
        EXPECT_EQ(spool_append(sp, "x", 1), -1);
        spool_set_sync(nullptr);
        refused++;
        EXPECT_EQ(upload_sender_round(snd, &wait), 0) << "nothing to send";
        cJSON *st = status_json();
        ASSERT_NE(st, nullptr) << read_file(status);
        EXPECT_EQ(cJSON_GetObjectItem(st, "write_failures")->valuedouble, (double)refused);
        EXPECT_STREQ(cJSON_GetObjectItem(st, "last_write_error")->valuestring, "Input/output error");
        EXPECT_GT(cJSON_GetObjectItem(st, "last_write_error_ms")->valuedouble, 0);
        EXPECT_EQ(cJSON_GetObjectItem(st, "sent")->valuedouble, 1);
        cJSON_Delete(st);
        if (c.tmp_blocked)
            rmdir(tmp.c_str());
    }
}

TEST(Backoff, DoublesFromTheFirstWaitUpToTheCapWithinTheUpperHalf)
{
    struct row {
        uint32_t failures, first, max, rnd, want;
    };
    // The rows fit this sum: base = first doubled failures - 1 times, at most max; result = base /
    // 2 + rnd % (base / 2 + 1). With 1 failure and rnd 501 that is 500 + 501 % 501 = 500. Ten
    // failures would give 512000, capped to 300000, so 150000 at least. Four billion failures must
    // not overflow the doubling, and all zeros still give 1 ms.
    const row rows[] = {
        {1, 1000, 300000, 0, 500},          {1, 1000, 300000, 500, 1000},
        {1, 1000, 300000, 501, 500},        {2, 1000, 300000, 0, 1000},
        {5, 1000, 300000, 0, 8000},         {9, 1000, 300000, 0, 128000},
        {10, 1000, 300000, 0, 150000},      {10, 1000, 300000, 150000, 300000},
        {4000000000u, 1000, 300000, 7, 150007}, {3, 0, 0, 0, 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(upload_backoff_ms(r.failures, r.first, r.max, r.rnd), r.want)
            << r.failures << " " << r.first << " " << r.max << " " << r.rnd;
}

TEST(Sinks, TheSettingsChooseTheSink)
{
    up_tmp t;
    struct row {
        const char *ini;
        const char *want; /* null: no sink */
    };
    // An empty url counts as not set. Brokers win over a url when both are given; a build without
    // Kafka must report an error for them instead of quietly writing to a file.
    const row rows[] = {
        {"", "file"},
        {"[server]\nurl =\n", "file"},
        {"[server]\nurl = https://x/\n", "https"},
#ifdef KVO_HAVE_KAFKA
        {"[server]\nurl = https://x/\n[kafka]\nbrokers = b:9092\n", "kafka"},
#else
        {"[kafka]\nbrokers = b:9092\n", nullptr},
#endif
    };
    for (const row &r : rows) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // it is loaded.
        std::ofstream(t / "u.ini", std::ios::trunc) << r.ini;
        ini_file *ini = ini_file_load((t / "u.ini").c_str());
        char err[256] = "";
        const upload_sink_ops *s = upload_choose_sink(ini, err, sizeof err);
        if (r.want) {
            ASSERT_NE(s, nullptr) << r.ini;
            EXPECT_STREQ(s->name, r.want) << r.ini;
        } else {
            EXPECT_EQ(s, nullptr) << r.ini;
            EXPECT_NE(err[0], '\0');
        }
        ini_file_free(ini);
    }
}

} // namespace
