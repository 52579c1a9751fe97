/* The digests of the dumps the file-upload plugin has delivered, so that the
 * same content is not sent again: every walk dumps and hands off the blocks
 * it matched, also those a previous walk already delivered.
 *
 * Bounded: the last `max` digests are kept (FU_SENT_MAX in the plugin); a new
 * one beyond that drops the oldest. Persisted in one file, one digest (32
 * lowercase hex characters) a line, oldest first: each delivered digest is
 * appended at once, and the file is rewritten with the kept digests at open
 * and whenever it holds twice as many lines as are kept. The file is read
 * with the base library's checked reader without following a link: a link,
 * a FIFO or anything but a regular file put in its place is not read, and is
 * replaced by a new file (it never receives a write either). Lines that are
 * not a digest (a line torn by a crash) are left out.
 *
 * Module-level state under one lock: the hand-off (the scanner's thread)
 * and the sinks (the sender thread) both use it. Every call works also while
 * the memory is closed: nothing is known then, nothing is kept. */
#ifndef KVO_FILE_UPLOAD_SENT_DIGESTS_H
#define KVO_FILE_UPLOAD_SENT_DIGESTS_H

#include <stdint.h>

#define FU_SENT_MAX 100000u
#define FU_SENT_FILE "files_sent"

/* Loads path (missing: an empty memory) and keeps it for appends. 0, or -1
 * when the file cannot be written (logged; the memory then works without
 * persisting). */
int32_t fu_sent_open(const char *path, uint32_t max);
void fu_sent_close(void);

/* 1 when md5 (32 lowercase hex characters) was delivered, else 0. */
int fu_sent_has(const char *md5);
/* Remembers a delivered md5 (and appends it to the file); a known one is
 * left where it is. */
void fu_sent_add(const char *md5);
/* Counts a hand-off not uploaded because its digest was delivered before. */
void fu_sent_count_skip(void);

typedef struct fu_sent_stats {
    uint32_t kept;    /* digests remembered */
    uint64_t skipped; /* hand-offs not uploaded again, since the open */
    uint32_t lines;   /* lines in the file */
} fu_sent_stats;
void fu_sent_get_stats(fu_sent_stats *st);

#endif
