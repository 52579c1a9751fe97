/* Between libipc_handler (sockets, framing, dispatch) and libobxipc (the
 * table of connections and requests, answers, status output). Not for the
 * plugin: it sees only ipc_handler.h and obxipc.h.
 *
 * Routing values handed to a handler: a is a connection id, b a request id,
 * c a 32-bit sequence; all three are looked up in the tables here and never
 * dereferenced. Ids are never reused in a process, so a stale triple finds
 * nothing. */
#ifndef KVO_HOST_IPC_INTERNAL_H
#define KVO_HOST_IPC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "host/ipc_handler.h"
#include "host/obxipc.h"

#ifdef __cplusplus
static_assert(sizeof(kvo_ipc_req_hdr) == 20, "request header is 20 bytes");
static_assert(offsetof(kvo_ipc_req_hdr, type) == 6, "type at 6");
static_assert(offsetof(kvo_ipc_req_hdr, msg_len) == 16, "msg_len at 16");
static_assert(sizeof(kvo_ipc_resp_hdr) == 16, "response header is 16 bytes");
static_assert(offsetof(kvo_ipc_resp_hdr, status_len) == 12, "status_len at 12");
extern "C" {
#endif

/* Status output kept per status query, at most this many bytes. */
#define KVO_IPC_MAX_STATUS (256u * 1024u)
/* A response that cannot be written within this time breaks the connection. */
#define KVO_IPC_WRITE_TIMEOUT_MS 5000

/* Connections. fd stays owned by the caller; remove the connection before
 * the fd is closed, so no answer is ever written to a reused descriptor. */
uint64_t kvo_ipc_conn_add(int fd);
void kvo_ipc_conn_remove(uint64_t conn);
int kvo_ipc_conn_broken(uint64_t conn); /* 1 after a failed write or when unknown */

/* Writes one response frame to fd (non-blocking socket; waits up to
 * KVO_IPC_WRITE_TIMEOUT_MS for room). 0 or -1. */
int kvo_ipc_write_frame(int fd, int32_t status, const char *text, uint32_t text_len,
                        const char *status_text, uint32_t status_len);

/* Requests, on the dispatching thread. begin enters a request of the given
 * kvo_ipc_type for the connection and returns its routing values; a status
 * query becomes the target of status_output until end. end answers
 * KVO_IPC_NO_REPLY when the handler did not answer, then forgets it. */
int kvo_ipc_request_begin(uint64_t conn, int type, void **a, void **b, uint32_t *c);
void kvo_ipc_request_end(void *b);

/* Tests: requests read and waiting for the pump on this thread. */
int kvo_ipc_queued_requests(void);

#ifdef __cplusplus
}
#endif

#endif
