/* IPC handlers of the first build: every known command (0 to 6) and the
 * status query are acknowledged; the commands' actions and the status output
 * of the scan APIs replace these bodies once the scan pipeline exists. */
#include "ipc_cmd.h"

#include "host/obxbase.h"
#include "host/obxipc.h"

#define REPLY_OK "recv_succ"
#define REPLY_BAD "error cmd"
#define LAST_KNOWN_CMD 6u

int handle_status_query(void *a, void *b, uint32_t c)
{
    return obx_ipc_response(a, b, c, 0, REPLY_OK, 9);
}

int handle_ipc_cmd(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    error_output(OBX_LOG_DEBUG, __FILE__, __LINE__, "recv ipc cmd: %d msg %s", (int)cmd,
                 msg != NULL ? msg : "(null)");
    if (cmd <= LAST_KNOWN_CMD)
        return obx_ipc_response(a, b, c, 0, REPLY_OK, 9);
    error_output(OBX_LOG_DEBUG, __FILE__, __LINE__, "recvd cmd");
    return obx_ipc_response(a, b, c, 1, REPLY_BAD, 9);
}
