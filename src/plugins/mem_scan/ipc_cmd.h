/* The plugin's two IPC handlers (slots 2 and 3 of the table registered under
 * "sc_hdl"). */
#ifndef KVO_MEM_SCAN_IPC_CMD_H
#define KVO_MEM_SCAN_IPC_CMD_H

#include <stdint.h>

int handle_status_query(void *a, void *b, uint32_t c);
int handle_ipc_cmd(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg);

#endif
