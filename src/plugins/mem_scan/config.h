/* Scan settings of section "config" in "@/../config/mem_scan.ini".
 * Plugin-wide, kept from one worker start to the next; 0 before the first
 * load. Stored as 32-bit values and range-tested as signed. */
#ifndef KVO_MEM_SCAN_CONFIG_H
#define KVO_MEM_SCAN_CONFIG_H

#include <stdint.h>

extern uint32_t sqlite_num;        /* record limit of the scan cache */
extern uint32_t scan_max_time;     /* seconds, budget of one scan pass */
extern uint32_t process_live_time; /* seconds a process must have lived */
extern uint32_t rescan_max_time;   /* seconds, budget of one rescan pass */

void load_config(void);
void check_config(void);

#endif
