/* kvo_bench_upload_kafka: envelopes per second into librdkafka's mock
 * cluster (3 brokers, a topic of 4 partitions, replication 3, in this
 * process), two ways:
 *
 *   sink:   the Kafka sink's batch interface as the sender calls it, batches
 *           of --batch envelopes, each batch waiting for all its reports;
 *   plugin: the real upload plugin: --count calls of _upload2mgr (each one
 *           durable in the spool before it returns), then the sender
 *           delivering until the topic holds them all.
 *
 *   kvo_bench_upload_kafka [--count N] [--batch B] [--bytes S]
 *
 * --count N  envelopes per run (default 20000)
 * --batch B  envelopes per sink batch (default 500, the sender's default)
 * --bytes S  approximate envelope size in bytes (default 1500, a detection
 *            envelope with one rule and a short process tree) */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "host/obxbase.h"
#include "plugins/upload2mgr.h"
#include "sink.h"

namespace {

const char *k_topic = "bench.events";

double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string envelope(long i, size_t bytes)
{
    char head[256];
    snprintf(head, sizeof(head),
             "{\"send_time\":\"2026-01-02 03:04:05\",\"send_timestamp\":1767322245000,"
             "\"host_uuid\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"host_ip\":\"10.0.0.7\","
             "\"ip_list\":\"10.0.0.7\",\"seq_id\":\"%ld\",\"app_name\":\"zuld-windows\","
             "\"message\":\"",
             i);
    std::string e = head;
    while (e.size() + 2 < bytes)
        e += "{\\\"k\\\":\\\"v\\\"}";
    return e + "\"}";
}

/* Messages written to the topic: the partitions' high marks. */
int64_t stored(rd_kafka_t *rk)
{
    int64_t total = 0;
    for (int p = 0; p < 4; p++) {
        int64_t lo = 0, hi = 0;
        rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk, k_topic, p, &lo, &hi, 10000);
        if (e != RD_KAFKA_RESP_ERR_NO_ERROR)
            return -1;
        total += hi; /* the mock keeps about 5 MB a partition: the low mark moves */
    }
    return total;
}

int never_stop(void)
{
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long count = 20000, batch = 500;
    size_t bytes = 1500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--count"))
            count = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--batch"))
            batch = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--bytes"))
            bytes = (size_t)atol(argv[i + 1]);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    obx_log_set_level(OBX_LOG_WARN);
    char err[256];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_t *owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    rd_kafka_mock_cluster_t *mc = owner ? rd_kafka_mock_cluster_new(owner, 3) : nullptr;
    if (!mc || rd_kafka_mock_topic_create(mc, k_topic, 4, 3) != 0) {
        fprintf(stderr, "no mock cluster\n");
        return 1;
    }
    std::string brokers = rd_kafka_mock_cluster_bootstraps(mc);
    conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof(err));
    rd_kafka_t *probe = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));

    char tmpl[] = "/tmp/kvo_bench_kafka.XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/config");
    std::ofstream(root + "/config/upload.ini")
        << "[kafka]\nbrokers = " << brokers << "\ntopic = " << k_topic << "\n"
        << "[spool]\nmax_mib = 4096\n";
    ini_file *ini = ini_file_load((root + "/config/upload.ini").c_str());

    std::vector<std::string> texts;
    for (long i = 0; i < count; i++)
        texts.push_back(envelope(i, bytes));
    printf("envelopes: %ld of %zu bytes; batch %ld; mock cluster 3 brokers, 4 partitions\n",
           count, texts[0].size(), batch);

    /* Sink: batches as the sender hands them over. */
    upload_sink_env env = {root.c_str(), root.c_str(), ini, "bench-uuid", never_stop};
    void *state = nullptr;
    if (upload_sink_kafka.open(&env, &state, err, sizeof(err)) != 0) {
        fprintf(stderr, "open: %s\n", err);
        return 1;
    }
    std::vector<upload_record> recs(count);
    for (long i = 0; i < count; i++)
        recs[i] = {(uint64_t)i + 1, texts[i].data(), (uint32_t)texts[i].size()};
    std::vector<uint8_t> acked(batch);
    double t0 = now_s();
    for (long at = 0; at < count; at += batch) {
        uint32_t n = (uint32_t)std::min(batch, count - at);
        std::fill(acked.begin(), acked.end(), 0);
        if (upload_sink_kafka.send_batch(state, &recs[at], n, acked.data(), err, sizeof(err))) {
            fprintf(stderr, "batch at %ld: %s\n", at, err);
            return 1;
        }
    }
    double t_sink = now_s() - t0;
    upload_sink_kafka.close(state);
    printf("sink:   %8.0f envelopes/s (%.2f s, every one acknowledged by its report)\n",
           count / t_sink, t_sink);

    /* Plugin: _upload2mgr into the spool, the sender into the cluster. */
    int64_t before = stored(probe);
    obx_set_root(root.c_str());
    void *h = dlopen(KAFKA_PLUGIN, RTLD_NOW);
    upload2mgr_fn upload = h ? (upload2mgr_fn)dlsym(h, UPLOAD2MGR_SYMBOL) : nullptr;
    if (!upload) {
        fprintf(stderr, "no upload plugin: %s\n", dlerror());
        return 1;
    }
    t0 = now_s();
    for (long i = 0; i < count; i++)
        if (upload(UPLOAD2MGR_KIND_EVENT, texts[i].data(), (uint32_t)texts[i].size(), 1) < 0) {
            fprintf(stderr, "envelope %ld refused\n", i);
            return 1;
        }
    double t_spool = now_s() - t0;
    int64_t now = 0;
    while ((now = stored(probe)) - before < count) {
        if (now < 0) {
            fprintf(stderr, "cannot read the topic's offsets\n");
            return 1;
        }
        usleep(20 * 1000);
    }
    double t_all = now_s() - t0;
    printf("spool:  %8.0f envelopes/s through _upload2mgr (%.2f s, each durable on return)\n",
           count / t_spool, t_spool);
    printf("plugin: %8.0f envelopes/s from the first call until the topic held all (%.2f s)\n",
           count / t_all, t_all);
    ini_file_free(ini);
    rd_kafka_destroy(probe);
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(owner);
    std::filesystem::remove_all(root);
    _exit(0); /* the plugin's sender ends with the process */
}
