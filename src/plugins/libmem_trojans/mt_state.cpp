/* State shared by the parts of the memory-trojan detection: the settings,
 * the scanner handle, the GUID and summary of the last engine scan, and the
 * one test of a matching record. */
#include <string.h>

#include "mem_trojans.h"

uint32_t scan_interval_time = MT_DEFAULT_SCAN_INTERVAL_MS;
uint32_t filter_interval_time = MT_DEFAULT_FILTER_INTERVAL_S;
uint32_t score_upload_threshold = MT_DEFAULT_SCORE_THRESHOLD;
uint32_t dump_max_size = MT_DEFAULT_DUMP_MAX_MIB * 1048576u;

md_scanner_t g_md_scanner;
uint64_t g_cur_proc_guid;
md_detection_info g_detection_info;

/* Owner of g_detection_info: set after an engine scan, cleared when a scan
 * starts (a scan that never reaches the engine leaves no owner). */
static struct {
    int32_t valid;
    int32_t pid;
    uint64_t guid;
} s_summary_owner;

void mt_summary_set_owner(const process_info *proc)
{
    s_summary_owner.valid = proc != NULL;
    s_summary_owner.pid = proc != NULL ? proc->pid : 0;
    s_summary_owner.guid = proc != NULL ? proc->guid : 0;
}

void mt_summary_clear_owner(void) { memset(&s_summary_owner, 0, sizeof s_summary_owner); }

int mt_summary_is_of(const process_info *proc)
{
    return proc != NULL && s_summary_owner.valid && s_summary_owner.pid == proc->pid &&
           s_summary_owner.guid == proc->guid;
}

int mt_record_matches(const md_detection_info *info, int32_t i)
{
    if (info == NULL || info->hits == NULL || info->records == NULL || i < 0 || i >= info->count)
        return 0;
    return info->hits[i] > 0 && info->records[i].score >= score_upload_threshold;
}
