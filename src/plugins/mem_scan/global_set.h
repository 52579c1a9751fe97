/* The plugin's global set: built once per worker start, released at its
 * teardown. */
#ifndef KVO_MEM_SCAN_GLOBAL_SET_H
#define KVO_MEM_SCAN_GLOBAL_SET_H

int init_global_set(void);
void uninit_global_set(void);
/* Frees the white-list rules; called by the teardown after the global set. */
void uninit_all_white_list(void);

#endif
