/* librdkafka's mock cluster for the Kafka sink's tests: three brokers in
 * the test process, a topic of four partitions, helpers to take the brokers
 * down and back, to pump the sink and to read the topic back. */
#ifndef KVO_TEST_KAFKA_MOCK_H
#define KVO_TEST_KAFKA_MOCK_H

#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "sink_kafka.h"


/* Puts a sink in front of mock brokers that live in the test process and looks at the result from
   both sides. A test takes settings(), changes them if needed, opens the sink, produces and then
   pumps; acknowledgements come in through on_ack and collect in the fixture. What really reached
   the topic is read by separate consumers, which need the brokers up. Log lines go to a global
   list behind a mutex, emptied for each test. */
inline const char *k_topic = "kvo.events";
inline const int k_partitions = 4;

/* ---- Log capture -------------------------------------------------------- */

inline std::mutex g_log_mu;
/* Touch it with g_log_mu held; it outlives the single test. */
inline std::vector<std::string> g_log;

inline void capture(int level, const char *module, int line, const char *text, void *ctx)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    /* Stores a copy, so the text need not stay valid after the call. */
    g_log.push_back(text);
}

inline std::string all_log()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    std::string s;
    for (const std::string &l : g_log)
        s += l + "\n";
    return s;
}

/* ---- Acknowledgements ---------------------------------------------------- */

struct ack_record {
    uint64_t id;
    /* 0 means delivered; every other value counts as failed. */
    int32_t result;
    std::string reason;
};

struct acks {
    std::vector<ack_record> list;
    size_t ok() const
    {
        size_t n = 0;
        for (const ack_record &a : list)
            n += a.result == 0;
        return n;
    }
    size_t failed() const { return list.size() - ok(); }
    /* Every id in [first, first + n) settled exactly once. */
    bool each_once(uint64_t first, uint64_t n) const
    {
        std::map<uint64_t, int> seen;
        for (const ack_record &a : list)
            seen[a.id]++;
        /* The number of different ids must match first. With first 1 and n 3, ids 1, 2 and 9 pass
           this test but fail below, since 3 was never seen and reads as 0. */
        if (seen.size() != n)
            return false;
        for (uint64_t i = first; i < first + n; i++)
            if (seen[i] != 1)
                return false;
        return true;
    }
};

inline void on_ack(void *ctx, uint64_t id, int32_t result, const char *reason)
{
    ((acks *)ctx)->list.push_back({id, result, reason ? reason : ""});
}

inline std::string envelope(const char *host_uuid, int seq)
{
    /* The message is itself JSON inside a JSON string, hence the doubly escaped quotes. With a
       null host_uuid the envelope has no such field, which lets a test see what the sink does
       without one. */
    char buf[512];
    if (host_uuid)
        snprintf(buf, sizeof(buf),
                 "{\"send_time\":\"2026-01-02 03:04:05\",\"host_uuid\":\"%s\",\"host_ip\":"
                 "\"10.0.0.7\",\"seq_id\":\"%d\",\"app_name\":\"zuld-windows\",\"message\":"
                 "\"{\\\"n\\\":%d}\"}",
                 host_uuid, seq, seq);
    else
        snprintf(buf, sizeof(buf), "{\"seq_id\":\"%d\",\"message\":\"{}\"}", seq);
    return buf;
}

struct consumed {
    int32_t partition;
    /* Empty both for a message without a key and for one with an empty key. */
    std::string key;
    std::string value;
};

/* ---- Fixture: the mock cluster ------------------------------------------- */

class KafkaSinkTest : public ::testing::Test {
protected:
    /* The cluster is created on this handle, so it has to outlive mc. */
    rd_kafka_t *owner = nullptr; /* holds the mock cluster */
    rd_kafka_mock_cluster_t *mc = nullptr;
    std::string bootstraps;
    kafka_sink *sink = nullptr;
    acks got;

    void SetUp() override
    {
        char err[256];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
        /* On success the handle takes over conf, which must not be freed here afterwards. */
        owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
        ASSERT_NE(owner, nullptr) << err;
        mc = rd_kafka_mock_cluster_new(owner, 3);
        ASSERT_NE(mc, nullptr);
        /* Four partitions, each replicated on all three brokers. */
        ASSERT_EQ(rd_kafka_mock_topic_create(mc, k_topic, k_partitions, 3), 0);
        bootstraps = rd_kafka_mock_cluster_bootstraps(mc);
        obx_log_set_sink(capture, nullptr);
        /* The list still holds lines of the test before; clearing takes the lock because the
           capture is already installed. */
        std::lock_guard<std::mutex> g(g_log_mu);
        g_log.clear();
    }

    void TearDown() override
    {
        /* The sink closes first, while the brokers, the log capture and got still exist; the
           cluster follows, and its owner handle goes last. The null checks are for a SetUp that
           stopped halfway. */
        kafka_sink_close(sink);
        obx_log_set_sink(nullptr, nullptr);
        if (mc)
            rd_kafka_mock_cluster_destroy(mc);
        if (owner)
            rd_kafka_destroy(owner);
    }

    kafka_sink_settings settings() const
    {
        kafka_sink_settings s;
        kafka_sink_settings_default(&s);
        snprintf(s.brokers, sizeof(s.brokers), "%s", bootstraps.c_str());
        snprintf(s.topic, sizeof(s.topic), "%s", k_topic);
        /* Differs from the ids given to envelope(), so a key taken from the settings can be told
           from one taken from the text. */
        snprintf(s.host_uuid, sizeof(s.host_uuid), "fallback-uuid");
        s.flush_timeout_ms = 500;
        return s;
    }

    void open(const kafka_sink_settings &s)
    {
        char why[512] = "";
        /* The sink keeps reporting into got, so it must not outlive the fixture; TearDown closes
           it. Call open() once per sink, as the old pointer is overwritten. */
        sink = kafka_sink_open(&s, on_ack, &got, why, sizeof(why));
        ASSERT_NE(sink, nullptr) << why;
    }

    void produce(uint64_t id, const std::string &text)
    {
        ASSERT_EQ(kafka_sink_produce(sink, id, text.data(), (uint32_t)text.size()), 0);
    }

    /* Serves reports until done() holds; false after 60 s. */
    bool pump(const std::function<bool()> &done)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        /* The condition is tested before the clock, so one that already holds succeeds without a
           poll. */
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            kafka_sink_poll(sink, 50);
        }
        return true;
    }

    /* Serves reports for about ms milliseconds whatever happens. */
    void pump_for(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        /* The time is checked between polls, so the last one may run up to about 50 ms over. */
        while (std::chrono::steady_clock::now() < end)
            kafka_sink_poll(sink, 50);
    }

    void brokers(int up)
    {
        /* The mock cluster numbers its brokers from 1. */
        for (int id = 1; id <= 3; id++)
            up ? rd_kafka_mock_broker_set_up(mc, id) : rd_kafka_mock_broker_set_down(mc, id);
    }

    /* Messages stored in the topic, from the partitions' high watermarks:
     * counts every copy, so a doubled message shows. */
    int64_t stored()
    {
        rd_kafka_t *c = consumer();
        int64_t total = 0;
        for (int p = 0; p < k_partitions; p++) {
            int64_t lo = 0, hi = 0;
            /* Needs the brokers up: with them down, each partition waits up to 10 s and then fails
               the test. */
            EXPECT_EQ(rd_kafka_query_watermark_offsets(c, k_topic, p, &lo, &hi, 10000),
                      RD_KAFKA_RESP_ERR_NO_ERROR);
            total += hi; /* offsets start at 0; the high mark counts every copy */
        }
        rd_kafka_destroy(c);
        return total;
    }

    rd_kafka_t *consumer()
    {
        char err[256];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof(err));
        rd_kafka_conf_set(conf, "group.id", "kvo-test", err, sizeof(err));
        /* No position is stored for the group, so one reading cannot affect the next. */
        rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof(err));
        rd_kafka_t *c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
        EXPECT_NE(c, nullptr) << err;
        /* The caller destroys the handle. */
        return c;
    }

    /* Reads n messages from the start of every partition. */
    std::vector<consumed> read_back(size_t n)
    {
        rd_kafka_t *c = consumer();
        rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(k_partitions);
        for (int p = 0; p < k_partitions; p++)
            rd_kafka_topic_partition_list_add(parts, k_topic, p)->offset =
                RD_KAFKA_OFFSET_BEGINNING;
        /* Partitions are assigned directly, without subscribing, so no group rebalance has to
           finish first. The list is copied and can be freed at once. */
        EXPECT_EQ(rd_kafka_assign(c, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
        rd_kafka_topic_partition_list_destroy(parts);
        std::vector<consumed> out;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        /* Stops at n messages, or with fewer after 60 s, so callers must check the size. Surplus
           copies beyond n go unseen here; stored() finds those. */
        while (out.size() < n && std::chrono::steady_clock::now() < limit) {
            rd_kafka_message_t *m = rd_kafka_consumer_poll(c, 100);
            if (!m)
                continue;
            /* A poll can also return an error event; it is skipped, but must be destroyed like a
               message. */
            if (!m->err)
                out.push_back({m->partition,
                               m->key ? std::string((const char *)m->key, m->key_len) : "",
                               std::string((const char *)m->payload, m->len)});
            rd_kafka_message_destroy(m);
        }
        rd_kafka_consumer_close(c);
        rd_kafka_destroy(c);
        return out;
    }

    /* The values read back for one key, in partition order. */
    static std::vector<std::string> values_of(const std::vector<consumed> &all,
                                              const std::string &key)
    {
        std::vector<std::string> v;
        /* Keeps the order of read_back, which follows the topic within a partition but not between
           partitions. */
        for (const consumed &m : all)
            if (m.key == key)
                v.push_back(m.value);
        return v;
    }
};

#endif
