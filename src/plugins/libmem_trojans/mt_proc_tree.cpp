/* "proc_trees" of the detection event: the ancestors of the flagged process
 * from the capture plugin's process chain. The chain starts with the process
 * and its parent, which the event already carries under keys of its own, so
 * the first two records are taken and left out. */
#include "mt_report.h"

#define MT_CAP_MODULE "kvo_cap_process.4.dll"
/* Ancestors the capture plugin keeps beyond the process and its parent. */
#define MT_TREE_DEPTH 16
/* The only flags the capture plugin's query knows: the whole chain. */
#define MT_TREE_QUERY_FLAGS 0

/* Bindings, cached for the life of the plugin; one module handle for the
 * three. A failed binding caches nothing, so the next report tries again. */
static void *s_tree_module;
static cap_init_process_info_fn s_init_process_info;
static cap_query_process_info_fn s_query_process_info;
static cap_pop_process_info_fn s_pop_process_info;
/* Set after the first successful initialisation, never reset. */
static int32_t s_tree_ready;

static void *bind_tree_symbol(void **cache, const char *symbol)
{
    if (*cache != NULL)
        return *cache;
    if (s_tree_module == NULL) {
        s_tree_module = dll_open(MT_CAP_MODULE);
        if (s_tree_module == NULL) {
            OBX_LOG(OBX_LOG_ERROR, "load cap process module failed");
            return NULL;
        }
    }
    void *addr = dll_get_addr(s_tree_module, symbol);
    if (addr == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "load cap_process symbol failed");
        /* Only when nothing else was bound through it: a bound symbol's code
         * must stay mapped. */
        if (s_init_process_info == NULL && s_query_process_info == NULL &&
            s_pop_process_info == NULL) {
            dll_close(s_tree_module);
            s_tree_module = NULL;
        }
        return NULL;
    }
    *cache = addr;
    return addr;
}

static int32_t init_process_info(int n)
{
    if (bind_tree_symbol((void **)&s_init_process_info, "_init_process_info") == NULL)
        return -100;
    return s_init_process_info(n);
}

static int32_t query_process_info(int32_t pid, int flags)
{
    if (bind_tree_symbol((void **)&s_query_process_info, "_query_process_info") == NULL)
        return -100;
    return s_query_process_info((uint32_t)pid, flags);
}

static process_info *pop_process_info(void)
{
    if (bind_tree_symbol((void **)&s_pop_process_info, "_pop_process_info") == NULL)
        return NULL;
    return s_pop_process_info();
}

int32_t add_proc_tree_node(cJSON *trees, const process_info *proc)
{
    cJSON *node = cJSON_CreateObject();
    if (node == NULL) {
        OBX_LOG(OBX_LOG_WARN, "create tree info json fail");
        return -1;
    }
    char guid[GUID_TEXT_SIZE];
    format_guid_text(proc, guid, sizeof guid);
    report_add_number(node, "process_id", (double)proc->pid);
    report_add_string(node, "process_guid", guid);
    report_add_string(node, "process_path", proc->path);
    report_add_string(node, "process_md5", proc->md5);
    report_add_string(node, "process_cmd_line", proc->cmd_line);
    report_add_string(node, "process_user_name", proc->user_name);
    report_add_string(node, "process_app_type", proc->papp_type);
    cJSON_AddItemToArray(trees, node);
    return 0;
}

int32_t format_proc_tree(cJSON *event)
{
    cJSON *trees = cJSON_CreateArray();
    if (trees == NULL) {
        OBX_LOG(OBX_LOG_WARN, "create tree info json fail");
        return -1;
    }
    int32_t nodes = 0;
    while (nodes < MT_PROC_TREE_MAX) {
        process_info *rec = pop_process_info();
        if (rec == NULL || add_proc_tree_node(trees, rec) != 0)
            break;
        nodes++;
    }
    if (nodes == 0) {
        cJSON_Delete(trees);
        return 0;
    }
    cJSON_AddItemToObject(event, "proc_trees", trees);
    return 0;
}

int32_t add_proc_trees(cJSON *event, int32_t pid)
{
    if (s_tree_ready == 0) {
        if (init_process_info(MT_TREE_DEPTH) != 0) {
            OBX_LOG(OBX_LOG_WARN, "init process info failed.\n");
            return -1;
        }
        s_tree_ready = 1;
    }
    int32_t ret = query_process_info(pid, MT_TREE_QUERY_FLAGS);
    if (ret < 0) {
        OBX_LOG(OBX_LOG_DEBUG, "query_process_info fail. ret: %d\n", ret);
        return -1;
    }
    /* The process and its parent. */
    if (pop_process_info() == NULL || pop_process_info() == NULL) {
        OBX_LOG(OBX_LOG_DEBUG, "pop_process_info fail");
        return -1;
    }
    if (format_proc_tree(event) != 0) {
        OBX_LOG(OBX_LOG_ERROR, "format_proc_tree failed.\n");
        return -1;
    }
    return 0;
}
