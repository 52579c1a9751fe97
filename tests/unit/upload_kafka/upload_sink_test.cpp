/* The Kafka sink as the upload plugin's sender calls it: open with the
 * parsed upload.ini, send_batch with per-envelope acknowledgements, close.
 * The sender removes only the acknowledged leading run of a batch and
 * offers the rest again, so these tests check what a batch acknowledges and
 * that offering an envelope again never stores it twice while its first
 * copy is still in flight. */
#include "kafka_mock.h"

#include <atomic>

#include "sink.h"

namespace {

std::atomic<int> g_stop_after{-1}; /* stopping() calls left before it says stop; -1 never */

int stopping_fn()
{
    if (g_stop_after.load() < 0)
        return 0;
    return g_stop_after.fetch_sub(1) <= 0 ? 1 : 0;
}

class KafkaUploadSinkTest : public KafkaSinkTest {
protected:
    tmp_dir dir;
    ini_file *ini = nullptr;
    void *state = nullptr;
    std::vector<std::string> texts;
    std::vector<upload_record> recs;

    void TearDown() override
    {
        upload_sink_kafka.close(state);
        ini_file_free(ini);
        g_stop_after = -1;
        KafkaSinkTest::TearDown();
    }

    void open_upload(const std::string &extra = "")
    {
        std::string p = dir.write("upload.ini",
                                  "[kafka]\nbrokers = " + bootstraps + "\ntopic = " + k_topic +
                                      "\nflush_timeout_ms = 300\n" + extra,
                                  0600);
        ini = ini_file_load(p.c_str());
        ASSERT_NE(ini, nullptr);
        upload_sink_env env = {"/nonexistent-root", dir.path.c_str(), ini, "env-uuid",
                               stopping_fn};
        char err[UPLOAD_ERR_TEXT] = "";
        ASSERT_EQ(upload_sink_kafka.open(&env, &state, err, sizeof(err)), 0) << err;
    }

    /* Envelopes seq first .. first+n-1; the odd ones carry no host_uuid. */
    void make(uint64_t first, uint32_t n)
    {
        texts.clear();
        recs.clear();
        for (uint32_t i = 0; i < n; i++)
            texts.push_back(envelope(i % 2 ? nullptr : "uuid-a", (int)(first + i)));
        for (uint32_t i = 0; i < n; i++)
            recs.push_back({first + i, texts[i].data(), (uint32_t)texts[i].size()});
    }

    int32_t send(uint32_t from, uint32_t n, std::vector<uint8_t> &acked, std::string &err)
    {
        acked.assign(n, 0);
        char e[UPLOAD_ERR_TEXT] = "";
        int32_t rc = upload_sink_kafka.send_batch(state, recs.data() + from, n, acked.data(), e,
                                                  sizeof(e));
        err = e;
        return rc;
    }

    static size_t count(const std::vector<uint8_t> &acked)
    {
        size_t n = 0;
        for (uint8_t a : acked)
            n += a != 0;
        return n;
    }
};

TEST_F(KafkaUploadSinkTest, ABatchIsAcknowledgedWholeOnceEveryReportIsIn)
{
    open_upload();
    EXPECT_STREQ(upload_sink_kafka.name, "kafka");
    make(500, 25);
    std::vector<uint8_t> acked;
    std::string err;
    ASSERT_EQ(send(0, 25, acked, err), 0) << err;
    EXPECT_EQ(count(acked), 25u);
    std::vector<consumed> all = read_back(25);
    ASSERT_EQ(all.size(), 25u);
    /* An envelope without host_uuid is keyed by the host's uuid from the
     * sender, since upload.ini names none. */
    std::vector<std::string> a, env;
    for (uint32_t i = 0; i < 25; i++)
        (i % 2 ? env : a).push_back(texts[i]);
    EXPECT_EQ(values_of(all, "uuid-a"), a);
    EXPECT_EQ(values_of(all, "env-uuid"), env);
    EXPECT_EQ(stored(), 25);
}

TEST_F(KafkaUploadSinkTest, TheUuidOfUploadIniComesBeforeTheSendersOne)
{
    open_upload("host_uuid = ini-uuid\n");
    make(1, 2);
    std::vector<uint8_t> acked;
    std::string err;
    ASSERT_EQ(send(0, 2, acked, err), 0) << err;
    std::vector<consumed> all = read_back(2);
    EXPECT_EQ(values_of(all, "ini-uuid"), std::vector<std::string>{texts[1]});
    EXPECT_EQ(values_of(all, "uuid-a"), std::vector<std::string>{texts[0]});
}

TEST_F(KafkaUploadSinkTest, ClusterDownFailsTheBatchWithNothingAcknowledged)
{
    open_upload("message_timeout_ms = 1000\n");
    brokers(0);
    make(1, 6);
    std::vector<uint8_t> acked;
    std::string err;
    EXPECT_LT(send(0, 6, acked, err), 0);
    EXPECT_EQ(count(acked), 0u);
    EXPECT_NE(err.find("6 of 6"), std::string::npos) << err;

    /* The sender offers the rest again, from the first unacknowledged one,
     * until the cluster (back now, the producer reconnecting) took all. */
    brokers(1);
    uint32_t from = 0;
    for (int round = 0; round < 20 && from < 6; round++) {
        send(from, 6 - from, acked, err);
        uint32_t lead = 0;
        while (lead < acked.size() && acked[lead])
            lead++;
        from += lead;
    }
    ASSERT_EQ(from, 6u) << err;
    /* At least once: a repeat only after a timeout on the agent's side. */
    EXPECT_GE(stored(), 6);
    std::vector<consumed> all = read_back((size_t)stored());
    for (uint32_t key = 0; key < 2; key++) {
        std::vector<std::string> firsts, want;
        for (const std::string &v : values_of(all, key ? "env-uuid" : "uuid-a"))
            if (std::find(firsts.begin(), firsts.end(), v) == firsts.end())
                firsts.push_back(v);
        for (uint32_t i = key; i < 6; i += 2)
            want.push_back(texts[i]);
        EXPECT_EQ(firsts, want) << key;
    }
}

TEST_F(KafkaUploadSinkTest, StoppingReturnsAtOnceAndTheNextBatchDoesNotDoubleWhatWasInFlight)
{
    open_upload();
    brokers(0);
    make(1, 10);
    std::vector<uint8_t> acked;
    std::string err;
    /* Enough stopping() answers to queue the batch, then stop while waiting. */
    g_stop_after = 14;
    EXPECT_LT(send(0, 10, acked, err), 0);
    EXPECT_EQ(count(acked), 0u);
    g_stop_after = -1;

    /* Offered again in two smaller batches (as after a restart of the
     * sender's batching) while the first copies are still queued: each is
     * waited for, none produced a second time. */
    brokers(1);
    ASSERT_EQ(send(0, 4, acked, err), 0) << err;
    EXPECT_EQ(count(acked), 4u);
    ASSERT_EQ(send(4, 6, acked, err), 0) << err;
    EXPECT_EQ(count(acked), 6u);
    EXPECT_EQ(stored(), 10);
    std::vector<consumed> all = read_back(10);
    std::vector<std::string> a;
    for (uint32_t i = 0; i < 10; i += 2)
        a.push_back(texts[i]);
    EXPECT_EQ(values_of(all, "uuid-a"), a);
}

TEST_F(KafkaUploadSinkTest, AnEnvelopeAboveTheMessageLimitIsDroppedInsteadOfBlockingTheRest)
{
    open_upload("message_max_bytes = 2000\n");
    make(1, 5);
    std::string big = envelope("uuid-a", 3);
    big.insert(big.size() - 2, std::string(4000, 'x'));
    texts[2] = big;
    recs[2] = {3, texts[2].data(), (uint32_t)texts[2].size()};
    std::vector<uint8_t> acked;
    std::string err;
    ASSERT_EQ(send(0, 5, acked, err), 0) << err;
    EXPECT_EQ(count(acked), 5u); /* the spool moves past it */
    EXPECT_EQ(acked[2], 2);      /* given up: counted as dropped, not sent */
    EXPECT_EQ(acked[0], 1);
    EXPECT_EQ(stored(), 4);
    EXPECT_NE(all_log().find("envelope 3 of 4"), std::string::npos) << all_log();
}

TEST_F(KafkaUploadSinkTest, OpenFailsWithTheReasonWhenTheSectionIsIncomplete)
{
    std::string p = dir.write("upload.ini", "[kafka]\nbrokers = " + bootstraps + "\n", 0600);
    ini = ini_file_load(p.c_str());
    upload_sink_env env = {"/nonexistent-root", dir.path.c_str(), ini, "env-uuid", stopping_fn};
    char err[UPLOAD_ERR_TEXT] = "";
    EXPECT_LT(upload_sink_kafka.open(&env, &state, err, sizeof(err)), 0);
    EXPECT_NE(std::string(err).find("topic"), std::string::npos) << err;
    EXPECT_EQ(state, nullptr);
}

} // namespace
