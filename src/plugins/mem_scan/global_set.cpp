/* Global set of the first build: the scan settings, and at teardown the
 * snapshot and the queues. The white list, the scan-API table and the scan
 * cache join here when they exist. */
#include "global_set.h"

#include "config.h"
#include "mem_scan_impl.h"

int init_global_set(void)
{
    load_config();
    /* The previous teardown closed it; only forget it. */
    g_proc_snapshot = NULL;
    return 0;
}

void uninit_global_set(void)
{
    if (g_proc_snapshot != NULL) {
        CloseHandle(g_proc_snapshot);
        g_proc_snapshot = NULL;
    }
    uninit_proc_cache(&scan_queue);
    uninit_proc_cache(&rescan_queue);
}
