/* Durable spool: an append-only queue of records on disk, shared by the
 * upload and the file-upload plugins.
 *
 * Layout in the spool directory (0700), every file 0600 and opened without
 * following a link:
 *   <name>.<segment:08u>.seg   records appended in order; a new segment is
 *                              started when the current one reaches its size
 *   <name>.ack                 head position (segment, offset), the next
 *                              sequence number and the sent/dropped totals;
 *                              replaced whole by rename, CRC-checked
 * A record is a 20-byte header (magic, payload length, sequence number,
 * CRC-32 of length, sequence and payload) and the payload. An append is one
 * write followed by fdatasync before the call returns; a failed append is cut
 * off again. At open every segment is read through: a record that is torn or
 * fails its CRC ends the segment there and the file is cut to the last whole
 * record, so after a kill at any point a record is whole or absent.
 *
 * Delivery moves the head past acknowledged records (spool_ack); segments
 * wholly behind the head are removed. The spool is capped in bytes: an
 * append that would pass the cap first drops the oldest records (counted,
 * logged). All calls are thread-safe. */
#ifndef KVO_UPLOAD_SPOOL_H
#define KVO_UPLOAD_SPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "sink.h"

#define SPOOL_RECORD_HEADER 20u
#define SPOOL_MAGIC 0x4b565331u /* "KVS1" */

typedef struct spool spool;

typedef struct spool_limits {
    uint64_t max_bytes;     /* cap on the records kept (headers included) */
    uint32_t segment_bytes; /* size at which a new segment starts */
    uint32_t max_record;    /* largest payload taken */
} spool_limits;

typedef struct spool_stats {
    uint64_t queued;       /* records waiting for delivery */
    uint64_t queued_bytes; /* their bytes on disk, headers included */
    uint64_t sent;         /* acknowledged, over the spool's life */
    uint64_t dropped;      /* removed unsent by the cap, over the spool's life */
    uint64_t cut_at_open;  /* torn or damaged bytes cut off at the last open */
    uint64_t next_seq;
} spool_stats;

/* A copy of the oldest records, for one delivery attempt. */
typedef struct spool_batch {
    upload_record *recs;
    uint32_t n;
    uint32_t cap_n;
    char *buf;
    size_t buf_size;
} spool_batch;

/* Opens (creating the directory 0700 and the files as needed) the spool
 * name in dir. Null with a reason in why. */
spool *spool_open(const char *dir, const char *name, const spool_limits *limits, char *why,
                  size_t why_size);
void spool_close(spool *s); /* accepts null */

/* Appends one record durably. 0, -1 on a write or sync failure (nothing
 * stays on disk), -2 for an empty or oversized payload. */
int32_t spool_append(spool *s, const void *data, uint32_t len);

/* Copies up to max_n of the oldest records (at most max_bytes of payload,
 * but always at least one) into b. Returns the number copied. */
int32_t spool_peek(spool *s, spool_batch *b, uint32_t max_n, size_t max_bytes);
void spool_batch_free(spool_batch *b);

/* Moves the head past every record with a sequence number up to last_seq
 * (the last acknowledged record of a batch); records dropped meanwhile are
 * not counted twice. 0, or -1 when the head could not be stored (the
 * records will then be delivered again after a restart). */
int32_t spool_ack(spool *s, uint64_t last_seq);
/* spool_ack where `given_up` of the records removed were not delivered but
 * given up by the sink (they can never be): counted as dropped, not sent. */
int32_t spool_ack_counted(spool *s, uint64_t last_seq, uint64_t given_up);

/* Waits until the spool holds a record or timeout_ms passes or
 * spool_wake is called. Returns the number of queued records. */
uint64_t spool_wait(spool *s, uint32_t timeout_ms);
void spool_wake(spool *s);

void spool_get_stats(spool *s, spool_stats *out);

/* ---- Read-only walk, for tools that show the spool of a running plugin --- */

/* Largest payload the walk accepts ([spool] max_record_kib's upper bound). */
#define SPOOL_READ_MAX_RECORD (64u << 20)

/* Called for each record in sequence order; data is valid only during the
 * call. Non-zero ends the walk. */
typedef int32_t (*spool_record_fn)(void *arg, uint64_t seq, const char *data, uint32_t len);

/* Visits the whole records of spool name in dir that are not yet
 * acknowledged (at or after the head in <name>.ack; every record when the
 * head file is missing or damaged) and whose sequence number is above
 * after_seq. Nothing is created, written or cut: the directory and the
 * files are opened read-only, without following a link and without
 * blocking, and anything but a regular file is passed over. A torn or
 * damaged record ends its segment, as at open; a segment removed meanwhile
 * (delivered) is passed over. Segments wholly at or below after_seq are not
 * read past their first record, so a caller that polls with the last
 * sequence number it saw reads only what is new. Returns the number of
 * records visited, or -1 with a reason in why when the directory cannot be
 * opened (errno kept: ENOENT for a missing directory). */
int32_t spool_read_pending(const char *dir, const char *name, uint64_t after_seq,
                           spool_record_fn fn, void *arg, char *why, size_t why_size);

#endif
