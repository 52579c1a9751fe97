/* The plugin's global set: scan settings, white list, scan-API table and scan
 * cache, built once per worker start and released at its teardown. */
#include "global_set.h"

#include "config.h"
#include "mem_scan_impl.h"
#include "mem_scan_sqlite.h"
#include "white_list_rule.h"

int init_global_set(void)
{
    load_config();
    if ((int32_t)g_settings.process_live_time > 2147483)
        OBX_LOG(OBX_LOG_WARN, "process_live_time[%u] is above 2147483 s, using %d ms",
                g_settings.process_live_time, live_time_threshold_ms());
    /* The previous teardown closed the snapshot; only forget it. */
    g_proc_snapshot = NULL;
    release_proc_snapshot();
    init_white_list();
    init_scan_api();

    int32_t rc = init_sqlite(&g_cache_db);
    if (rc == 0)
        rc = init_stmt(g_cache_db.db);
    if (rc != 0) {
        check_sqlite_error(&g_cache_db, rc);
        /* A damaged file found at start has just been moved aside and a
         * fresh cache built in its place: scanning goes on with it rather
         * than stopping the worker until the operator restarts it. */
        if (cache_stmts_ready(&g_cache_db)) {
            OBX_LOG(OBX_LOG_WARN, "scan cache rebuilt after error %d, going on", rc);
            rc = 0;
        }
    }
    select_cache_count(&g_cache_db);
    if (rc == 0)
        OBX_LOG(OBX_LOG_INFO, "init global set success!");
    return rc;
}

void uninit_global_set(void)
{
    if (g_cache_db.db != NULL)
        uninit_sqlite(&g_cache_db);
    release_proc_snapshot();
    uninit_proc_cache(&scan_queue);
    uninit_proc_cache(&rescan_queue);
    rescan_requests_forget();
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        if (g_api_table.api[i].deinit_api != NULL)
            g_api_table.api[i].deinit_api();
    }
}
