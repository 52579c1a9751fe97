/* Test seam over the plugin's binding to the module switch: the record's
 * address is kept for the life of the process, so a test program that binds
 * it in one case and needs the not-yet-bound paths in the next forgets it
 * here. Only while no worker runs. */
#ifndef KVO_TESTS_SWITCH_SEAM_H
#define KVO_TESTS_SWITCH_SEAM_H

#include "mem_scan.h"

inline void mem_scan_forget_switch_for_tests(void) { g_ms_conf_bound = nullptr; }

#endif
