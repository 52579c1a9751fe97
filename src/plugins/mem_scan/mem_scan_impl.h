/* The scan pipeline as the frame sees it: the two candidate queues, the held
 * process snapshot, and the steps the main loop runs on them. */
#ifndef KVO_MEM_SCAN_IMPL_H
#define KVO_MEM_SCAN_IMPL_H

#include <stdint.h>

#include "host/obxbase.h"
#include "platform/win32.h"

#define PROC_CACHE_BYTES 16520u /* room for five process_info records */

/* The batch the scheduler works through; its entries come with the
 * deduplication step. */
typedef struct repeat_batch {
    int32_t end;   /* prepared batch entries */
    int32_t start; /* next entry to scan */
} repeat_batch;

typedef struct proc_cache {
    fifo *scan_cache;        /* process_info records, first in first out */
    repeat_batch repeat_cache;
} proc_cache;

extern proc_cache scan_queue;
extern proc_cache rescan_queue;
/* Held process snapshot, or null when none is held. */
extern HANDLE g_proc_snapshot;

int init_proc_cache(proc_cache *cache);   /* 0, or -1 when the FIFO cannot be made */
void uninit_proc_cache(proc_cache *cache); /* releases the FIFO if it exists */

/* Main-loop steps and the snapshot timer's action. */
int rescan_once(proc_cache *cache);
int scan_once(proc_cache *cache);
void enum_process(HANDLE *snapshot);
void create_proc_snapshot(void);

#endif
