/* A rotating series of JSON Lines files in one directory, the file sink's
 * output and the local event history beside HTTPS or Kafka delivery:
 * <base>.jsonl is appended to; when a write would take it past max_bytes it
 * is rotated first (<base>.jsonl -> <base>.1.jsonl -> ... ->
 * <base>.<keep-1>.jsonl, the oldest removed), so the series holds at most
 * keep files of max_bytes each (a single record larger than max_bytes makes
 * a file of its own). Files are created 0600 and opened relative to the
 * directory without following a link; a file found with wider access is
 * narrowed to 0600. A failed write is cut off again, so the files hold
 * whole lines only. Used by one thread. */
#ifndef KVO_UPLOAD_JSONL_FILES_H
#define KVO_UPLOAD_JSONL_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "sink.h"

typedef struct jsonl_files jsonl_files;

typedef struct jsonl_limits {
    uint64_t max_bytes; /* rotation size of one file */
    int keep;           /* files kept, the current one included (1 or more) */
    int sync;           /* 1: fdatasync every write before it counts as done */
} jsonl_limits;

/* Opens dir (a directory, not a link) and <base>.jsonl in it. Null with a
 * reason in err. */
jsonl_files *jsonl_files_open(const char *dir, const char *base, const jsonl_limits *lim,
                              char *err, size_t err_size);
void jsonl_files_close(jsonl_files *f); /* accepts null */

/* Appends recs[i] for every i < n with (only == null or only[i] == 1), one
 * line each, in order, rotating as needed. done[i] (when given, zeroed by
 * the caller) is set to 1 for each record written. 0 when every chosen
 * record was written, -1 with a reason in err at the first that was not
 * (the records before it stay written; the current file is opened again at
 * the next call when it had to be closed). */
int32_t jsonl_files_append(jsonl_files *f, const upload_record *recs, uint32_t n,
                           const uint8_t *only, uint8_t *done, char *err, size_t err_size);

#endif
