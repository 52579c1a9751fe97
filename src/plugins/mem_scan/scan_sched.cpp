/* The scan scheduler: scan and rescan passes over the queues within their
 * time budgets, and the single-process scan ordered over IPC. */
#include <string.h>

#include "config.h"
#include "debug.h"
#include "mem_scan_impl.h"
#include "scan_stats.h"

int32_t input_type;
int32_t g_rescan_flag;

/* Reports that failed in a row: only the first of such a run is logged. */
static uint32_t s_report_fail_run;

/* Elapsed milliseconds as the difference of two 32-bit readings. */
static uint32_t elapsed_ms(uint32_t since) { return (uint32_t)get_uptime_msec() - since; }

int32_t scan_process(process_info *proc_info, uint32_t repeat)
{
    MS_ASSERT(proc_info != NULL, "process_info");
    uint32_t begin = (uint32_t)get_uptime_msec();
    int32_t result = -1;
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        api_info *api = &g_api_table.api[i];
        if (api->skip_repeat != 0 && repeat == 1) {
            stats_walk_skipped(SKIP_SCAN_CACHE);
            continue;
        }
        int32_t value = api->scan_api(proc_info);
        api->scan_sum++;
        result = value;
        int32_t report_rc = 0;
        if (value == 1) {
            api->scan_threat_num++;
            OBX_LOG(OBX_LOG_DEBUG, "== %s is %s.", proc_info->cmd_line, api->event_name);
            if ((report_rc = api->upload_api(proc_info, api)) != 0) {
                /* Not done: the scan cache keeps nothing of it, so the next
                 * walk scans and reports it again. Said once per outage. */
                OBX_LOG(++s_report_fail_run == 1 ? OBX_LOG_ERROR : OBX_LOG_DEBUG,
                        "==upload process[%s] info error.", proc_info->cmd_line);
                result = -1;
            } else {
                s_report_fail_run = 0;
            }
        } else if (value == -1) {
            api->scan_fail_num++;
        }
        stats_scan_done(proc_info, value, report_rc);
    }
    OBX_LOG(OBX_LOG_DEBUG, "==scan %s spend [%ums]", proc_info->path, elapsed_ms(begin));
    return result;
}

/* Pops the head record for batch entry start. The batch was built from the
 * head records, so the queue holds one for each entry left; should it not,
 * the batch is given up so that the next pass builds a fresh one. */
static int pop_batch_record(proc_cache *queue, process_info *record)
{
    if (fifo_pop(queue->scan_cache, record, PROC_INFO_SIZE) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "queue holds fewer records than its batch: %d of %d",
                queue->repeat_cache.start, queue->repeat_cache.end);
        queue->repeat_cache.start = 0;
        queue->repeat_cache.end = 0;
        return -1;
    }
    return 0;
}

/* When the batch is spent, builds the next one from the head of the queue;
 * 1 when a new batch was built. */
static int refill_batch(proc_cache *queue)
{
    repeat_batch *batch = &queue->repeat_cache;
    if (batch->start != batch->end)
        return 0;
    batch->start = 0;
    batch->end = 0;
    build_repeat_cache(queue->scan_cache, batch);
    return 1;
}

int32_t scan_once(proc_cache *queue)
{
    MS_ASSERT(queue != NULL, "proc_cache");
    repeat_batch *batch = &queue->repeat_cache;
    if (refill_batch(queue))
        filter_repeat_proc(batch);
    uint32_t begin = (uint32_t)get_uptime_msec();
    OBX_LOG(OBX_LOG_DEBUG, "scan start: %d, end: %d", batch->start, batch->end);
    process_info record;
    while (batch->start < batch->end) {
        /* A stop is served between two processes; the rest stay queued. */
        if (mem_scan_stopping())
            return 0;
        if (pop_batch_record(queue, &record) != 0)
            return 0;
        repeat_proc *entry = &batch->proc[batch->start];
        batch->start++;
        g_scan_stats.walk_scanning = 1;
        int32_t result = scan_process(&record, entry->repeat);
        g_scan_stats.walk_scanning = 0;
        if (result != -1) {
            if (!entry->has_facts)
                OBX_LOG(OBX_LOG_DEBUG, "proc[%s] has no cache identity, result not stored",
                        record.path);
            else if (add_proc_to_db(&record, entry, result) != 0)
                OBX_LOG(OBX_LOG_WARN, "add proc [%s] to proc db error", record.path);
        }
        uint32_t spent = elapsed_ms(begin);
        if ((uint64_t)spent >= (uint64_t)g_settings.scan_max_time * 1000u) {
            OBX_LOG(OBX_LOG_DEBUG, "scan once timeout,spend[%d ms]", (int)spent);
            return 0;
        }
    }
    return 0;
}

/* One call of the entry's report function with a revalidation code; its
 * result. */
static int32_t report_rescan(api_info *api, process_info *record, int32_t code)
{
    api->revalidation = code;
    int32_t rc = api->upload_api(record, api);
    api->revalidation = REVALIDATION_NONE;
    return rc;
}

/* Outcomes are kept per request: a record's threat is reported at once
 * (code 2); the last record of a request closes it with code 3 when it is
 * clean; a spent budget reports code 4 for the record scanned last and for
 * every request whose records the cleared queue drops. A record that no open
 * request owns is reported as a request of its own. */
int32_t rescan_once(proc_cache *queue)
{
    MS_ASSERT(queue != NULL, "proc_cache");
    repeat_batch *batch = &queue->repeat_cache;
    refill_batch(queue);
    uint32_t begin = (uint32_t)get_uptime_msec();
    api_info *api = find_scan_api(input_type);
    if (api == NULL) {
        OBX_LOG(OBX_LOG_INFO, "input type error %d", input_type);
        return 0;
    }
    OBX_LOG(OBX_LOG_DEBUG, "scan start: %d, end: %d", batch->start, batch->end);
    process_info record;
    while (batch->start < batch->end) {
        if (mem_scan_stopping())
            return 0; /* the records stay for the stop's own outcome */
        if (pop_batch_record(queue, &record) != 0)
            break;
        batch->start++;
        g_rescan_flag = 1;
        OBX_LOG(OBX_LOG_INFO, "set g_rescan_flag");
        int32_t result = api->scan_api(&record);
        g_rescan_flag = 0;
        /* A scan cut short by a stop was not done: the request keeps the
         * record, and the stop gives it its outcome (code 4). */
        if (result == -1 && mem_scan_stopping())
            return 0;
        int orphan = 0;
        rescan_request *done = rescan_request_take(&record, &orphan);
        int last = orphan || done != NULL;
        if (result == 1) {
            stats_scan_done(&record, result, report_rescan(api, &record, REVALIDATION_THREAT));
            rescan_request_close(done);
            return 0;
        }
        stats_scan_done(&record, result, 0);
        uint32_t spent = elapsed_ms(begin);
        if ((uint64_t)spent >= (uint64_t)g_settings.rescan_max_time * 1000u) {
            report_rescan(api, &record, REVALIDATION_TIMEOUT);
            /* This request's outcome is given; its other records go too. */
            if (!orphan)
                rescan_request_close(done != NULL
                                         ? done
                                         : rescan_request_find(record.cmd_line, record.path));
            rescan_drop_queue(api, queue);
            OBX_LOG(OBX_LOG_DEBUG, "scan once timeout, spend[%d ms]", (int)spent);
            return 0;
        }
        if (last) {
            report_rescan(api, &record, REVALIDATION_CLEAN);
            rescan_request_close(done);
        }
    }
    return 0;
}

int32_t scan_single_process_record(int32_t pid, process_info *record)
{
    memset(record, 0, sizeof *record);
    if (pid <= 0) {
        OBX_LOG(OBX_LOG_ERROR, "pid[%d] <= 0", pid);
        return SCAN_SINGLE_BAD_PID;
    }
    if (get_process_info((uint32_t)pid, record) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "get process info error.");
        memset(record, 0, sizeof *record);
        return SCAN_SINGLE_NO_RECORD;
    }
    print_process_info(record);
    int32_t result = scan_process(record, 0);
    OBX_LOG(OBX_LOG_DEBUG, "===== scan single process [%d] success =====", pid);
    return result;
}

void scan_single_process(int32_t pid)
{
    process_info record;
    (void)scan_single_process_record(pid, &record);
}
