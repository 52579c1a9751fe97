/* The resend filter: after every engine scan, whether the detection must be
 * reported, from the send times kept in the detection filter database. */
#ifndef KVO_MT_FILTER_H
#define KVO_MT_FILTER_H

#include <stdint.h>

#include "engine/mdengine.h"

/* One decision: the summary, the present time (s since 1970), the GUID. */
typedef struct mt_filter_ctx {
    const md_detection_info *info;
    int64_t now;
    uint64_t guid;
} mt_filter_ctx;

/* 1 when there is nothing to report; 0 when the detection must be reported,
 * the send times of its matching rules then already set to now. */
int32_t mt_filter_is_filtered(uint64_t guid);
/* Matching records of g_detection_info, each logged. */
uint32_t mt_filter_count_matches(void);
/* Row callback of the send-time query (sqlite3_exec); always 0. */
int mt_filter_select_cb(void *ctx, int n, char **values, char **names);
int32_t mt_filter_update_send_time(mt_filter_ctx *ctx);
/* The match counter: row and matching-record pairs inside the window,
 * counted by mt_filter_select_cb since the start of the last decision. */
uint32_t mt_filter_match_count(void);

/* The outcome of the report that the last decision let through (a 0 of
 * mt_filter_is_filtered for guid); a call for another GUID, or when no
 * decision is pending, does nothing.
 * mt_filter_report_done: the upload plugin took the envelope; the send
 * times set by the decision stand.
 * mt_filter_report_failed: the envelope was not taken; each row the
 * decision updated gets its former send time back, so no row says sent for
 * a report that never left, and the next scan reports again. A row that
 * cannot be put back (its database failing too) is held as not sent in
 * memory until a report of it is taken. The number of such rows. */
void mt_filter_report_done(uint64_t guid);
int32_t mt_filter_report_failed(uint64_t guid);

#endif
