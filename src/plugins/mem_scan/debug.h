/* Diagnostic prints of the memory-scan plugin (to its log) and the status
 * output of the status query. */
#ifndef KVO_MEM_SCAN_DEBUG_H
#define KVO_MEM_SCAN_DEBUG_H

#include "plugins/cap_process_utils.h"

/* Level-2 prints asked for over IPC (commands 0, 1 and 2). */
void print_all_config(void);
void print_scan_status(void);
void print_api_info(void);
/* Level-3 print of one record (the single-process scan). */
void print_process_info(const process_info *proc_info);
/* One status_output call per scan-API entry. */
void output_scan_status(void);

#endif
