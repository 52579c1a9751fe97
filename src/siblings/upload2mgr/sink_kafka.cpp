/* Kafka sink: envelopes as messages of one topic, keyed by host uuid, so a
 * host's events stay in one partition and in order; an idempotent producer
 * with acks=all, so a retry inside librdkafka neither reorders nor doubles a
 * message, and a delivery report means every in-sync replica has it.
 *
 * Everything librdkafka wants to tell us (delivery reports, errors, its log
 * lines) goes to the main queue and is served by kafka_sink_poll on the
 * sender's thread: the acknowledgement callback and the log never run on a
 * librdkafka thread, and a line is written by the thread that owns the log. */
#include "sink_kafka.h"

#include "sink.h"
#include "host/obx_settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

struct kafka_sink {
    kafka_sink_settings s;
    rd_kafka_t *rk;
    kafka_sink_ack_fn ack;
    void *ctx;
    std::unordered_set<uint64_t> *queued; /* ids queued and not yet reported */
    int32_t fatal;                        /* a fatal error: replace the producer */
    char last_error[512];
    int32_t logged[8];                    /* error codes logged since the last delivery */
    int32_t n_logged;
};

/* ---- Settings ---------------------------------------------------------- */

void kafka_sink_settings_default(kafka_sink_settings *s)
{
    memset(s, 0, sizeof(*s));
    snprintf(s->client_id, sizeof(s->client_id), "kvo-agent");
    snprintf(s->security_protocol, sizeof(s->security_protocol), "plaintext");
    snprintf(s->compression, sizeof(s->compression), "none");
    s->message_timeout_ms = 30000;
    s->linger_ms = 5;
    s->flush_timeout_ms = 2000;
    s->queue_max_messages = 10000;
    s->message_max_bytes = 1000000; /* the brokers' own default */
}

static int32_t fail(char *why, size_t size, const char *fmt, const char *a, const char *b)
{
    if (why && size)
        snprintf(why, size, fmt, a, b);
    return KAFKA_SINK_ERR_SETTING;
}

static int32_t copy_text(char *dst, size_t size, const char *key, const char *value,
                         char *why, size_t why_size)
{
    if (strlen(value) >= size)
        return fail(why, why_size, "[kafka] %s is too long%s", key, "");
    memcpy(dst, value, strlen(value) + 1);
    return 0;
}

/* "@..." as an install path, "/..." as written, anything else below
 * <root>/config. */
static int32_t resolve_path(char *dst, size_t size, const char *key, const char *value,
                            char *why, size_t why_size)
{
    char tmp[1024];
    if (value[0] == '@') {
        if (dirutils_path_transform(value, tmp, (int)sizeof(tmp)) != 0)
            return fail(why, why_size, "[kafka] %s: path too long%s", key, "");
    } else if (value[0] == '/') {
        if (strlen(value) >= sizeof(tmp))
            return fail(why, why_size, "[kafka] %s: path too long%s", key, "");
        memcpy(tmp, value, strlen(value) + 1);
    } else {
        int n = snprintf(tmp, sizeof(tmp), "%s/config/%s", obx_get_root(), value);
        if (n < 0 || (size_t)n >= sizeof(tmp))
            return fail(why, why_size, "[kafka] %s: path too long%s", key, "");
    }
    return copy_text(dst, size, key, tmp, why, why_size);
}

/* A number key of [kafka] as its table reads it: a decimal integer within
 * the key's range, or refused. */
static int32_t read_int(const char *key, const char *value, int32_t *out, char *why,
                        size_t why_size)
{
    const obx_setting *k = obx_setting_find("upload.ini", KAFKA_SINK_SECTION, key);
    int64_t v = 0;
    if (!k || obx_setting_read(k, value, k->def, &v, nullptr) != 0) {
        char range[64];
        snprintf(range, sizeof(range), "%lld to %lld", k ? (long long)k->lo : 0LL,
                 k ? (long long)k->hi : 0LL);
        return fail(why, why_size, "[kafka] %s must be a whole number from %s", key, range);
    }
    *out = (int32_t)v;
    return 0;
}

static int one_of(const char *value, const char *const *names)
{
    for (; *names; names++)
        if (strcmp(value, *names) == 0)
            return 1;
    return 0;
}

static const char *const k_protocols[] = {"plaintext", "ssl", "sasl_plaintext", "sasl_ssl",
                                          nullptr};
static const char *const k_mechanisms[] = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512", nullptr};
static const char *const k_codecs[] = {"none", "gzip", "snappy", "lz4", "zstd", nullptr};

int32_t kafka_sink_settings_load(ini_file *ini, kafka_sink_settings *s, char *why, size_t why_size)
{
    if (!s)
        return KAFKA_SINK_ERR_ARG;
    kafka_sink_settings_default(s);
    if (why && why_size)
        why[0] = 0;
    if (!ini)
        return fail(why, why_size, "no upload settings%s%s", "", "");

    struct text_key {
        const char *key;
        char *dst;
        size_t size;
        int is_path;
    } texts[] = {
        {"brokers", s->brokers, sizeof(s->brokers), 0},
        {"topic", s->topic, sizeof(s->topic), 0},
        {"host_uuid", s->host_uuid, sizeof(s->host_uuid), 0},
        {"client_id", s->client_id, sizeof(s->client_id), 0},
        {"security_protocol", s->security_protocol, sizeof(s->security_protocol), 0},
        {"ca_file", s->ca_file, sizeof(s->ca_file), 1},
        {"client_cert", s->client_cert, sizeof(s->client_cert), 1},
        {"client_key", s->client_key, sizeof(s->client_key), 1},
        {"key_password_file", s->key_password_file, sizeof(s->key_password_file), 1},
        {"sasl_mechanism", s->sasl_mechanism, sizeof(s->sasl_mechanism), 0},
        {"sasl_username", s->sasl_username, sizeof(s->sasl_username), 0},
        {"sasl_password_file", s->sasl_password_file, sizeof(s->sasl_password_file), 1},
        {"compression", s->compression, sizeof(s->compression), 0},
    };
    for (const text_key &t : texts) {
        const char *v = ini_file_get(ini, KAFKA_SINK_SECTION, t.key);
        if (!v || !*v)
            continue;
        int32_t rc = t.is_path ? resolve_path(t.dst, t.size, t.key, v, why, why_size)
                               : copy_text(t.dst, t.size, t.key, v, why, why_size);
        if (rc)
            return rc;
    }

    struct int_key {
        const char *key;
        int32_t *dst;
    } ints[] = {
        {"message_timeout_ms", &s->message_timeout_ms},
        {"linger_ms", &s->linger_ms},
        {"flush_timeout_ms", &s->flush_timeout_ms},
        {"message_max_bytes", &s->message_max_bytes},
    };
    for (const int_key &t : ints) {
        const char *v = ini_file_get(ini, KAFKA_SINK_SECTION, t.key);
        if (v && *v && read_int(t.key, v, t.dst, why, why_size))
            return KAFKA_SINK_ERR_SETTING;
    }
    const char *q = ini_file_get(ini, KAFKA_SINK_SECTION, "queue_max_messages");
    if (q && *q) {
        int32_t v = 0;
        if (read_int("queue_max_messages", q, &v, why, why_size))
            return KAFKA_SINK_ERR_SETTING;
        s->queue_max_messages = (uint32_t)v;
    }

    if (!s->brokers[0])
        return fail(why, why_size, "[kafka] brokers is missing%s%s", "", "");
    if (!s->topic[0])
        return fail(why, why_size, "[kafka] topic is missing%s%s", "", "");
    if (!one_of(s->security_protocol, k_protocols))
        return fail(why, why_size, "[kafka] security_protocol \"%s\" is not one of %s",
                    s->security_protocol, "plaintext, ssl, sasl_plaintext, sasl_ssl");
    if (s->sasl_mechanism[0] && !one_of(s->sasl_mechanism, k_mechanisms))
        return fail(why, why_size, "[kafka] sasl_mechanism \"%s\" is not one of %s",
                    s->sasl_mechanism, "PLAIN, SCRAM-SHA-256, SCRAM-SHA-512");
    if (!one_of(s->compression, k_codecs))
        return fail(why, why_size, "[kafka] compression \"%s\" is not one of %s", s->compression,
                    "none, gzip, snappy, lz4, zstd");
    int sasl = strncmp(s->security_protocol, "sasl_", 5) == 0;
    if (sasl && (!s->sasl_mechanism[0] || !s->sasl_username[0] || !s->sasl_password_file[0]))
        return fail(why, why_size,
                    "[kafka] security_protocol %s needs sasl_mechanism, sasl_username and %s",
                    s->security_protocol, "sasl_password_file");
    return 0;
}

/* ---- Message key ------------------------------------------------------- */

int32_t kafka_sink_key_of(const char *text, uint32_t len, const char *fallback, char *out,
                          size_t size)
{
    if (!out || !size)
        return KAFKA_SINK_ERR_ARG;
    out[0] = 0;
    const char *key = fallback ? fallback : "";
    cJSON *root = text ? cJSON_ParseWithLength(text, len) : nullptr;
    if (cJSON_IsObject(root)) {
        const cJSON *u = cJSON_GetObjectItemCaseSensitive(root, "host_uuid");
        if (cJSON_IsString(u) && u->valuestring && u->valuestring[0])
            key = u->valuestring;
    }
    int32_t rc = strlen(key) < size ? 0 : KAFKA_SINK_ERR_ARG;
    if (rc == 0)
        memcpy(out, key, strlen(key) + 1);
    cJSON_Delete(root);
    return rc;
}

/* ---- Producer ---------------------------------------------------------- */

static void set_error(kafka_sink *k, const char *text)
{
    snprintf(k->last_error, sizeof(k->last_error), "%s", text);
}

static void on_delivery(rd_kafka_t *rk, const rd_kafka_message_t *m, void *opaque)
{
    kafka_sink *k = (kafka_sink *)opaque;
    uint64_t id = (uint64_t)(uintptr_t)m->_private;
    if (k->queued->erase(id) == 0)
        return; /* already settled by close: never report one twice */
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        k->last_error[0] = 0;
        k->n_logged = 0;
        k->ack(k->ctx, id, 0, "");
        return;
    }
    char reason[512];
    snprintf(reason, sizeof(reason), "not delivered: %s", rd_kafka_err2str(m->err));
    set_error(k, reason);
    k->ack(k->ctx, id, KAFKA_SINK_ERR_DELIVERY, reason);
}

static void on_error(rd_kafka_t *rk, int err, const char *reason, void *opaque)
{
    kafka_sink *k = (kafka_sink *)opaque;
    char text[512];
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
        char fatal[256] = "";
        rd_kafka_fatal_error(rk, fatal, sizeof(fatal));
        snprintf(text, sizeof(text), "fatal producer error: %s", fatal);
        k->fatal = 1;
        OBX_LOG(OBX_LOG_ERROR, "kafka: %s; starting a new producer", text);
    } else {
        snprintf(text, sizeof(text), "%s: %s", rd_kafka_err2name((rd_kafka_resp_err_t)err), reason);
        /* An outage repeats the same few errors every few seconds: each
         * code is logged once until a message gets through again. */
        int seen = 0;
        for (int32_t i = 0; i < k->n_logged; i++)
            seen |= k->logged[i] == err;
        if (!seen) {
            OBX_LOG(OBX_LOG_WARN, "kafka: %s", text);
            if (k->n_logged < (int32_t)(sizeof(k->logged) / sizeof(k->logged[0])))
                k->logged[k->n_logged++] = err;
        }
    }
    set_error(k, text);
}

/* librdkafka's syslog levels: 0-2 are its own faults, 3 (a broker
 * connection failed) and 4 are warnings to us, since the producer retries. */
static void on_log(const rd_kafka_t *rk, int level, const char *fac, const char *buf)
{
    if (strcmp(fac, "FAIL") == 0)
        return; /* a connection failure, also raised as an error event: logged there */
    int lv = level <= 2 ? OBX_LOG_ERROR : level <= 4 ? OBX_LOG_WARN : level <= 6 ? OBX_LOG_INFO
                                                                               : OBX_LOG_DEBUG;
    OBX_LOG(lv, "kafka %s: %s", fac, buf);
}

/* Sets one property; the value of a secret never reaches a message. */
static int32_t conf_set(rd_kafka_conf_t *conf, const char *name, const char *value, int secret,
                        char *why, size_t why_size)
{
    char err[512];
    if (rd_kafka_conf_set(conf, name, value, err, sizeof(err)) == RD_KAFKA_CONF_OK)
        return 0;
    if (secret)
        snprintf(why, why_size, "librdkafka refused %s", name);
    else
        snprintf(why, why_size, "librdkafka refused %s: %s", name, err);
    return KAFKA_SINK_ERR_CLIENT;
}

static int32_t set_secret_from(rd_kafka_conf_t *conf, const char *name, const char *path,
                               char *why, size_t why_size)
{
    char secret[4096];
    int32_t rc = upload_read_secret_file(path, secret, sizeof(secret), why, why_size) == 0
                     ? 0
                     : KAFKA_SINK_ERR_SECRET;
    if (rc == 0)
        rc = conf_set(conf, name, secret, 1, why, why_size);
    explicit_bzero(secret, sizeof(secret));
    return rc;
}

static rd_kafka_t *start_producer(kafka_sink *k, char *why, size_t why_size)
{
    const kafka_sink_settings *s = &k->s;
    char num[4][32];
    snprintf(num[0], sizeof(num[0]), "%d", s->message_timeout_ms);
    snprintf(num[1], sizeof(num[1]), "%d", s->linger_ms);
    snprintf(num[2], sizeof(num[2]), "%u", s->queue_max_messages);
    snprintf(num[3], sizeof(num[3]), "%d", s->message_max_bytes);
    struct prop {
        const char *name;
        const char *value;
    } props[] = {
        {"bootstrap.servers", s->brokers},
        {"client.id", s->client_id},
        {"enable.idempotence", "true"},
        {"acks", "all"},
        {"message.timeout.ms", num[0]},
        {"linger.ms", num[1]},
        {"queue.buffering.max.messages", num[2]},
        {"message.max.bytes", num[3]},
        {"compression.codec", s->compression},
        {"security.protocol", s->security_protocol},
        {"ssl.ca.location", s->ca_file},
        {"ssl.certificate.location", s->client_cert},
        {"ssl.key.location", s->client_key},
        {"sasl.mechanisms", s->sasl_mechanism},
        {"sasl.username", s->sasl_username},
        {"log.queue", "true"},
    };
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    int32_t rc = 0;
    for (const prop &p : props)
        if (rc == 0 && p.value[0])
            rc = conf_set(conf, p.name, p.value, 0, why, why_size);
    /* Certificate and host name checks on, whatever librdkafka's defaults. */
    if (rc == 0 && strstr(s->security_protocol, "ssl"))
        rc = conf_set(conf, "enable.ssl.certificate.verification", "true", 0, why, why_size);
    if (rc == 0 && strstr(s->security_protocol, "ssl"))
        rc = conf_set(conf, "ssl.endpoint.identification.algorithm", "https", 0, why, why_size);
    if (rc == 0 && s->key_password_file[0])
        rc = set_secret_from(conf, "ssl.key.password", s->key_password_file, why, why_size);
    if (rc == 0 && s->sasl_password_file[0])
        rc = set_secret_from(conf, "sasl.password", s->sasl_password_file, why, why_size);
    if (rc != 0) {
        rd_kafka_conf_destroy(conf);
        return nullptr;
    }
    rd_kafka_conf_set_opaque(conf, k);
    rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
    rd_kafka_conf_set_error_cb(conf, on_error);
    rd_kafka_conf_set_log_cb(conf, on_log);

    char err[512];
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (!rk) {
        rd_kafka_conf_destroy(conf);
        snprintf(why, why_size, "cannot start the Kafka producer: %s", err);
        return nullptr;
    }
    rd_kafka_set_log_queue(rk, nullptr); /* log lines to the main queue */
    return rk;
}

/* Ends the producer: reports for what is delivered within wait_ms, the rest
 * purged and reported failed. */
static void stop_producer(kafka_sink *k, int32_t wait_ms)
{
    if (!k->rk)
        return;
    if (wait_ms > 0 && !k->fatal)
        rd_kafka_flush(k->rk, wait_ms);
    rd_kafka_purge(k->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    /* Purged messages come back as failed reports on the main queue. */
    for (int i = 0; i < 50 && !k->queued->empty(); i++)
        rd_kafka_poll(k->rk, 10);
    rd_kafka_poll(k->rk, 0);
    rd_kafka_destroy(k->rk);
    k->rk = nullptr;
    /* Whatever librdkafka did not report is failed: each id is settled once. */
    std::unordered_set<uint64_t> rest;
    rest.swap(*k->queued);
    for (uint64_t id : rest)
        k->ack(k->ctx, id, KAFKA_SINK_ERR_DELIVERY, "not delivered: producer stopped");
}

kafka_sink *kafka_sink_open(const kafka_sink_settings *s, kafka_sink_ack_fn ack, void *ctx,
                            char *why, size_t why_size)
{
    char scratch[8];
    if (!why || !why_size) {
        why = scratch;
        why_size = sizeof(scratch);
    }
    why[0] = 0;
    if (!s || !ack || !s->brokers[0] || !s->topic[0]) {
        snprintf(why, why_size, "Kafka sink needs brokers, a topic and an acknowledgement");
        return nullptr;
    }
    kafka_sink *k = (kafka_sink *)calloc(1, sizeof(*k));
    if (!k) {
        snprintf(why, why_size, "out of memory");
        return nullptr;
    }
    k->s = *s;
    k->ack = ack;
    k->ctx = ctx;
    k->queued = new std::unordered_set<uint64_t>();
    k->rk = start_producer(k, why, why_size);
    if (!k->rk) {
        delete k->queued;
        free(k);
        return nullptr;
    }
    OBX_LOG(OBX_LOG_INFO, "kafka: producing to topic %s through %s (%s, idempotent, acks=all)",
            s->topic, s->brokers, s->security_protocol);
    return k;
}

int32_t kafka_sink_produce(kafka_sink *k, uint64_t id, const char *text, uint32_t len)
{
    if (!k || !text)
        return KAFKA_SINK_ERR_ARG;
    if (!k->rk)
        return KAFKA_SINK_ERR_PRODUCE; /* no producer until the next poll starts one */
    if (k->queued->count(id))
        return KAFKA_SINK_ERR_ARG; /* still in flight: a second copy would double it */
    char key[sizeof(k->s.host_uuid)];
    if (kafka_sink_key_of(text, len, k->s.host_uuid, key, sizeof(key)) != 0)
        key[0] = 0; /* a longer uuid than a setting could hold: no key */
    rd_kafka_resp_err_t err = rd_kafka_producev(
        k->rk, RD_KAFKA_V_TOPIC(k->s.topic), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key[0] ? key : nullptr, strlen(key)),
        RD_KAFKA_V_VALUE((void *)text, (size_t)len), RD_KAFKA_V_OPAQUE((void *)(uintptr_t)id),
        RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        return KAFKA_SINK_ERR_FULL;
    if (err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE)
        return KAFKA_SINK_ERR_TOO_LARGE;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        char reason[256];
        snprintf(reason, sizeof(reason), "not queued: %s", rd_kafka_err2str(err));
        set_error(k, reason);
        if (err == RD_KAFKA_RESP_ERR__FATAL)
            k->fatal = 1;
        return KAFKA_SINK_ERR_PRODUCE;
    }
    k->queued->insert(id);
    return 0;
}

int32_t kafka_sink_poll(kafka_sink *k, int32_t timeout_ms)
{
    if (!k)
        return KAFKA_SINK_ERR_ARG;
    int32_t served = 0;
    if (k->rk)
        served = rd_kafka_poll(k->rk, timeout_ms < 0 ? 0 : timeout_ms);
    if (k->fatal) {
        /* An idempotent producer cannot go on after a fatal error; what it
         * holds is reported failed and offered again to its successor. */
        stop_producer(k, 0);
        k->fatal = 0;
    }
    if (!k->rk) {
        char why[512] = "";
        k->rk = start_producer(k, why, sizeof(why));
        if (!k->rk) {
            set_error(k, why);
            OBX_LOG(OBX_LOG_ERROR, "kafka: %s", why);
            return KAFKA_SINK_ERR_CLIENT;
        }
    }
    return served;
}

uint32_t kafka_sink_in_flight(const kafka_sink *k)
{
    return k ? (uint32_t)k->queued->size() : 0;
}

void *kafka_sink_client(const kafka_sink *k)
{
    return k ? k->rk : nullptr;
}

void kafka_sink_last_error(const kafka_sink *k, char *out, size_t size)
{
    if (out && size)
        snprintf(out, size, "%s", k ? k->last_error : "");
}

void kafka_sink_close(kafka_sink *k)
{
    if (!k)
        return;
    stop_producer(k, k->s.flush_timeout_ms);
    delete k->queued;
    free(k);
}

/* ---- The upload plugin's sink table --------------------------------------
 * The sender hands over batches in spool order and removes the acknowledged
 * leading run. A batch's messages are all queued at once, then reports are
 * served until each is settled, the message timeout (plus a second) has
 * passed or the sender stops. A report that arrives after its batch has
 * returned is remembered, so the next batch counts that envelope as
 * delivered instead of producing it a second time. */

namespace {

/* librdkafka times messages out on the real clock, so the wait does too. */
typedef std::chrono::steady_clock::time_point deadline_t;

deadline_t kvo_deadline(int32_t ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool kvo_past(deadline_t d)
{
    return std::chrono::steady_clock::now() >= d;
}

/* A settled result of an envelope the sink gave up on (never deliverable). */
#define KAFKA_GIVEN_UP (-1000000)

struct kafka_upload {
    kafka_sink *k;
    int (*stopping)(void);
    std::unordered_map<uint64_t, int32_t> settled; /* seq -> report result */
};

void upload_on_ack(void *ctx, uint64_t id, int32_t result, const char *reason)
{
    ((kafka_upload *)ctx)->settled[id] = result;
}

int32_t upload_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    kafka_sink_settings s;
    int32_t rc = kafka_sink_settings_load(env->ini, &s, err, err_size);
    if (rc != 0)
        return rc;
    if (!s.host_uuid[0] && env->host_uuid)
        snprintf(s.host_uuid, sizeof(s.host_uuid), "%s", env->host_uuid);
    kafka_upload *u = new kafka_upload();
    u->stopping = env->stopping;
    u->k = kafka_sink_open(&s, upload_on_ack, u, err, err_size);
    if (!u->k) {
        delete u;
        return KAFKA_SINK_ERR_CLIENT;
    }
    *state = u;
    return 0;
}

int stopping(const kafka_upload *u)
{
    return u->stopping && u->stopping();
}

int32_t upload_send_batch(void *state, const upload_record *recs, uint32_t n, uint8_t *acked,
                          char *err, size_t err_size)
{
    kafka_upload *u = (kafka_upload *)state;
    if (!u || (n && (!recs || !acked)))
        return KAFKA_SINK_ERR_ARG;
    if (n == 0)
        return 0;
    /* Reports for envelopes older than this batch are of no use any more
     * (the spool dropped them); forget them. */
    for (auto it = u->settled.begin(); it != u->settled.end();)
        it = it->first < recs[0].seq ? u->settled.erase(it) : std::next(it);

    int32_t limit_ms = u->k->s.message_timeout_ms + 1000;
    deadline_t deadline = kvo_deadline(limit_ms);
    int32_t failed = 0;
    for (uint32_t i = 0; i < n && !stopping(u); i++) {
        uint64_t seq = recs[i].seq;
        auto done = u->settled.find(seq);
        if (done != u->settled.end() && done->second == 0)
            continue; /* delivered after an earlier batch gave up waiting */
        if (done != u->settled.end())
            u->settled.erase(done); /* failed before: produce it again */
        if (u->k->queued->count(seq))
            continue; /* still in flight from an earlier batch: wait for it */
        int32_t rc;
        while ((rc = kafka_sink_produce(u->k, seq, recs[i].text, recs[i].len)) ==
                   KAFKA_SINK_ERR_FULL &&
               !stopping(u) && !kvo_past(deadline))
            kafka_sink_poll(u->k, 10);
        if (rc == KAFKA_SINK_ERR_TOO_LARGE) {
            /* Kept, it would hold back every envelope behind it for good. */
            OBX_LOG(OBX_LOG_ERROR,
                    "kafka: envelope %llu of %u bytes is above [kafka] message_max_bytes "
                    "(%d): dropped, it can never be delivered",
                    (unsigned long long)seq, recs[i].len, u->k->s.message_max_bytes);
            u->settled[seq] = KAFKA_GIVEN_UP;
            continue;
        }
        if (rc != 0) {
            failed = rc;
            break; /* the rest would only be sent behind a gap */
        }
    }
    for (;;) {
        uint32_t open_count = 0;
        for (uint32_t i = 0; i < n; i++)
            open_count += u->settled.count(recs[i].seq) == 0 && u->k->queued->count(recs[i].seq);
        if (open_count == 0 || stopping(u) || kvo_past(deadline))
            break;
        kafka_sink_poll(u->k, 50);
    }
    uint32_t ok = 0;
    for (uint32_t i = 0; i < n; i++) {
        auto r = u->settled.find(recs[i].seq);
        if (r != u->settled.end() && (r->second == 0 || r->second == KAFKA_GIVEN_UP)) {
            acked[i] = r->second == 0 ? 1 : 2;
            ok++;
            u->settled.erase(r);
        }
    }
    if (ok == n)
        return 0;
    char last[512];
    kafka_sink_last_error(u->k, last, sizeof(last));
    snprintf(err, err_size, "kafka: %u of %u envelopes not confirmed%s%s", n - ok, n,
             last[0] ? ": " : "", last);
    return failed ? failed : KAFKA_SINK_ERR_DELIVERY;
}

/* Messages in the producer whose report has not come: they are still in
 * the spool, and the status shows them as held by the sink. */
uint32_t upload_held(void *state)
{
    kafka_upload *u = (kafka_upload *)state;
    return u ? kafka_sink_in_flight(u->k) : 0;
}

void upload_close(void *state)
{
    kafka_upload *u = (kafka_upload *)state;
    if (!u)
        return;
    kafka_sink_close(u->k);
    delete u;
}

} // namespace

extern "C" const upload_sink_ops upload_sink_kafka = {"kafka", upload_open, upload_send_batch,
                                                      upload_close, nullptr, upload_held};
