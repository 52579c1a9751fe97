/* The MEMTROJANS entry of the scan-API table: the memory-trojan scanner's
 * four functions and the entry's report function. */
#ifndef KVO_MEM_SCAN_MEMTROJANS_API_H
#define KVO_MEM_SCAN_MEMTROJANS_API_H

#include <stdint.h>

#include "mem_scan_impl.h"

/* Report function of the MEMTROJANS entry: reports the detection for
 * proc_info with the entry's revalidation code; 0 on success. */
int32_t memtrojans_upload(process_info *proc_info, api_info *api);

/* The memory-trojan scanner (libmem_trojans/mem_trojans.h): 1 for a threat
 * to report, -1 for a scan that was not done (cut short by a stop), anything
 * else for nothing to report. */
int32_t mem_trojans_init(void);
int32_t mem_trojans_scan(process_info *proc_info);
void mem_trojans_deinit(void);

/* The detection event for proc_info with a revalidation code; 0 on success. */
int32_t mt_upload_detection(process_info *proc_info, int32_t revalidation);

/* The generic process event, the report of an entry without its own report
 * function; 0 on success. */
int32_t upload_proc_info(process_info *proc_info, api_info *api);

#endif
