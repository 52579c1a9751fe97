/* Candidate queues and the main loop's pipeline steps. The queues are real;
 * the scan, rescan, enumeration and snapshot steps do nothing until the scan
 * pipeline is built, so the frame runs idle passes. */
#include "mem_scan_impl.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

proc_cache scan_queue;
proc_cache rescan_queue;
HANDLE g_proc_snapshot;

int init_proc_cache(proc_cache *cache)
{
    assert(cache != NULL && "proc_cache");
    cache->scan_cache = fifo_init(PROC_CACHE_BYTES);
    if (cache->scan_cache == NULL) {
        error_output(OBX_LOG_ERROR, __FILE__, __LINE__, "create a process cache failed. error: %s.",
                     strerror(errno));
        return -1;
    }
    cache->repeat_cache.end = 0;
    cache->repeat_cache.start = 0;
    return 0;
}

void uninit_proc_cache(proc_cache *cache)
{
    if (cache->scan_cache == NULL)
        return;
    fifo *q = cache->scan_cache;
    cache->scan_cache = NULL;
    fifo_uninit(q);
}

int rescan_once(proc_cache *cache) { return 0; }

int scan_once(proc_cache *cache) { return 0; }

void enum_process(HANDLE *snapshot) {}

void create_proc_snapshot(void) {}
