/* The detection event of the memory-trojan scanner ("mem_detection"): the
 * flagged process, its parent and ancestry, the dump directory and the rules
 * that matched with their scores and block digests. It leaves through the
 * plugin's report path (mem_scan/upload.h) with "send_timestamp" in its
 * envelope. Worker thread only. */
#ifndef KVO_MT_REPORT_H
#define KVO_MT_REPORT_H

#include <stdint.h>

#include "upload.h"

/* Packages and sends the detection event for proc_info with the rescan
 * outcome code revalidation (0 outside a rescan); 0 when the upload plugin
 * took it, else the report path's result. */
int32_t mt_upload_detection(process_info *proc_info, int32_t revalidation);

/* The event's body. "rules" comes from g_detection_info only when the
 * summary is of proc (mt_summary_is_of), else it is empty. */
void create_detection_json(cJSON *event, const log_ctm_header *header,
                           const process_info *proc, const process_info *parent,
                           int32_t revalidation);
/* "rules": the matching records of g_detection_info; 0, or -1 when the array
 * cannot be created (the event then has no "rules"). */
int32_t add_rules_json(cJSON *event);
/* "rules" as an empty array, for a record that had no engine scan of its own
 * (mt_summary_is_of); 0, or -1 as above. */
int32_t add_empty_rules_json(cJSON *event);
/* The absolute dump directory ("@/../var/mem_block/" with ".." and links
 * resolved, closing "/"), computed on first use and kept; also while the
 * directory does not exist yet (its nearest existing ancestor is resolved).
 * "" only while it cannot be computed (tried again on the next call). */
const char *mt_dump_dir_path(void);

/* ---- Process trees (mt_proc_tree.cpp) ----------------------------------------
 * "proc_trees": up to MT_PROC_TREE_MAX ancestors beyond the process and its
 * parent, taken from the capture plugin's process chain. */
#define MT_PROC_TREE_MAX 16
int32_t add_proc_trees(cJSON *event, int32_t pid);
int32_t format_proc_tree(cJSON *event);
int32_t add_proc_tree_node(cJSON *trees, const process_info *proc);

#endif
