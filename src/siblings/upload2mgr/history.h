/* Local event history: while events go to HTTPS or Kafka, each envelope the
 * destination confirmed is also appended to var/upload/events.jsonl (the
 * file sink's files, so kvo-ctl events shows recent detections whatever
 * the sink), rotated within [history] max_mib and keep.
 *
 * The copy is written after the destination confirmed a batch and before
 * the spool lets the batch go, without a sync, and it never changes the
 * delivery: a failure to write it (a full disk, a file that is not a
 * file) is logged once per outage on the agent's stderr, counted, and the
 * batch is acknowledged as delivered all the same; the file is opened
 * again at the next batch. Used on the sender thread only. */
#ifndef KVO_UPLOAD_HISTORY_H
#define KVO_UPLOAD_HISTORY_H

#include <stdint.h>

#include "jsonl_files.h"
#include "sink.h"

typedef struct upload_history upload_history;

/* The history that [history] of the settings asks for, in dir: null when
 * enabled = 0. An open that fails is logged and tried again at the first
 * write. who names the plugin in log lines. */
upload_history *upload_history_open(const char *who, const char *dir, ini_file *ini);
void upload_history_close(upload_history *h); /* accepts null */

/* Records recs[i] for each i < n with acked[i] == 1 (delivered; 2, given
 * up, is not recorded). Never fails the caller. */
void upload_history_add(upload_history *h, const upload_record *recs, uint32_t n,
                        const uint8_t *acked);

/* Adds "history" (the file's name, or "off" for a null h),
 * "history_written", "history_not_written" and "history_last_error". */
void upload_history_status(const upload_history *h, cJSON *status);

/* The files' limits that the settings give (for the tests and the docs):
 * [history] max_mib (1 to 1048576, default 16) and keep (1 to 100,
 * default 3). */
void upload_history_limits(ini_file *ini, jsonl_limits *lim);

#endif
