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
 * off again and counted (with its errno and time) as a write failure. The
 * first failure of an outage is logged, and so is the first append that
 * succeeds after it.
 *
 * At open every segment is read through. A record that fails its check
 * (bad magic, length or CRC) is skipped when a whole record follows it
 * further on (found by scanning for the next header whose length and CRC
 * check out): the damaged bytes are counted and the records after them kept.
 * Only when no whole record follows is the file cut there (a torn tail), so
 * after a kill at any point a record is whole or absent. Anything but a
 * plain file at a segment's name (a symbolic link, a directory, a FIFO, a
 * device, a file with other hard links) is set aside by name, never opened
 * for writing: a link is removed, anything else renamed to
 * <segment name>.aside[N], counted and logged, and the other segments are
 * read as usual.
 *
 * Delivery moves the head past acknowledged records (spool_ack); segments
 * wholly behind the head are removed. The spool is capped in bytes: an
 * append that would pass the cap first drops the oldest records (counted;
 * the first drop of a run is logged, then a summary with the count at most
 * once a minute on the platform clock, and one when the run ends). All calls
 * are thread-safe. */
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
    uint64_t cut_at_open;  /* torn bytes cut off the segments' ends at the last open */
    uint64_t skipped_at_open;      /* damaged bytes inside segments passed over at the last open */
    uint64_t skipped_records;      /* records lost in them (from the sequence gaps; at least 1 each) */
    uint64_t set_aside;            /* entries at a segment's name set aside at the last open */
    uint64_t next_seq;
    uint64_t write_failures;       /* appends refused (a failed write or sync, numbers used up) since the open */
    int32_t last_write_errno;      /* errno of the last of them, 0 when none */
    int64_t last_write_failure_ms; /* its wall-clock time (platform clock), 0 when none */
} spool_stats;

/* The sync every append, cut and head update makes (fdatasync). Tests set
 * another (one that fails with EIO, say); null restores fdatasync. */
typedef int (*spool_sync_fn)(int fd);
void spool_set_sync(spool_sync_fn fn);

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

/* Appends one record durably. 0, -1 on a write or sync failure or when
 * the sequence numbers are used up (EOVERFLOW; nothing stays on disk,
 * nothing is queued, errno tells why), -2 for an empty or
 * oversized payload. */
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
 * blocking, and anything but a regular file is passed over. A damaged
 * record is passed over as at open (the walk goes on at the next whole
 * record); a torn tail ends its segment; a segment removed meanwhile
 * (delivered) is passed over. Segments wholly at or below after_seq are not
 * read past their first record, so a caller that polls with the last
 * sequence number it saw reads only what is new. Returns the number of
 * records visited, or -1 with a reason in why when the directory cannot be
 * opened (errno kept: ENOENT for a missing directory). */
int32_t spool_read_pending(const char *dir, const char *name, uint64_t after_seq,
                           spool_record_fn fn, void *arg, char *why, size_t why_size);

#endif
