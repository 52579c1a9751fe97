/* The memory-trojan scanner: initialisation and teardown of the engine, the
 * settings of "@/../config/mem_trojans_conf.ini", the scan of one process,
 * and the two callbacks the engine calls while it works.
 *
 * A stop is served inside a scan: the pause taken on every progress event
 * wakes as soon as scanning is switched off, the callback then asks the
 * engine to end the scan (non-zero), and the scan counts as not done (-1):
 * the scheduler does not store it in the scan cache and nothing is
 * reported, so the process is scanned whole at the next start. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "host/obx_settings.h"
#include "host/obxbase.h"
#include "kvo_md.h"
#include "mem_scan_impl.h"
#include "mem_trojans.h"
#include "mt_filter.h"
#include "mt_sqlite.h"
#include "platform/win32.h"
#include "scan_stats.h"
#include "upload.h"

#define MT_CONF_TEMPLATE "@/../config/mem_trojans_conf.ini"
#define MT_STRATEGY_TEMPLATE "@/../config/windows_strategy.ini"
#define MT_RULES_TEMPLATE "@/../config/mmdt.db"
#define MT_STORAGE_TEMPLATE "@/../config/md_storage.ini"
#define MT_PATH_SIZE 260
#define MT_CAP_MODULE "kvo_cap_process.4.dll"
#define MIB 1048576u

mt_scan_state g_mt_scan;

/* ---- Settings -------------------------------------------------------------- */

/* A present key's value as its table reads it (a 32-bit strtoul with base 0,
 * clamped to the key's range), or its default when the key is missing. A
 * value not used as written is logged as a warning, on stderr too, with the
 * value used. */
static uint32_t read_setting(ini_file *ini, const char *key)
{
    const obx_setting *k = obx_setting_find("mem_trojans_conf.ini", "config", key);
    const char *text = ini_file_get(ini, "config", key);
    if (k == NULL || text == NULL)
        return k ? (uint32_t)k->def : 0;
    int64_t v = k->def;
    const char *why = nullptr;
    if (obx_setting_read(k, text, k->def, &v, &why) != 0)
        OBX_LOG_CONSOLE(OBX_LOG_WARN,
                        "mem_trojans_conf.ini: [config] %s = \"%s\" %s (%u to %u); using %u", key,
                        text, why, (uint32_t)k->lo, (uint32_t)k->hi, (uint32_t)v);
    return (uint32_t)v;
}

static void set_default_config(void)
{
    scan_interval_time = MT_DEFAULT_SCAN_INTERVAL_MS;
    filter_interval_time = MT_DEFAULT_FILTER_INTERVAL_S;
    score_upload_threshold = MT_DEFAULT_SCORE_THRESHOLD;
    dump_max_size = MT_DEFAULT_DUMP_MAX_MIB * MIB;
}

int32_t mem_trojans_load_config(void)
{
    char path[MT_PATH_SIZE];
    dirutils_path_transform(MT_CONF_TEMPLATE, path, sizeof path);
    ini_file *ini = ini_file_load(path);
    if (ini == NULL) {
        OBX_LOG(OBX_LOG_WARN, "load mem trojans config failed. set default.\n");
        set_default_config();
        return -1;
    }
    scan_interval_time = read_setting(ini, "scan_interval_time");
    filter_interval_time = read_setting(ini, "filter_interval_time");
    score_upload_threshold = read_setting(ini, "score_upload_threshold");
    dump_max_size = read_setting(ini, "dump_max_size") * MIB;
    ini_file_free(ini);
    return 0;
}

/* ---- Detection filter database ---------------------------------------------- */

void mem_trojans_count_filter_db(void)
{
    int32_t rc = mt_init_sqlite(&g_mt_cache_db);
    if (rc == 0)
        rc = mt_init_stmt(g_mt_cache_db.db);
    if (rc != 0)
        mt_check_sqlite_error(&g_mt_cache_db, rc);

    mt_filter_record rec;
    memset(&rec, 0, sizeof rec);
    int32_t count = 0;
    rc = mt_step_stmt(MT_STMT_SELECT_COUNT, &rec);
    if (rc != 0)
        OBX_LOG(OBX_LOG_WARN, "filter_cache select count failed, error: %d", rc);
    else
        count = rec.row_count;
    g_mt_cache_db.record_num = count;
    OBX_LOG(OBX_LOG_INFO, "mem_trojans filter_db count: %d", count);
}

/* ---- Teardown ---------------------------------------------------------------- */

/* _free_process_info of the capture plugin, bound on first use. */
static void free_process_info(void)
{
    if (g_mt_scan.free_process_info == NULL) {
        if (g_mt_scan.cap_module == NULL) {
            g_mt_scan.cap_module = dll_open(MT_CAP_MODULE);
            if (g_mt_scan.cap_module == NULL) {
                OBX_LOG(OBX_LOG_ERROR, "load cap process module failed");
                return;
            }
        }
        g_mt_scan.free_process_info =
            (cap_free_process_info_fn)dll_get_addr(g_mt_scan.cap_module, "_free_process_info");
        if (g_mt_scan.free_process_info == NULL) {
            OBX_LOG(OBX_LOG_ERROR, "load cap_process symbol failed");
            dll_close(g_mt_scan.cap_module);
            g_mt_scan.cap_module = NULL;
            return;
        }
    }
    g_mt_scan.free_process_info();
}

static void teardown(void)
{
    if (g_md_scanner != NULL) {
        kvo_md_scanner_destroy(g_md_scanner);
        g_md_scanner = NULL;
        /* The summary's arrays belonged to that scanner. */
        memset(&g_detection_info, 0, sizeof g_detection_info);
        mt_summary_clear_owner();
    }
    if (g_mt_cache_db.db != NULL)
        mt_uninit_sqlite(&g_mt_cache_db);
    /* A library that a missing entry point unloaded holds nothing to
     * release; loading it again only to finalize it would be pointless. */
    if (kvo_md_loaded())
        kvo_md_finalize();
    free_process_info();
}

void mem_trojans_deinit(void) { teardown(); }

/* ---- Initialisation ---------------------------------------------------------- */

/* The rules in force, for the status: the summary before any scan lists
 * every loaded rule. */
static void note_rules_load(int32_t rc, const char *rules_path)
{
    md_detection_info info;
    memset(&info, 0, sizeof info);
    if (rc == 0 && kvo_md_get_detection_info(g_md_scanner, &info) != 0)
        info.count = 0;
    stats_rules_loaded(rc, rules_path, info.count);
}

int32_t mem_trojans_init(void)
{
    mem_trojans_count_filter_db();
    mem_trojans_load_config();
    mem_trojans_dump_start();
    report_outage_reset();
    OBX_LOG(OBX_LOG_INFO,
            "init mem_trojans config, scan_interval_time[%u], filter_interval_time[%u], "
            "score_upload_threshold[%u], dump_max_size[%u] \n",
            scan_interval_time, filter_interval_time, score_upload_threshold, dump_max_size);

    int32_t rc = kvo_md_initialize();
    if (rc != 0) {
        /* Nothing was set up that needs undoing; the filter stays open.
         * Without the engine nothing is scanned: the operator must see it. */
        OBX_LOG_CONSOLE(OBX_LOG_ERROR, "md_initialize failed. ret = %d\n", rc);
        return rc;
    }
    const char *failed = NULL;
    rc = kvo_md_set_logger(2, mem_trojans_logger);
    if (rc != 0) {
        failed = "md_set_logger failed. ret = %d\n";
    } else if ((rc = kvo_md_scanner_create(MD_SCANNER_AGENT, &g_md_scanner)) != 0) {
        failed = "md_scanner_create failed. ret = %d\n";
    } else {
        char strategy[MT_PATH_SIZE];
        char rules[MT_PATH_SIZE];
        char storage[MT_PATH_SIZE];
        dirutils_path_transform(MT_STRATEGY_TEMPLATE, strategy, sizeof strategy);
        dirutils_path_transform(MT_RULES_TEMPLATE, rules, sizeof rules);
        dirutils_path_transform(MT_STORAGE_TEMPLATE, storage, sizeof storage);
        if ((rc = kvo_md_load_strategy(g_md_scanner, strategy)) != 0) {
            failed = "md_load_strategy failed. ret = %d\n";
        } else {
            rc = kvo_md_load_rules(g_md_scanner, rules, storage);
            note_rules_load(rc, rules);
            if (rc != 0)
                failed = "md_read_rules failed. ret = %d\n";
            else if ((rc = kvo_md_set_callback(g_md_scanner, mem_trojans_callback, NULL)) != 0)
                failed = "md_set_callback failed. ret = %d\n";
        }
    }
    if (failed != NULL) {
        OBX_LOG_CONSOLE(OBX_LOG_ERROR, failed, rc);
        teardown();
        return rc;
    }
    return 0;
}

/* ---- Scan ------------------------------------------------------------------- */

int32_t mem_trojans_scan(process_info *proc_info)
{
    MS_ASSERT(proc_info != NULL, "proc_info");
    int64_t start = kvo_wall_time();
    md_scan_target target;
    memset(&target, 0, sizeof target);
    target.pid = (uint32_t)proc_info->pid;
    target.path = proc_info->path;
    target.cmd_line = proc_info->cmd_line;
    OBX_LOG(OBX_LOG_DEBUG, "intact proc_cmdline: %s\n", proc_info->cmd_line);

    /* Until the engine has scanned this record, the summary names nobody. */
    mt_summary_clear_owner();
    memset(&g_mt_scan.figures, 0, sizeof g_mt_scan.figures);
    void *value = kvo_md_get_target_process(g_md_scanner, &target);
    if (value == NULL)
        return 0;
    OBX_LOG(OBX_LOG_DEBUG, "== start mem trojans scan, pid[%d], pFilePath[%s].", proc_info->pid,
            proc_info->path);
    target.target = value;
    g_cur_proc_guid = proc_info->guid;

    g_mt_scan.scan_cut_short = 0;
    kvo_md_scan_process(g_md_scanner, &target);
    if (kvo_md_get_scan_stats(g_md_scanner, &g_mt_scan.figures) != 0)
        memset(&g_mt_scan.figures, 0, sizeof g_mt_scan.figures);
    /* Also after a cut-short scan: the previous summary's arrays are the
     * engine's and may be gone once it has scanned again. */
    kvo_md_get_detection_info(g_md_scanner, &g_detection_info);
    mt_summary_set_owner(proc_info);
    OBX_LOG(OBX_LOG_DEBUG, "== stop mem trojans scan, used time: %I64u ",
            (uint64_t)(kvo_wall_time() - start));

    if (g_mt_scan.scan_cut_short) {
        OBX_LOG(OBX_LOG_INFO, "mem trojans scan of pid[%d] cut short by a stop: not done",
                proc_info->pid);
        return -1;
    }
    return mt_filter_is_filtered(proc_info->guid) == 0 ? 1 : 0;
}

/* ---- Engine callbacks -------------------------------------------------------- */

/* The engine's line goes to the log under the engine's own file and line,
 * which OBX_LOG (this file's location) cannot name; the text is never taken
 * as a format. */
void mem_trojans_logger(int32_t level, const char *file, int32_t line, const char *message)
{
    error_output(level, file, line, "%s", message);
}

int32_t mem_trojans_callback(void *context, int32_t event, void *data, void *target)
{
    if (event == MD_EVENT_BLOCK_MATCHED) {
        const md_block_event *ev = (const md_block_event *)data;
        /* A full disk fails every dump: said at the first of such a run. */
        if (ev == NULL || mem_trojans_dump_block(ev->record, ev->block) != 0)
            OBX_LOG(ev == NULL || mem_trojans_dump_failure_first() ? OBX_LOG_WARN : OBX_LOG_DEBUG,
                    "dump mem block failed.\n");
    } else if (event == MD_EVENT_PROGRESS) {
        g_mt_scan.progress_count++;
        if (g_mt_scan.progress_count % 3 == 0)
            update_module_time(NULL);
        /* The pause throttles the engine; it ends at once when scanning is
         * switched off, and so does the scan. */
        if (mem_scan_pause(scan_interval_time))
            g_mt_scan.scan_cut_short = 1;
    } else {
        OBX_LOG(OBX_LOG_DEBUG, "recv: %d, dont handle.\n", event);
    }
    return g_mt_scan.scan_cut_short;
}
