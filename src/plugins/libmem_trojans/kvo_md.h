/* kvo_md: the plugin's binding to the detection engine "@/../bin/mdengine.dll".
 * One function per engine entry point, each resolved by name on first use;
 * when the library or the entry point cannot be loaded the function logs
 * why and returns its failure value (-100, or null for the target lookup).
 * The records and function types are the engine's own (engine/mdengine.h). */
#ifndef KVO_MD_H
#define KVO_MD_H

#include <stdint.h>

#include "engine/mdengine.h"

#define KVO_MD_LOAD_FAILED (-100)
#define MD_LIB_TEMPLATE "@/../bin/mdengine.dll"
#define MD_LIB_PATH_SIZE 1024

int32_t kvo_md_initialize(void);
int32_t kvo_md_set_logger(int32_t level, md_logger_fn logger);
int32_t kvo_md_scanner_create(int32_t kind, md_scanner_t *scanner);
int32_t kvo_md_load_strategy(md_scanner_t scanner, const char *path);
int32_t kvo_md_load_rules(md_scanner_t scanner, const char *rules_path, const char *storage_path);
int32_t kvo_md_set_callback(md_scanner_t scanner, md_event_fn callback, void *context);
void *kvo_md_get_target_process(md_scanner_t scanner, md_scan_target *target);
int32_t kvo_md_scan_process(md_scanner_t scanner, md_scan_target *target);
int32_t kvo_md_get_detection_info(md_scanner_t scanner, md_detection_info *info);
int32_t kvo_md_scanner_destroy(md_scanner_t scanner);
/* The last scan's figures. Optional: an engine without the entry point
 * gives -100 and stays loaded (only the operator's figures lack it). */
int32_t kvo_md_get_scan_stats(md_scanner_t scanner, md_scan_stats *stats);
int32_t kvo_md_finalize(void);

/* 1 while the engine library is loaded. */
int32_t kvo_md_loaded(void);
/* Unloads the library (when loaded) and forgets everything that belonged to
 * it: every cached entry point, the scanner and the detection summary. The
 * next call of an entry point loads the library that the installation root
 * then names. A missing entry point ends in this step. */
void kvo_md_unload(void);

/* Loads the engine library that MD_LIB_TEMPLATE names; null when it cannot
 * be loaded. Linux: kvo_md_load.cpp; Windows: kvo_md_load_win.cpp. */
void *kvo_md_load_library(void);

#endif
