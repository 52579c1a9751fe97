/* The sender with the Kafka sink while every broker is down: the envelopes
 * handed to the producer wait there, and the status must show them as
 * queued and held by the sink for as long as the batch waits, not only once
 * the batch has given up. */
#include "kafka_mock.h"

#include <thread>

#include <cjson/cJSON.h>

#include "sender.h"
#include "sink.h"
#include "spool.h"

namespace {

/* The status's number key, or -1 when the file or the key is missing. */
double status_number(const std::string &path, const char *key)
{
    cJSON *st = cJSON_Parse(read_file(path).c_str());
    const cJSON *v = cJSON_GetObjectItem(st, key);
    double out = cJSON_IsNumber(v) ? v->valuedouble : -1;
    cJSON_Delete(st);
    return out;
}

TEST_F(KafkaSinkTest, TheStatusCountsWhatTheProducerHoldsWhileTheBrokersAreDown)
{
    tmp_dir d;
    spool_limits l{1 << 20, 1 << 20, 1 << 16};
    char why[256];
    spool *sp = spool_open(d.path.c_str(), "events", &l, why, sizeof why);
    ASSERT_NE(sp, nullptr) << why;
    /* The messages' timeout is far beyond the test's own wait, so the batch
     * is still in the producer while the test reads the status. */
    std::string p = d.write("upload.ini", "[kafka]\nbrokers = " + bootstraps + "\ntopic = " +
                                              k_topic + "\nmessage_timeout_ms = 900000\n"
                                              "flush_timeout_ms = 300\n", 0600);
    ini_file *ini = ini_file_load(p.c_str());
    ASSERT_NE(ini, nullptr);
    std::string status = d / "status.json";
    upload_sender_config c{};
    c.name = "test";
    c.sp = sp;
    c.sink = &upload_sink_kafka;
    c.env.root = "/nonexistent-root";
    c.env.upload_dir = d.path.c_str();
    c.env.ini = ini;
    c.env.host_uuid = "env-uuid";
    c.status_path = status.c_str();
    c.batch_max = 10;
    c.batch_bytes = 1 << 20;
    c.retry_first_ms = 1000;
    c.retry_max_ms = 8000;
    upload_sender *snd = upload_sender_create(&c);
    ASSERT_NE(snd, nullptr);

    brokers(0);
    for (int i = 1; i <= 3; i++) {
        std::string e = envelope("uuid-a", i);
        ASSERT_EQ(spool_append(sp, e.data(), (uint32_t)e.size()), 0);
    }
    int32_t rc = 0;
    uint32_t wait = 0;
    std::thread round([&] { rc = upload_sender_round(snd, &wait); });
    bool shown = false;
    for (int i = 0; i < 6000 && !shown; i++) { /* up to a minute */
        shown = status_number(status, "queued") == 3 && status_number(status, "in_sink") == 3;
        if (!shown)
            usleep(10000);
    }
    EXPECT_TRUE(shown) << "status while the batch waits: " << read_file(status);
    EXPECT_EQ(status_number(status, "failures"), 0);

    brokers(1);
    round.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(status_number(status, "queued"), 0);
    EXPECT_EQ(status_number(status, "in_sink"), 0);
    EXPECT_EQ(status_number(status, "sent"), 3);
    upload_sender_destroy(snd);
    spool_close(sp);
    ini_file_free(ini);
    EXPECT_EQ(stored(), 3);
}

} // namespace
