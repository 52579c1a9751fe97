/* The candidate queues, the process snapshot and its walk, and the search of
 * a rescan request for matching processes. */
#include <errno.h>
#include <string.h>

#include "config.h"
#include "mem_scan_impl.h"
#include "scan_stats.h"

#define SNAPSHOT_ENTRY_SIZE ((DWORD)sizeof(PROCESSENTRY32W))
#define WALK_PAUSE_MS 100

proc_cache scan_queue;
proc_cache rescan_queue;
HANDLE g_proc_snapshot;
/* 1 once the walk over the held snapshot has read its first process. */
static int s_walk_started;
/* The processes of the held snapshot that its walk takes; built when the
 * walk starts, released with the snapshot. */
static walk_scope s_walk_scope = WALK_SCOPE_ALL;

/* ---- Queues -------------------------------------------------------------- */

int32_t init_proc_cache(proc_cache *cache)
{
    MS_ASSERT(cache != NULL, "proc_cache");
    cache->scan_cache = fifo_init(PROC_CACHE_BYTES);
    if (cache->scan_cache == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "create a process cache failed. error: %s.", strerror(errno));
        return -1;
    }
    cache->repeat_cache.end = 0;
    cache->repeat_cache.start = 0;
    return 0;
}

void uninit_proc_cache(proc_cache *cache)
{
    MS_ASSERT(cache != NULL, "proc_cache");
    /* The queue forgets its FIFO before releasing it, so a released queue
     * reads as not created instead of holding a dangling handle. */
    fifo *q = cache->scan_cache;
    cache->scan_cache = NULL;
    cache->repeat_cache.end = 0;
    cache->repeat_cache.start = 0;
    if (q != NULL)
        fifo_uninit(q);
}

int32_t add_proc_to_cache(proc_cache *cache, const process_info *proc_info)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    MS_ASSERT(cache != NULL, "proc_cache");
    uint32_t held = fifo_saved_element(cache->scan_cache);
    OBX_LOG(OBX_LOG_DEBUG, "== fifo_save num:%d", (int)held);
    if (held >= PROC_CACHE_MAX) {
        /* The message names the FIFO's room (five records); the queue stops
         * at four so a batch never covers a record pushed during it. */
        OBX_LOG(OBX_LOG_DEBUG, "proc cache has get the max num:%d", 5);
        return -1;
    }
    int r = fifo_push(cache->scan_cache, proc_info, PROC_INFO_SIZE);
    if (r != 0) {
        OBX_LOG(OBX_LOG_DEBUG, "fifo cache full");
        return r;
    }
    OBX_LOG(OBX_LOG_DEBUG, "== add proc:%s into cache success.", proc_info->path);
    return 0;
}

/* ---- Snapshot walk ------------------------------------------------------- */

void create_proc_snapshot(void)
{
    if (g_proc_snapshot != NULL)
        return;
    g_proc_snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    /* A failed snapshot (INVALID_HANDLE_VALUE) counts as held: the next walk
     * step cannot start on it and releases it. */
    if (g_proc_snapshot == INVALID_HANDLE_VALUE)
        OBX_LOG(OBX_LOG_ERROR, "create proc snapshot failed.");
    s_walk_started = 0;
}

void create_proc_snapshot_cb(void *unused) { create_proc_snapshot(); }

void release_proc_snapshot(void)
{
    if (g_proc_snapshot != NULL && g_proc_snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(g_proc_snapshot);
    g_proc_snapshot = NULL;
    s_walk_started = 0;
    walk_scope_free(&s_walk_scope);
}

static void close_snapshot(HANDLE *snapshot)
{
    if (*snapshot != NULL && *snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(*snapshot);
    *snapshot = NULL;
    s_walk_started = 0;
    walk_scope_free(&s_walk_scope);
}

/* Queues the process when its record can be had and the filters accept
 * it; counted into the walk either way. */
static void offer_process(uint32_t pid, process_info *record)
{
    stats_walk_listed();
    if (get_process_info(pid, record) != 0) {
        stats_walk_skipped(SKIP_NO_RECORD);
        return;
    }
    int32_t why = filter_process_why(record);
    if (why >= 0) {
        stats_walk_skipped(why);
        return;
    }
    if (add_proc_to_cache(&scan_queue, record) == 0)
        stats_walk_queued();
}

void enum_process(HANDLE *snapshot)
{
    MS_ASSERT(snapshot != NULL, "snapshot");
    process_info record;
    PROCESSENTRY32W entry;
    memset(&entry, 0, sizeof entry);
    entry.dwSize = SNAPSHOT_ENTRY_SIZE;

    if (!s_walk_started) {
        if (*snapshot == NULL || *snapshot == INVALID_HANDLE_VALUE) {
            close_snapshot(snapshot);
            return;
        }
        walk_scope_build(&s_walk_scope, *snapshot, &g_settings);
        if (!Process32FirstW(*snapshot, &entry)) {
            close_snapshot(snapshot);
            return;
        }
        s_walk_started = 1;
        stats_walk_begin();
        if (walk_scope_takes(&s_walk_scope, entry.th32ProcessID))
            offer_process(entry.th32ProcessID, &record);
    }
    for (;;) {
        if (!Process32NextW(*snapshot, &entry)) {
            close_snapshot(snapshot);
            OBX_LOG(OBX_LOG_DEBUG, "process snapshot walked to its end");
            return;
        }
        /* Outside the walked trees: no pause, no record. */
        if (!walk_scope_takes(&s_walk_scope, entry.th32ProcessID))
            continue;
        /* A stop ends the step at once; the process just read is offered
         * by no one, and the next walk starts from a fresh snapshot. */
        if (mem_scan_pause(WALK_PAUSE_MS)) {
            OBX_LOG(OBX_LOG_DEBUG, "process walk left at pid %u: scanning switched off",
                    (unsigned)entry.th32ProcessID);
            return;
        }
        offer_process(entry.th32ProcessID, &record);
        if (fifo_saved_element(scan_queue.scan_cache) >= PROC_CACHE_MAX)
            return; /* the next step goes on with the following process */
    }
}

/* ---- Rescan search ------------------------------------------------------- */

static int same_process(const process_info *record, const char *cmd, const char *path)
{
    return strcmp(record->path, path) == 0 && strcmp(record->cmd_line, cmd) == 0;
}

int32_t rescan_by_cmd_path(const char *cmd, const char *path)
{
    return rescan_walk(cmd, path, NULL);
}

/* Queues one match into the rescan queue and counts it into its request. */
static int32_t queue_rescan_match(const process_info *record, const char *cmd, const char *path,
                                  int32_t *refused)
{
    if (add_proc_to_cache(&rescan_queue, record) != 0) {
        if (refused != NULL)
            (*refused)++;
        return 0;
    }
    rescan_request *req = rescan_request_find(cmd, path);
    if (req != NULL)
        req->queued++;
    return 1;
}

int32_t rescan_walk(const char *cmd, const char *path, int32_t *refused)
{
    MS_ASSERT(cmd != NULL && path != NULL, "cmd && path");
    OBX_LOG(OBX_LOG_DEBUG, "input path %s. cmd %s", path, cmd);
    /* A snapshot of its own: the held one and its walk are not touched. */
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        OBX_LOG(OBX_LOG_ERROR, "create proc snapshot failed.");

    process_info record;
    PROCESSENTRY32W entry;
    memset(&entry, 0, sizeof entry);
    entry.dwSize = SNAPSHOT_ENTRY_SIZE;
    /* Set only for a match that the queue took: one refused by a full queue
     * is not queued, and the request then gets the unmatched report rather
     * than no answer at all. */
    int32_t matched = 0;
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    walk_scope scope = WALK_SCOPE_ALL;
    walk_scope_build(&scope, snapshot, &g_settings);
    if (!Process32FirstW(snapshot, &entry)) {
        walk_scope_free(&scope);
        CloseHandle(snapshot);
        return 0;
    }
    /* The first process: logged before the filter. */
    if (walk_scope_takes(&scope, entry.th32ProcessID) &&
        get_process_info(entry.th32ProcessID, &record) == 0) {
        OBX_LOG(OBX_LOG_INFO, "pid %d cmdline %s, filepath %s", record.pid, record.cmd_line,
                record.path);
        if (filter_process(&record) == 0 && same_process(&record, cmd, path))
            matched |= queue_rescan_match(&record, cmd, path, refused);
    }
    while (Process32NextW(snapshot, &entry)) {
        if (!walk_scope_takes(&scope, entry.th32ProcessID))
            continue;
        if (mem_scan_pause(WALK_PAUSE_MS))
            break;
        if (get_process_info(entry.th32ProcessID, &record) != 0)
            continue;
        if (filter_process(&record) != 0)
            continue;
        OBX_LOG(OBX_LOG_INFO, "pid %d cmdline %s, filepath %s", record.pid, record.cmd_line,
                record.path);
        if (!same_process(&record, cmd, path))
            continue;
        OBX_LOG(OBX_LOG_INFO, "pid %d cmdline %s, filepath %s", record.pid, record.cmd_line,
                record.path);
        matched |= queue_rescan_match(&record, cmd, path, refused);
        if (fifo_saved_element(rescan_queue.scan_cache) >= PROC_CACHE_MAX)
            break;
    }
    walk_scope_free(&scope);
    CloseHandle(snapshot);
    return matched;
}

process_info *make_root_process_info(process_info *info, const char *cmd, const char *path)
{
    MS_ASSERT(info != NULL, "process_info");
    MS_ASSERT(cmd != NULL && path != NULL, "cmd && path");
    memset(info, 0, sizeof *info);
    str_snprintf(info->path, sizeof info->path, "%s", path);
    str_snprintf(info->cmd_line, sizeof info->cmd_line, "%s", cmd);
    str_snprintf(info->cur_path, sizeof info->cur_path, "%s", "/root");
    str_snprintf(info->md5, sizeof info->md5, "%s", "/root");
    str_snprintf(info->user_name, sizeof info->user_name, "%s", "/root");
    str_snprintf(info->papp_type, sizeof info->papp_type, "%s", "/root");
    return info;
}

void report_unmatched_rescan(const char *cmd, const char *path)
{
    MS_ASSERT(cmd != NULL && path != NULL, "cmd && path");
    process_info root;
    make_root_process_info(&root, cmd, path);
    api_info *api = find_scan_api(input_type);
    if (api == NULL) {
        OBX_LOG(OBX_LOG_INFO, "input type error %d", input_type);
        return;
    }
    api->revalidation = REVALIDATION_UNMATCHED;
    api->upload_api(&root, api);
    api->revalidation = REVALIDATION_NONE;
}
