/* kvo_md: the binding to the detection engine "@/../bin/mdengine.dll".
 *
 * Every entry point is looked up by name the first time it is needed and its
 * address kept for the life of the plugin. The library is loaded with
 * LoadLibraryA on the first lookup; when it cannot be loaded the call logs
 * "load libmdengine failed!!!" and returns its failure value, and the next
 * call tries again.
 *
 * A missing entry point unloads the library. From then on every address
 * resolved earlier and the scanner handle it created point into an unloaded
 * library, so they are all forgotten together with the library handle:
 * every cached address is cleared, g_md_scanner becomes null and the
 * detection summary (whose arrays the engine owned) is emptied. The next call
 * of any entry point loads the library again and resolves afresh; nothing is
 * ever called or handed back that belongs to the unloaded copy.
 *
 * How the file is loaded differs by system: kvo_md_load.cpp (a private
 * copy, on Linux) and kvo_md_load_win.cpp (in place, on Windows). */
#include "kvo_md.h"

#include <string.h>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "platform/win32.h"


enum md_entry {
    MD_E_INITIALIZE,
    MD_E_SET_LOGGER,
    MD_E_SCANNER_CREATE,
    MD_E_LOAD_STRATEGY,
    MD_E_LOAD_RULES,
    MD_E_SET_CALLBACK,
    MD_E_GET_TARGET_PROCESS,
    MD_E_SCAN_PROCESS,
    MD_E_GET_DETECTION_INFO,
    MD_E_SCANNER_DESTROY,
    MD_E_FINALIZE,
    MD_E_COUNT
};

static const char *const k_entry_names[MD_E_COUNT] = {
    "md_initialize",         "md_set_logger",    "md_scanner_create",     "md_load_strategy",
    "md_load_rules",         "md_set_callback",  "md_get_target_process", "md_scan_process",
    "md_get_detection_info", "md_scanner_destroy", "md_finalize",
};

static HANDLE s_md_lib;
static void *s_md_addr[MD_E_COUNT];
static md_get_scan_stats_fn s_md_get_scan_stats;

/* Everything that belongs to the loaded library goes at once. */
void kvo_md_unload(void)
{
    if (s_md_lib != NULL)
        dll_close(s_md_lib);
    s_md_lib = NULL;
    memset(s_md_addr, 0, sizeof s_md_addr);
    s_md_get_scan_stats = NULL;
    g_md_scanner = NULL;
    memset(&g_detection_info, 0, sizeof g_detection_info);
}

/* The entry point's address, loading the library first if needed; null when
 * the library or the entry point cannot be loaded (logged). */
static void *md_entry_addr(enum md_entry id)
{
    if (s_md_addr[id] != NULL)
        return s_md_addr[id];
    if (s_md_lib == NULL) {
        s_md_lib = kvo_md_load_library();
        if (s_md_lib == NULL) {
            OBX_LOG(OBX_LOG_ERROR, "load libmdengine failed!!!");
            return NULL;
        }
    }
    void *addr = dll_get_addr(s_md_lib, k_entry_names[id]);
    if (addr == NULL) {
        OBX_LOG(OBX_LOG_ERROR, "load libmdengine symbol: %s failed", k_entry_names[id]);
        kvo_md_unload();
        return NULL;
    }
    s_md_addr[id] = addr;
    return addr;
}

int32_t kvo_md_loaded(void) { return s_md_lib != NULL; }

int32_t kvo_md_initialize(void)
{
    md_initialize_fn fn = (md_initialize_fn)md_entry_addr(MD_E_INITIALIZE);
    return fn != NULL ? fn() : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_set_logger(int32_t level, md_logger_fn logger)
{
    md_set_logger_fn fn = (md_set_logger_fn)md_entry_addr(MD_E_SET_LOGGER);
    return fn != NULL ? fn(level, logger) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_scanner_create(int32_t kind, md_scanner_t *scanner)
{
    md_scanner_create_fn fn = (md_scanner_create_fn)md_entry_addr(MD_E_SCANNER_CREATE);
    return fn != NULL ? fn(kind, scanner) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_load_strategy(md_scanner_t scanner, const char *path)
{
    md_load_strategy_fn fn = (md_load_strategy_fn)md_entry_addr(MD_E_LOAD_STRATEGY);
    return fn != NULL ? fn(scanner, path) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_load_rules(md_scanner_t scanner, const char *rules_path, const char *storage_path)
{
    md_load_rules_fn fn = (md_load_rules_fn)md_entry_addr(MD_E_LOAD_RULES);
    return fn != NULL ? fn(scanner, rules_path, storage_path) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_set_callback(md_scanner_t scanner, md_event_fn callback, void *context)
{
    md_set_callback_fn fn = (md_set_callback_fn)md_entry_addr(MD_E_SET_CALLBACK);
    return fn != NULL ? fn(scanner, callback, context) : KVO_MD_LOAD_FAILED;
}

void *kvo_md_get_target_process(md_scanner_t scanner, md_scan_target *target)
{
    md_get_target_process_fn fn = (md_get_target_process_fn)md_entry_addr(MD_E_GET_TARGET_PROCESS);
    return fn != NULL ? fn(scanner, target) : NULL;
}

int32_t kvo_md_scan_process(md_scanner_t scanner, md_scan_target *target)
{
    md_scan_process_fn fn = (md_scan_process_fn)md_entry_addr(MD_E_SCAN_PROCESS);
    return fn != NULL ? fn(scanner, target) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_get_detection_info(md_scanner_t scanner, md_detection_info *info)
{
    md_get_detection_info_fn fn = (md_get_detection_info_fn)md_entry_addr(MD_E_GET_DETECTION_INFO);
    return fn != NULL ? fn(scanner, info) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_get_scan_stats(md_scanner_t scanner, md_scan_stats *stats)
{
    if (s_md_get_scan_stats == NULL && s_md_lib != NULL)
        s_md_get_scan_stats = (md_get_scan_stats_fn)dll_get_addr(s_md_lib, "md_get_scan_stats");
    return s_md_get_scan_stats != NULL ? s_md_get_scan_stats(scanner, stats) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_scanner_destroy(md_scanner_t scanner)
{
    md_scanner_destroy_fn fn = (md_scanner_destroy_fn)md_entry_addr(MD_E_SCANNER_DESTROY);
    return fn != NULL ? fn(scanner) : KVO_MD_LOAD_FAILED;
}

int32_t kvo_md_finalize(void)
{
    md_finalize_fn fn = (md_finalize_fn)md_entry_addr(MD_E_FINALIZE);
    return fn != NULL ? fn() : KVO_MD_LOAD_FAILED;
}
