/* The plugin's IPC handlers: the status query and the numbered commands. */
#include "ipc_cmd.h"

#include <stdlib.h>

#include "debug.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "mem_scan_impl.h"

#define REPLY_OK "recv_succ"
#define REPLY_BAD "error cmd"
#define REPLY_LEN 9

int handle_status_query(void *a, void *b, uint32_t c)
{
    output_scan_status();
    return obx_ipc_response(a, b, c, 0, REPLY_OK, REPLY_LEN);
}

/* The message as a process identifier: an unsigned number with automatic
 * base, of which the low 32 bits count, read as signed. A missing message or
 * one without digits reads as 0. */
static int32_t msg_to_pid(const char *msg)
{
    if (msg == NULL)
        return 0;
    return (int32_t)(uint32_t)strtoull(msg, NULL, 0);
}

int handle_ipc_cmd(void *a, void *b, uint32_t c, uint32_t cmd, const char *msg)
{
    OBX_LOG(OBX_LOG_DEBUG, "recv ipc cmd: %d msg %s", (int)cmd, msg != NULL ? msg : "(null)");
    switch (cmd) {
    case 0:
        OBX_LOG(OBX_LOG_INFO, "print all config:");
        print_all_config();
        break;
    case 1:
        OBX_LOG(OBX_LOG_INFO, "print status:");
        print_scan_status();
        break;
    case 2:
        OBX_LOG(OBX_LOG_INFO, "print api_info:");
        print_api_info();
        break;
    case 3: {
        int32_t pid = msg_to_pid(msg);
        OBX_LOG(OBX_LOG_INFO, "scan process, pid = %d", pid);
        scan_single_process(pid);
        break;
    }
    case 4:
        OBX_LOG(OBX_LOG_INFO, "scan all process");
        create_proc_snapshot();
        break;
    case 5:
        OBX_LOG(OBX_LOG_INFO, "rescan process");
        /* Answers on its own once the request has been parsed. */
        rescan_specify_process(a, b, c, msg);
        return 0;
    case 6:
        break;
    default:
        OBX_LOG(OBX_LOG_DEBUG, "recvd cmd");
        return obx_ipc_response(a, b, c, 1, REPLY_BAD, REPLY_LEN);
    }
    return obx_ipc_response(a, b, c, 0, REPLY_OK, REPLY_LEN);
}
