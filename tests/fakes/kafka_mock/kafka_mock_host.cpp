/* kvo_kafka_mock: librdkafka's mock cluster (3 brokers, a topic of 4
 * partitions, replication 3; the topic is the first argument, default
 * "bench.events") in a process of its own, so the upload plugin in another
 * process (an installed agent, a benchmark) reaches it over TCP like a real
 * cluster. Prints the bootstrap list on the first line; then answers each
 * line read from stdin:
 *   "count"  the number of messages appended to the topic (the sum of the
 *            high watermarks), one line;
 *   "dump"   every message of the topic, one line each:
 *            "<partition> <offset> <key> <value>" (value as sent, one line),
 *            then a line "end".
 * Ends at the end of stdin. */
#include <stdio.h>
#include <string.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

static const char *k_topic = "bench.events";

/* Reads partition p of the topic from its start to its high watermark. */
static void dump_partition(const char *brokers, int p);

static long long stored(rd_kafka_t *rk)
{
    long long total = 0;
    for (int p = 0; p < 4; p++) {
        int64_t lo = 0, hi = 0;
        if (rd_kafka_query_watermark_offsets(rk, k_topic, p, &lo, &hi, 10000) == 0)
            total += hi; /* the mock drops old segments, so lo moves */
    }
    return total;
}

int main(int argc, char **argv)
{
    if (argc > 1)
        k_topic = argv[1];
    char err[256];
    rd_kafka_t *owner = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    rd_kafka_mock_cluster_t *mc = owner ? rd_kafka_mock_cluster_new(owner, 3) : nullptr;
    if (!mc || rd_kafka_mock_topic_create(mc, k_topic, 4, 3) != 0) {
        fprintf(stderr, "no mock cluster: %s\n", owner ? "topic" : err);
        return 1;
    }
    const char *brokers = rd_kafka_mock_cluster_bootstraps(mc);
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers, err, sizeof err);
    rd_kafka_t *probe = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!probe) {
        fprintf(stderr, "no probe: %s\n", err);
        return 1;
    }
    printf("%s\n", brokers);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "count", 5) == 0) {
            printf("%lld\n", stored(probe));
            fflush(stdout);
        } else if (strncmp(line, "dump", 4) == 0) {
            for (int p = 0; p < 4; p++)
                dump_partition(brokers, p);
            printf("end\n");
            fflush(stdout);
        }
    }
    rd_kafka_destroy(probe);
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(owner);
    return 0;
}

static void dump_partition(const char *brokers, int p)
{
    char err[256];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers, err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "kvo-mock-dump", err, sizeof err);
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk)
        return;
    int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, k_topic, p, &lo, &hi, 10000) != 0 || hi <= lo) {
        rd_kafka_destroy(rk);
        return;
    }
    /* Reads from the low mark to the last message the high mark counts. */
    rd_kafka_topic_t *rkt = rd_kafka_topic_new(rk, k_topic, nullptr);
    rd_kafka_consume_start(rkt, p, lo);
    for (int idle = 0; idle < 30;) {
        rd_kafka_message_t *m = rd_kafka_consume(rkt, p, 1000);
        if (m == nullptr) {
            idle++;
            continue;
        }
        int64_t off = m->offset;
        if (m->err == 0)
            printf("%d %lld %.*s %.*s\n", p, (long long)off, (int)m->key_len,
                   m->key ? (const char *)m->key : "", (int)m->len,
                   m->payload ? (const char *)m->payload : "");
        rd_kafka_message_destroy(m);
        if (off >= hi - 1)
            break;
    }
    rd_kafka_consume_stop(rkt, p);
    rd_kafka_topic_destroy(rkt);
    rd_kafka_destroy(rk);
}
