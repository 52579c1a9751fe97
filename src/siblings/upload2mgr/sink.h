/* Delivery sinks of the upload plugin.
 *
 * The sender thread takes the oldest envelopes from the spool, hands them to
 * one sink as a batch and advances the spool past the acknowledged prefix of
 * that batch. A sink is a table of three functions; which table is used is
 * decided once at the sender's start from config/upload.ini:
 *   [kafka] brokers set  -> "kafka"
 *   [server] url set     -> "https"
 *   otherwise            -> "file" (var/upload/events.jsonl)
 * (kafka wins when both are set; a sink that is not built in is an error the
 * sender logs and retries, the spool keeps the envelopes meanwhile). Beside
 * https or kafka the sender also keeps what they confirmed in the file
 * sink's files (history.h), unless [history] enabled = 0.
 *
 * Calling order, all on the sender thread:
 *   open(env, &state, err)             once; on failure the sender backs off
 *                                      and calls open again later
 *   send_batch(state, recs, n, acked, err)   any number of times
 *   close(state)                        once, at the sender's stop or before
 *                                      a new open after a failure of open
 *
 * send_batch contract:
 *   - recs[0..n-1] are in spool order; their texts are valid only during the
 *     call (copy what must outlive it).
 *   - acked[] arrives zeroed; the sink sets acked[i] = 1 for each envelope
 *     the destination has confirmed (a 2xx for the whole HTTPS batch, a
 *     delivery report per Kafka message, a completed write for the file),
 *     or acked[i] = 2 for one it gives up on because it can never be
 *     delivered (removed like a delivered one, counted as dropped).
 *   - the sender removes only the leading run of acked entries; the rest is
 *     offered again in the next batch, so an envelope acknowledged after an
 *     unacknowledged one is sent a second time (at-least-once).
 *   - returns 0 when every envelope was acknowledged, a negative code
 *     otherwise, with a short reason in err (never a secret). A failure
 *     makes the sender back off before the next batch, except
 *     UPLOAD_SEND_TOO_LARGE: the destination refused the unacknowledged
 *     rest of the batch for its size (HTTP 413); the sender offers it again
 *     at once in halves, and a single envelope refused so is dropped.
 *   - must return within about its configured timeout, and promptly once
 *     env->stopping() is non-zero (poll it in any wait loop).
 *
 * Settings: env->ini is the parsed config/upload.ini (null when the file is
 * missing: every key takes its default); read keys with ini_file_get or the
 * helpers below. A sink never logs a secret; secrets live in files named by
 * a setting and are read with upload_read_secret_file. */
#ifndef KVO_UPLOAD2MGR_SINK_H
#define KVO_UPLOAD2MGR_SINK_H

#include <stddef.h>
#include <stdint.h>

#include "host/obxbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One spooled envelope as a sink sees it. */
typedef struct upload_record {
    uint64_t seq;      /* spool sequence number, strictly increasing */
    const char *text;  /* envelope (JSON text), not NUL-terminated */
    uint32_t len;      /* bytes of text */
} upload_record;

/* What a sink gets at open. Owned by the sender, valid until close. */
typedef struct upload_sink_env {
    const char *root;        /* installation root */
    const char *upload_dir;  /* <root>/var/upload, exists, 0700 */
    ini_file *ini;           /* config/upload.ini, or null */
    const char *host_uuid;   /* this host's UUID text (Kafka message key) */
    int (*stopping)(void);   /* non-zero once the sender must end */
} upload_sink_env;

#define UPLOAD_ERR_TEXT 256

typedef struct upload_sink_ops {
    const char *name; /* "file", "https", "kafka": shown in the status */
    int32_t (*open)(const upload_sink_env *env, void **state, char *err, size_t err_size);
    int32_t (*send_batch)(void *state, const upload_record *recs, uint32_t n, uint8_t *acked,
                          char *err, size_t err_size);
    void (*close)(void *state); /* accepts null */
    /* Optional (null when the sink has none of it), called after
     * send_batch returned:
     * retry_after_ms: the pause the destination asked for before the next
     *   batch (HTTP 429 or 503 with Retry-After), 0 when it asked none;
     * held: envelopes handed to the destination's client and not yet
     *   confirmed or failed (a Kafka producer's queue). */
    uint32_t (*retry_after_ms)(void *state);
    uint32_t (*held)(void *state);
} upload_sink_ops;

/* send_batch result: the batch is too large for the destination. */
#define UPLOAD_SEND_TOO_LARGE (-413)

extern const upload_sink_ops upload_sink_file;
extern const upload_sink_ops upload_sink_https;
#ifdef KVO_HAVE_KAFKA
extern const upload_sink_ops upload_sink_kafka; /* sink_kafka.cpp */
#endif

/* The sink the settings ask for: null with a reason in err when the chosen
 * sink is not built in. */
const upload_sink_ops *upload_choose_sink(ini_file *ini, char *err, size_t err_size);

/* ---- Settings helpers ---------------------------------------------------- */
/* The key's text, or def when the file, section or key is missing or empty. */
const char *upload_setting(ini_file *ini, const char *section, const char *key,
                           const char *def);
/* The number key of upload.ini as its table (host/obx_settings.h) reads it:
 * a decimal integer clamped to the key's range, its default when missing,
 * empty or not a number. A value not used as written is logged as a warning
 * (on stderr too) naming the key, the value given and the value used. */
int64_t upload_setting_number(ini_file *ini, const char *section, const char *key);
/* The longest URL accepted in a setting. */
#define UPLOAD_URL_MAX 2047
/* Checks the URL setting key of section: 0 when it is missing, or fits in
 * UPLOAD_URL_MAX and is not plaintext; -1 with a reason naming the setting in
 * err when it is longer, or is an http:// URL (any case) without
 * allow_plaintext = 1 in the same section. An accepted http:// URL leaves a
 * warning text in warn for the caller to log (warn is "" otherwise). */
int32_t upload_check_url(ini_file *ini, const char *section, const char *key, char *err,
                         size_t err_size, char *warn, size_t warn_size);
/* Reads the first line of a secret file (no trailing line end) into out.
 * The file must be a regular file, not reached through a link, readable by
 * the owner only is advised. 0, or -1 with a reason in why (which names the
 * file, never its content). */
int32_t upload_read_secret_file(const char *path, char *out, size_t size, char *why,
                                size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
