/* libipc_handler: the plugin's IPC registration.
 *
 * reg_ipc_handler(name, table) listens on <root>/var/run/<name>.sock (0600,
 * directory 0700; a stale socket file is replaced) on the calling thread's
 * loop. Requests are read inside uv_run and dispatched to the table's
 * handlers only from that thread's pump hook (see cl_ev.h). Only a peer whose
 * uid is 0 or the agent's own is served; others are refused and logged.
 * On Windows it listens on a named pipe (kvo_ipc_pipe_name) whose security
 * descriptor admits only the agent's user, SYSTEM and Administrators, and
 * serves only a caller whose token is one of those (see ipc_pipe_win.cpp).
 *
 * The three routing values passed to a handler identify the connection and
 * the request; they are handed back unchanged to obx_ipc_response. A handler
 * that returns without answering leaves the request to be closed with the
 * status KVO_IPC_NO_REPLY, so a client never waits forever. */
#ifndef KVO_HOST_IPC_HANDLER_H
#define KVO_HOST_IPC_HANDLER_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ipc_status_change_fn)(void *a, void *b, uint32_t c, uint32_t status);
typedef int (*ipc_status_query_fn)(void *a, void *b, uint32_t c);
typedef int (*ipc_cmd_fn)(void *a, void *b, uint32_t c, uint32_t cmd,
                          const char *msg);

/* Four pointer-sized slots: status change, status query, command, unused. */
typedef struct ipc_handler_table {
    void *slot[4];
} ipc_handler_table;

int reg_ipc_handler(const char *name, const void *table); /* 0 or an errno */
int unreg_ipc_handler(void); /* the calling thread's; fine when none */
int handle_obx_status_change_default(void *a, void *b, uint32_t c, uint32_t status);

/* Wire protocol (little-endian, on a SOCK_STREAM Unix socket, or on Windows
 * a byte-mode named pipe).
 * Request:  kvo_ipc_req_hdr, then msg_len bytes of message (no terminator).
 * Response: kvo_ipc_resp_hdr, then text_len bytes of reply text, then
 *           status_len bytes of status output. One response per request. */
#define KVO_IPC_MAGIC 0x4b564f49u /* "KVOI" */
#define KVO_IPC_VERSION 1u
#define KVO_IPC_MAX_MSG (64u * 1024u)

#ifdef _WIN32
/* The pipe of a registration: \\.\pipe\kvo-<16 hex digits>-<name>, the
 * digits taken from the MD5 of the install root (separators as '\', no
 * trailing one, ASCII letters lower case), so two installs never share a
 * pipe. 0, or -1 when out is too small or the root is not set. */
int kvo_ipc_pipe_name(const char *root, const char *name, char *out, size_t size);
/* A client's end of that pipe, waiting up to wait_ms while every instance
 * is in use; it lets the agent identify it and no more (no impersonation).
 * INVALID_HANDLE_VALUE with the last error kept on failure. */
HANDLE kvo_ipc_pipe_connect(const char *root, const char *name, uint32_t wait_ms);
#else
/* The address of the socket file at path, for the agent's bind and the
 * client's connect; 0, or ENAMETOOLONG when path does not fit. */
static inline int kvo_ipc_address(const char *path, struct sockaddr_un *sa)
{
    size_t n = strlen(path);
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (n >= sizeof sa->sun_path)
        return ENAMETOOLONG;
    memcpy(sa->sun_path, path, n + 1);
    return 0;
}
#endif

enum kvo_ipc_type {
    KVO_IPC_STATUS_CHANGE = 1,
    KVO_IPC_STATUS_QUERY = 2,
    KVO_IPC_COMMAND = 3,
};

/* Response statuses below 0 come from the library, not from a handler. */
enum kvo_ipc_status {
    KVO_IPC_REFUSED = -2,   /* peer uid not allowed */
    KVO_IPC_TOO_LARGE = -3, /* message over KVO_IPC_MAX_MSG */
    KVO_IPC_BAD_FRAME = -4, /* magic, version or type wrong */
    KVO_IPC_NO_REPLY = -5,  /* the handler gave no answer */
    KVO_IPC_NO_HANDLER = -6, /* the table has no handler for this type */
    KVO_IPC_BUSY = -7        /* every connection is in use: try again shortly */
};

typedef struct kvo_ipc_req_hdr {
    uint32_t magic;
    uint16_t version;
    uint16_t type;     /* kvo_ipc_type */
    uint32_t cmd;      /* command number (KVO_IPC_COMMAND) or status */
    uint32_t has_msg;  /* 0: no message (handler gets null) */
    uint32_t msg_len;
} kvo_ipc_req_hdr;

typedef struct kvo_ipc_resp_hdr {
    uint32_t magic;
    int32_t status;    /* handler's status (0, 1) or a kvo_ipc_status */
    uint32_t text_len;
    uint32_t status_len;
} kvo_ipc_resp_hdr;

#ifdef __cplusplus
}
#endif

#endif
