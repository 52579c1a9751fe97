/* The scan-API table, and the rescan request of the agent (command 5). */
#include "mem_scan_impl.h"

#include <stdlib.h>
#include <string.h>

#include "host/cl_ev.h"
#include "host/obxipc.h"
#include "memtrojans_api.h"

api_table g_api_table;

/* ---- Scan-API table ------------------------------------------------------ */

int32_t reg_scan_api(const char *event_id, const char *event_name, int32_t api_type,
                     scan_api_fn scan_api, init_api_fn init_api, deinit_api_fn deinit_api,
                     upload_api_fn upload_api)
{
    MS_ASSERT(scan_api != NULL, "scan_api");
    if (g_api_table.api_num >= MAX_API_NUM) {
        OBX_LOG(OBX_LOG_WARN, "Has get the max api num[%d]", MAX_API_NUM);
        return -1;
    }
    api_info *api = &g_api_table.api[g_api_table.api_num];
    memset(api, 0, sizeof *api);
    str_snprintf(api->event_id, API_NAME_LEN, "%s", event_id != NULL ? event_id : "");
    str_snprintf(api->event_name, API_NAME_LEN, "%s", event_name != NULL ? event_name : "");
    api->scan_api = scan_api;
    api->init_api = init_api;
    api->deinit_api = deinit_api;
    /* An entry without a report function of its own reports the generic
     * process event. */
    api->upload_api = upload_api != NULL ? upload_api : upload_proc_info;
    api->api_type = api_type;
    g_api_table.api_num++;
    return 0;
}

void init_scan_api(void)
{
    g_api_table.api_num = 0;
    reg_scan_api("MEMTROJANS", "memory trojans", 1, mem_trojans_scan, mem_trojans_init,
                 mem_trojans_deinit, memtrojans_upload);
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        api_info *api = &g_api_table.api[i];
        /* A kind of scan that cannot start stays in the table: its scan
         * function decides what a scan without its set-up means. */
        if (api->init_api != NULL && api->init_api() != 0)
            OBX_LOG(OBX_LOG_ERROR, "init %s fail", api->event_id);
    }
}

api_info *find_scan_api(int32_t type)
{
    for (int32_t i = 0; i < g_api_table.api_num; i++) {
        if (g_api_table.api[i].api_type == type)
            return &g_api_table.api[i];
    }
    return NULL;
}

/* ---- Rescan request ------------------------------------------------------ */

#define REPLY_OK "recv_succ"
#define JSON_WORK_SIZE 1024

/* The string value of a member, or null when it is missing or not a string. */
static const char *json_string_member(cJSON *obj, const char *name)
{
    cJSON *item = cJSON_GetObjectItem(obj, name);
    if (item == NULL || !cJSON_IsString(item) || item->valuestring == NULL)
        return NULL;
    return item->valuestring;
}

int32_t rescan_request_parse(const char *msg, char **cmd_out, char **path_out)
{
    *cmd_out = NULL;
    *path_out = NULL;
    if (msg == NULL) {
        OBX_LOG(OBX_LOG_WARN, "msg is null");
        return -1;
    }
    char *text = Utf8ToAnsi(msg);
    if (text == NULL) {
        OBX_LOG(OBX_LOG_INFO, "Utf8ToAnsi fail");
        return -1;
    }
    OBX_LOG(OBX_LOG_DEBUG, "get rescan msg: %s", text);

    char work[JSON_WORK_SIZE];
    cJSON *root = cJSON_Parse2(text, work, JSON_WORK_SIZE);
    if (root == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "rescan specify process failed: not a valid json data");
        FreeStr(text);
        return -1;
    }
    const char *cmd = json_string_member(root, "pCommand");
    if (cmd == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "rescan specify process failed: cant parse pCommand");
        FreeStr(text);
        return -1;
    }
    OBX_LOG(OBX_LOG_DEBUG, "pCommand: %s", cmd);
    const char *path = json_string_member(root, "pFilePath");
    if (path == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "rescan specify process failed: cant parse pFilePath");
        FreeStr(text);
        return -1;
    }
    OBX_LOG(OBX_LOG_DEBUG, "pFilePath: %s", path);
    /* The parsed tree lives only until this thread parses again, and the
     * pump that follows may run another request that does; keep copies. */
    char *want_cmd = strdup(cmd);
    char *want_path = strdup(path);
    FreeStr(text);
    if (want_cmd == NULL || want_path == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "rescan specify process failed: out of memory");
        free(want_cmd);
        free(want_path);
        return -1;
    }
    *cmd_out = want_cmd;
    *path_out = want_path;
    return 0;
}

void rescan_specify_process(void *a, void *b, uint32_t c, const char *msg)
{
    char *want_cmd, *want_path;
    if (rescan_request_parse(msg, &want_cmd, &want_path) != 0)
        return;

    /* Answer first: the walk below takes up to 100 ms per process. */
    obx_ipc_response(a, b, c, 0, REPLY_OK, 9);
    cl_ev_loop_nowait(1);
    cl_event_loop_once();

    rescan_submit(want_cmd, want_path);
    free(want_cmd);
    free(want_path);
}
