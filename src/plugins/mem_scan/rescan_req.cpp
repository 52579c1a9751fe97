/* Open rescan requests: which request each record of the rescan queue
 * belongs to, so that every accepted request gets its own final outcome.
 *
 * A request is opened by the rescan command, counts the records its walk
 * queued, and is closed with the report of its last record (code 2 or 3), or
 * with code 4 when its records are dropped, or with code 1 when its walk
 * matched nothing. Requests are few (each one open holds at least one record
 * of a four-record queue, or waits for room), so a small table searched in
 * order is enough. */
#include <stdlib.h>
#include <string.h>

#include "mem_scan_impl.h"

static rescan_request s_requests[RESCAN_REQ_MAX];
static int32_t s_open; /* slots in use: s_requests[0 .. s_open) */

static int same_request(const rescan_request *req, const char *cmd, const char *path)
{
    return strcmp(req->cmd, cmd) == 0 && strcmp(req->path, path) == 0;
}

rescan_request *rescan_request_find(const char *cmd, const char *path)
{
    for (int32_t i = 0; i < s_open; i++) {
        if (same_request(&s_requests[i], cmd, path))
            return &s_requests[i];
    }
    return NULL;
}

rescan_request *rescan_request_open(const char *cmd, const char *path)
{
    MS_ASSERT(cmd != NULL && path != NULL, "cmd && path");
    if (s_open >= RESCAN_REQ_MAX)
        return NULL;
    char *c = strdup(cmd);
    char *p = strdup(path);
    if (c == NULL || p == NULL) {
        free(c);
        free(p);
        return NULL;
    }
    rescan_request *req = &s_requests[s_open++];
    req->cmd = c;
    req->path = p;
    req->queued = 0;
    req->waiting = 0;
    return req;
}

/* Closing moves the later requests down, so open order (the order waiting
 * requests are walked in) is kept. A pointer to a request is good until the
 * next close. */
void rescan_request_close(rescan_request *req)
{
    if (req == NULL)
        return;
    int32_t i = (int32_t)(req - s_requests);
    MS_ASSERT(i >= 0 && i < s_open, "open rescan request");
    free(req->cmd);
    free(req->path);
    memmove(&s_requests[i], &s_requests[i + 1], (size_t)(s_open - i - 1) * sizeof s_requests[0]);
    s_open--;
    memset(&s_requests[s_open], 0, sizeof s_requests[0]);
}

int32_t rescan_request_count(void) { return s_open; }

/* One report of the addressed entry with an outcome code. */
static void report_outcome(api_info *api, process_info *record, int32_t code)
{
    api->revalidation = code;
    api->upload_api(record, api);
    api->revalidation = REVALIDATION_NONE;
}

/* Code 4 for a request that has no queued record left to name. */
static void report_root_timeout(api_info *api, const rescan_request *req)
{
    process_info root;
    make_root_process_info(&root, req->cmd, req->path);
    report_outcome(api, &root, REVALIDATION_TIMEOUT);
}

/* Walks for the request's processes: closes it with code 1 when nothing
 * matched, keeps it waiting when matches found no room (or the walk was cut
 * short by a stop). */
static void walk_request(rescan_request *req)
{
    if (fifo_saved_element(rescan_queue.scan_cache) >= PROC_CACHE_MAX) {
        OBX_LOG(OBX_LOG_INFO, "rescan queue full, request waits: %s", req->cmd);
        req->waiting = 1;
        return;
    }
    int32_t refused = 0;
    rescan_walk(req->cmd, req->path, &refused);
    if (req->queued > 0) {
        req->waiting = 0;
        return;
    }
    if (refused > 0 || mem_scan_stopping()) {
        OBX_LOG(OBX_LOG_INFO, "rescan request waits for room: %s", req->cmd);
        req->waiting = 1;
        return;
    }
    char *cmd = req->cmd;
    char *path = req->path;
    req->cmd = NULL;
    req->path = NULL;
    rescan_request_close(req);
    report_unmatched_rescan(cmd, path);
    free(cmd);
    free(path);
}

void rescan_submit(const char *cmd, const char *path)
{
    input_type = 1;
    if (rescan_request_find(cmd, path) != NULL) {
        OBX_LOG(OBX_LOG_INFO, "rescan request joins the open one: %s", cmd);
        return;
    }
    rescan_request *req = rescan_request_open(cmd, path);
    if (req == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "too many open rescan requests (%d), request dropped: %s",
                RESCAN_REQ_MAX, cmd);
        api_info *api = find_scan_api(input_type);
        if (api != NULL) {
            rescan_request tmp = {(char *)cmd, (char *)path, 0, 0};
            report_root_timeout(api, &tmp);
        }
        return;
    }
    walk_request(req);
}

void rescan_waiting_requests(void)
{
    for (int32_t i = 0; i < s_open;) {
        if (fifo_saved_element(rescan_queue.scan_cache) > 0 || mem_scan_stopping())
            return;
        rescan_request *req = &s_requests[i];
        if (!req->waiting) {
            i++;
            continue;
        }
        int32_t before = s_open;
        walk_request(req);
        if (s_open == before)
            i++; /* still open (queued or waiting): go on with the next */
    }
}

rescan_request *rescan_request_take(const process_info *record, int *orphan)
{
    rescan_request *req = rescan_request_find(record->cmd_line, record->path);
    *orphan = req == NULL || req->queued <= 0;
    if (*orphan)
        return NULL;
    req->queued--;
    return req->queued == 0 ? req : NULL;
}

void rescan_drop_queue(api_info *api, proc_cache *queue)
{
    process_info record;
    while (fifo_pop(queue->scan_cache, &record, PROC_INFO_SIZE) == 0) {
        rescan_request *req = rescan_request_find(record.cmd_line, record.path);
        if (req == NULL || req->queued <= 0)
            continue; /* its request already had its outcome */
        report_outcome(api, &record, REVALIDATION_TIMEOUT);
        rescan_request_close(req);
    }
    fifo_clear(queue->scan_cache);
    queue->repeat_cache.start = 0;
    queue->repeat_cache.end = 0;
}

void rescan_abandon_requests(void)
{
    api_info *api = find_scan_api(input_type);
    if (rescan_queue.scan_cache != NULL) {
        if (api != NULL)
            rescan_drop_queue(api, &rescan_queue);
        else
            fifo_clear(rescan_queue.scan_cache);
    }
    while (s_open > 0) {
        rescan_request *req = &s_requests[0];
        if (api != NULL)
            report_root_timeout(api, req);
        rescan_request_close(req);
    }
}

void rescan_requests_forget(void)
{
    while (s_open > 0)
        rescan_request_close(&s_requests[0]);
}
