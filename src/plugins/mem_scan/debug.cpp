/* Diagnostic prints and the status output. */
#include "debug.h"
#include "mem_trojans.h"
#include "upload.h"

#include "config.h"
#include "host/obxipc.h"
#include "mem_scan_impl.h"

// Reports the plugin's state without changing it: settings, the scan-API table and its counters,
// and single process records go to the log, and the counters also go through status_output.
// handle_ipc_cmd reaches the first three prints by command number, while handle_status_query sends
// the counters out before it answers. All but the record print read the globals g_settings or
// g_api_table in place, so they show values as they stand at the call.
void print_all_config(void)
{
    OBX_LOG(OBX_LOG_INFO, "=====print_all_config=====");
    OBX_LOG(OBX_LOG_INFO, "=== sqlite_max_num:   [%ld]", (int32_t)g_settings.sqlite_num);
    OBX_LOG(OBX_LOG_INFO, "=== scan_max_time:    [%ld]", (int32_t)g_settings.scan_max_time);
    // This is the configured value in seconds, not the limit in force: 2147483 s gives 2147483000
    // ms, which still fits a signed 32-bit value, but 2147484 s would not, so the filter uses a
    // capped threshold.
    OBX_LOG(OBX_LOG_INFO, "=== proc_live_time:   [%d]", (int32_t)g_settings.process_live_time);
    char walk[WALK_PID_TREE_TEXT];
    format_walk_pid_tree(&g_settings, walk, sizeof walk);
    OBX_LOG(OBX_LOG_INFO, "=== walk_pid_tree:    [%s]", walk);
}

void print_api_info(void)
{
    OBX_LOG(OBX_LOG_INFO, "=====print_api_info=====");
    OBX_LOG(OBX_LOG_INFO, "==api_sum : %d", g_api_table.api_num);
    // reg_scan_api stops at MAX_API_NUM, which keeps the index within the array.
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        const api_info *api = &g_api_table.api[i];
        OBX_LOG(OBX_LOG_INFO, "=== api: %d", i);
        OBX_LOG(OBX_LOG_INFO, "=== api_event_id: %s", api->event_id);
        OBX_LOG(OBX_LOG_INFO, "=== api_event_name: %s", api->event_name);
    }
}

void print_scan_status(void)
{
    OBX_LOG(OBX_LOG_INFO, "=====print_scan_status=====");
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        const api_info *api = &g_api_table.api[i];
        OBX_LOG(OBX_LOG_INFO, "mem_scan:%s", api->event_name);
        // Registration zeroes the entry, so the counters start again with each worker start.
        OBX_LOG(OBX_LOG_INFO, "scan_sum: [%I64u]", api->scan_sum);
        OBX_LOG(OBX_LOG_INFO, "scan_threat_num:[%I64u]", api->scan_threat_num);
        OBX_LOG(OBX_LOG_INFO, "scan_fail_num:[%I64u]", api->scan_fail_num);
    }
}

void print_process_info(const process_info *proc_info)
{
    // A null record aborts the whole process, not just this print.
    MS_ASSERT(proc_info != NULL, "process_info");
    OBX_LOG(OBX_LOG_DEBUG, "== process pid:%d", proc_info->pid);
    OBX_LOG(OBX_LOG_DEBUG, "== process path:%s", proc_info->path);
    OBX_LOG(OBX_LOG_DEBUG, "== process cmd_line:%s", proc_info->cmd_line);
    OBX_LOG(OBX_LOG_DEBUG, "== process cur_path:%s", proc_info->cur_path);
    OBX_LOG(OBX_LOG_DEBUG, "== process user_name:%s", proc_info->user_name);
    OBX_LOG(OBX_LOG_DEBUG, "== process guid:[%I64u]", proc_info->guid);
    OBX_LOG(OBX_LOG_DEBUG, "== process md5:%s", proc_info->md5);
    OBX_LOG(OBX_LOG_DEBUG, "== process papp_type:%s", proc_info->papp_type);
    OBX_LOG(OBX_LOG_DEBUG, "== process ppid:%d", proc_info->ppid);
    /* The flag is a small number; printed as a digit, a raw 0 or 1 byte
     * would end or garble the log line. */
    OBX_LOG(OBX_LOG_DEBUG, "== process ppid_flag:%c", '0' + proc_info->ppid_flag);
    OBX_LOG(OBX_LOG_DEBUG, "== process logon_id:%u", proc_info->logon_id);
    OBX_LOG(OBX_LOG_DEBUG, "== process logon_type:%u", proc_info->logon_type);
    /* All 64 bits: "%lu" is a 32-bit conversion in this formatter. */
    OBX_LOG(OBX_LOG_DEBUG, "== process update_time:%I64u", proc_info->update_time);
}

void output_scan_status(void)
{
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        const api_info *api = &g_api_table.api[i];
        status_output("mem_scan", "mem_scan:%s\n",
                      "scan_sum: [%I64u]\nscan_threat_num: [%I64u]\nscan_fail_num: [%I64u]\n",
                      api->event_name, api->scan_sum, api->scan_threat_num, api->scan_fail_num);
    }
    /* What a full disk did: reports not taken by the upload plugin, dumps
     * not written, and what the dump budget removed; once any of it
     * happened. */
    const mt_dump_counters *d = &g_mt_dump_counters;
    if (report_unspooled_count() == 0 && d->written == 0 && d->write_failures == 0 &&
        d->removed_delivered == 0 && d->removed_waiting == 0)
        return;
    status_output("mem_scan", "mem_trojans:\n",
                  "reports_not_spooled: [%I64u]\ndumps_written: [%I64u]\n"
                  "dump_write_failures: [%I64u]\ndumps_removed_delivered: [%I64u]\n"
                  "dumps_removed_waiting: [%I64u]\ndump_dir_bytes: [%I64d]\n",
                  report_unspooled_count(), g_mt_dump_counters.written,
                  g_mt_dump_counters.write_failures, g_mt_dump_counters.removed_delivered,
                  g_mt_dump_counters.removed_waiting, g_mt_dump_counters.dir_bytes);
}
