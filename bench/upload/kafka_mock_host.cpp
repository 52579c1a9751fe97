/* kvo_bench_kafka_mock: librdkafka's mock cluster (3 brokers, the topic
 * "bench.events" of 4 partitions, replication 3) in a process of its own, so
 * the upload plugin in another process reaches it over TCP like a real
 * cluster. Prints the bootstrap list on the first line; then each line
 * "count" read from stdin is answered with the number of messages appended
 * to the topic (the sum of the high watermarks). Ends at the end of stdin. */
#include <stdio.h>
#include <string.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

static const char *k_topic = "bench.events";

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

int main(void)
{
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
        }
    }
    rd_kafka_destroy(probe);
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(owner);
    return 0;
}
