/* The MEMTROJANS entry: its report function, and stand-ins for the event
 * messages, which are not built yet. The scanner itself is
 * src/plugins/libmem_trojans (mem_trojans.cpp).
 *
 * Until the messages exist:
 *   - mt_upload_detection writes what it was handed (the record and the
 *     revalidation code) to the log at level 2 and reports success, which is
 *     how detections and a rescan's outcome reports can be followed in the log;
 *   - upload_proc_info has nothing to send with and says so.
 * The stand-ins go when the reports are built; the table and
 * memtrojans_upload stay as they are. */
#include "memtrojans_api.h"

int32_t memtrojans_upload(process_info *proc_info, api_info *api)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(api != NULL, "api_info");
    return mt_upload_detection(proc_info, api->revalidation);
}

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
