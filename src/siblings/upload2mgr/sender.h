/* Sender: the thread that moves records from a spool to a sink.
 *
 * Each round peeks a batch of the oldest records, hands it to the sink and
 * acknowledges the leading run of records the sink confirmed. After a failed
 * round (sink not available, open failed, batch not wholly confirmed) it
 * waits before the next: first_ms, doubling per failure up to max_ms, each
 * wait drawn uniformly from its upper half so that a fleet does not retry in
 * step; when the destination asked for a longer pause (Retry-After), that
 * pause, cut to max_ms. The pauses go through the platform clock. A batch
 * the destination refuses as too large is offered again at once in halves,
 * and a single record so refused is dropped. The counters are written to a
 * small JSON status file (replaced by rename) that kvo-ctl status shows,
 * when a batch is handed to the sink and after every round. With a local
 * history, the confirmed leading run of each batch is recorded in it before
 * the spool lets the run go. */
#ifndef KVO_UPLOAD_SENDER_H
#define KVO_UPLOAD_SENDER_H

#include <stdint.h>

#include "history.h"
#include "sink.h"
#include "spool.h"

typedef struct upload_sender_config {
    const char *name;              /* "upload2mgr": thread log and status */
    spool *sp;
    const upload_sink_ops *sink;   /* null: no usable sink, why in sink_error */
    const char *sink_error;
    upload_sink_env env;           /* env.stopping is set by the sender */
    const char *status_path;       /* full path, or null for none */
    const char *log_dir;           /* the thread's log directory, or null */
    uint32_t batch_max;            /* records per batch */
    uint32_t batch_bytes;          /* payload bytes per batch (one record at least) */
    uint32_t retry_first_ms;
    uint32_t retry_max_ms;
    /* Adds the plugin's own counters to the status object before it is
     * written (called on the sender thread), or null. */
    void (*status_extra)(cJSON *status);
    /* The local copy of delivered records (history.h), or null for none;
     * owned by the caller, used on the sender thread. */
    upload_history *history;
    /* 1: the status says "history" also when there is none ("off"). */
    int shows_history;
} upload_sender_config;

typedef struct upload_sender upload_sender;

/* Starts the thread; the config's texts must outlive the sender. */
upload_sender *upload_sender_start(const upload_sender_config *cfg);
/* Asks the thread to end, wakes it and joins it; the sink is closed. */
void upload_sender_stop(upload_sender *s); /* accepts null */

/* The same rounds without a thread, for tests: one round, returning 1 when
 * records were acknowledged, 0 when there was nothing to send, negative
 * when the round failed (then *wait_ms is the back-off before the next). */
upload_sender *upload_sender_create(const upload_sender_config *cfg);
int32_t upload_sender_round(upload_sender *s, uint32_t *wait_ms);
void upload_sender_destroy(upload_sender *s);

/* Back-off before the next round after `failures` failed rounds in a row
 * (>= 1); rnd is a random 32-bit value. */
uint32_t upload_backoff_ms(uint32_t failures, uint32_t first_ms, uint32_t max_ms, uint32_t rnd);

#endif
