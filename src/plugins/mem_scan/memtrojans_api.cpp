/* The MEMTROJANS entry: its report function, and stand-ins for the parts of
 * the memory-trojan detection that are not built yet.
 *
 * Not built yet: the trojan scanner with its engine binding, and the
 * detection and process event messages. Until they exist:
 *   - mem_trojans_scan finds nothing (returns 0, "nothing to report"), so
 *     every queued process goes through the table, is counted and is recorded
 *     in the scan cache with result 0;
 *   - mt_upload_detection writes what it was handed (the record and the
 *     revalidation code) to the log at level 2 and reports success, which is
 *     how a rescan's outcome reports can be followed in the log;
 *   - upload_proc_info has nothing to send with and says so.
 * The stand-ins go when the scanner and the reports are built; the table and
 * memtrojans_upload stay as they are. */
#include "memtrojans_api.h"

int32_t memtrojans_upload(process_info *proc_info, api_info *api)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(api != NULL, "api_info");
    return mt_upload_detection(proc_info, api->revalidation);
}

/* ---- Stand-ins until the trojan scanner exists -------------------------- */

int32_t mem_trojans_init(void)
{
    OBX_LOG(OBX_LOG_INFO, "memory trojan scanner not built: scans report nothing found");
    return 0;
}

int32_t mem_trojans_scan(process_info *proc_info)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    OBX_LOG(OBX_LOG_DEBUG, "memory trojan scan of pid %d: nothing found (scanner not built)",
            proc_info->pid);
    return 0;
}

void mem_trojans_deinit(void) {}

/* ---- Stand-ins until the event messages exist --------------------------- */

int32_t mt_upload_detection(process_info *proc_info, int32_t revalidation)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    OBX_LOG(OBX_LOG_INFO,
            "detection report (not sent, event not built): revalidation %d, pid %d, "
            "ppid %d, guid %I64u, path %s, cmdline %s, cur_path %s, md5 %s, user %s, "
            "papp_type %s",
            revalidation, proc_info->pid, proc_info->ppid, proc_info->guid, proc_info->path,
            proc_info->cmd_line, proc_info->cur_path, proc_info->md5, proc_info->user_name,
            proc_info->papp_type);
    return 0;
}

int32_t upload_proc_info(process_info *proc_info, api_info *api)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(api != NULL, "api_info");
    OBX_LOG(OBX_LOG_WARN, "process event not built: %s finding for pid %d not sent",
            api->event_id, proc_info->pid);
    return -1;
}
