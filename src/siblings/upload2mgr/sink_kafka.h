/* Kafka sink of the upload plugin: one message per envelope, keyed by the
 * host's uuid, through an idempotent librdkafka producer that waits for all
 * in-sync replicas (acks=all).
 *
 * An envelope counts as delivered only when its delivery report says so.
 * Reports are served on the caller's thread inside kafka_sink_poll and
 * kafka_sink_close (librdkafka's callbacks, its log lines and its error
 * events are all routed to the main queue that those calls serve), so the
 * acknowledgement callback never runs on a librdkafka thread. A failed or
 * timed-out message is reported with a negative result: the caller keeps
 * the envelope and offers it again later.
 *
 * Results are 0 for success and negative codes otherwise. */
#ifndef KVO_UPLOAD2MGR_SINK_KAFKA_H
#define KVO_UPLOAD2MGR_SINK_KAFKA_H

#include <stddef.h>
#include <stdint.h>

#include "host/obxbase.h"
#include "host_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAFKA_SINK_SECTION "kafka"

/* Results besides 0. */
#define KAFKA_SINK_ERR_ARG (-1)      /* missing or malformed argument */
#define KAFKA_SINK_ERR_SETTING (-2)  /* a setting is missing or refused */
#define KAFKA_SINK_ERR_SECRET (-3)   /* a secret file cannot be read */
#define KAFKA_SINK_ERR_CLIENT (-4)   /* librdkafka refused to start */
#define KAFKA_SINK_ERR_FULL (-5)     /* producer queue full: poll, then retry */
#define KAFKA_SINK_ERR_PRODUCE (-6)  /* the message was not queued */
#define KAFKA_SINK_ERR_DELIVERY (-7) /* delivery report: not delivered */
#define KAFKA_SINK_ERR_TOO_LARGE (-8) /* above message_max_bytes: never deliverable */

/* The [kafka] section, resolved. Paths are absolute: a value starting with
 * "@" is expanded as every install path is, a relative one is taken below
 * <root>/config. The two *_password_file keys name files holding the
 * secret; the secrets themselves are read only while the producer is set
 * up and are never kept, copied into a message or logged. */
typedef struct kafka_sink_settings {
    char brokers[1024];          /* bootstrap list "host:port,host:port" */
    char topic[256];
    char host_uuid[HOST_UUID_TEXT]; /* key when an envelope carries none */
    char client_id[128];
    char security_protocol[32];  /* plaintext, ssl, sasl_plaintext, sasl_ssl */
    char ca_file[1024];
    char client_cert[1024];
    char client_key[1024];
    char key_password_file[1024];
    char sasl_mechanism[32];     /* PLAIN, SCRAM-SHA-256, SCRAM-SHA-512 */
    char sasl_username[256];
    char sasl_password_file[1024];
    char compression[16];        /* none, gzip, snappy, lz4, zstd */
    int32_t message_timeout_ms;  /* a message not delivered by then fails */
    int32_t linger_ms;           /* batching delay of the producer */
    int32_t flush_timeout_ms;    /* how long close waits for reports */
    uint32_t queue_max_messages; /* producer queue bound */
    int32_t message_max_bytes;   /* largest message; the topic's limit */
} kafka_sink_settings;

/* Fills the defaults (no brokers, no topic). */
void kafka_sink_settings_default(kafka_sink_settings *s);
/* Reads [kafka] of the upload settings into s (defaults first). 0, or
 * KAFKA_SINK_ERR_SETTING with the reason in why when brokers or topic are
 * missing, a value is out of range or a text does not fit. */
int32_t kafka_sink_settings_load(ini_file *ini, kafka_sink_settings *s,
                                 char *why, size_t why_size);

/* Message key of an envelope: its top-level "host_uuid" string when the
 * text is a JSON object that has one, else fallback (may be empty). Writes
 * at most size bytes including the terminator; 0, or KAFKA_SINK_ERR_ARG. */
int32_t kafka_sink_key_of(const char *text, uint32_t len, const char *fallback,
                          char *out, size_t size);

/* Delivery outcome of message id: result 0 delivered (acknowledged by all
 * in-sync replicas), KAFKA_SINK_ERR_DELIVERY otherwise with librdkafka's
 * reason. Called only inside kafka_sink_poll and kafka_sink_close. */
typedef void (*kafka_sink_ack_fn)(void *ctx, uint64_t id, int32_t result,
                                  const char *reason);

typedef struct kafka_sink kafka_sink;

/* Starts the producer. Null on failure with the reason in why (never a
 * secret). The brokers need not be reachable: the producer connects in the
 * background and keeps trying. */
kafka_sink *kafka_sink_open(const kafka_sink_settings *s, kafka_sink_ack_fn ack,
                            void *ctx, char *why, size_t why_size);

/* Queues the envelope (copied) as message id. 0 when queued, the report
 * follows later; KAFKA_SINK_ERR_FULL when the producer queue is full;
 * KAFKA_SINK_ERR_TOO_LARGE when the envelope is longer than
 * message_max_bytes allows (it can never be delivered as it is);
 * KAFKA_SINK_ERR_PRODUCE otherwise. The ack callback is not called for a
 * message that was not queued. */
int32_t kafka_sink_produce(kafka_sink *k, uint64_t id, const char *text, uint32_t len);

/* Serves delivery reports, errors and log lines, waiting up to timeout_ms
 * for the first. After a fatal producer error every message still queued
 * is reported failed and a fresh producer takes over. Returns the number of
 * events served, or KAFKA_SINK_ERR_ARG. */
int32_t kafka_sink_poll(kafka_sink *k, int32_t timeout_ms);

/* Messages queued and not yet reported. */
uint32_t kafka_sink_in_flight(const kafka_sink *k);

/* Copies the last delivery or connection error ("" when none since the
 * last delivered message) into out. */
void kafka_sink_last_error(const kafka_sink *k, char *out, size_t size);

/* The producer's librdkafka handle (null between a fatal error and the
 * next poll), for tests that raise librdkafka's own test faults. */
void *kafka_sink_client(const kafka_sink *k);

/* Waits at most flush_timeout_ms for the reports of what is queued, then
 * purges the rest (reported failed, so the caller keeps it) and stops the
 * producer. Accepts null. */
void kafka_sink_close(kafka_sink *k);

#ifdef __cplusplus
}
#endif

#endif
