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

/* Limits of the server; each guards the other clients from one that
 * misbehaves. A pump pass is one cl_event_loop_once() of the serving thread
 * (about once a second in the memory scanner).
 *
 * Answer bytes a connection may hold that its client has not read; one more
 * answer beyond this closes the connection. Two of the largest status
 * answers fit. */
#define KVO_IPC_MAX_OUTPUT (2u * KVO_IPC_MAX_STATUS)
/* Requests of one connection served in one pump pass; the next wait for the
 * next pass, so pipelined requests take turns with other clients'. */
#define KVO_IPC_REQUESTS_PER_TURN 8
/* Connections open at once; one more is answered KVO_IPC_BUSY and closed. */
#define KVO_IPC_MAX_CONNS 64
/* The kernel caps this at net.core.somaxconn (4096 on current kernels). */
#define KVO_IPC_LISTEN_BACKLOG 1024
/* A request must be complete this long after its first byte arrived. */
#define KVO_IPC_FRAME_DEADLINE_MS 5000
/* A connection with no request in work that has moved no byte either way
 * for this long is closed (an idle client), and so is one whose client has
 * taken none of its waiting answers for this long, requests queued or not.
 * Measured on the clock seam's uptime, so tests drive it. */
#define KVO_IPC_IDLE_DEADLINE_MS 10000

/* Why a connection can take no more answers. */
enum kvo_ipc_broken {
    KVO_IPC_BROKEN_GONE = 1, /* a send failed: the client has gone */
    KVO_IPC_BROKEN_FULL = 2  /* more than KVO_IPC_MAX_OUTPUT bytes waiting */
};

/* Connections. fd (a socket descriptor, or a pipe HANDLE on Windows) stays
 * owned by the caller; remove the connection before the fd is closed, so no
 * answer is ever written to a reused descriptor. */
uint64_t kvo_ipc_conn_add(intptr_t fd);
void kvo_ipc_conn_remove(uint64_t conn);
/* 0 while answers can go out, else a kvo_ipc_broken reason (GONE when the
 * connection is unknown). */
int kvo_ipc_conn_broken(uint64_t conn);
/* Sends what the socket takes of the waiting answer bytes: the bytes still
 * waiting after that, or -1 when the connection is broken or unknown. */
int64_t kvo_ipc_conn_flush(uint64_t conn);
/* Queues a library answer (no status output) behind what is waiting. */
int kvo_ipc_conn_answer(uint64_t conn, int32_t status, const char *text, uint32_t len);
/* One frame to a socket nothing else writes to (a refused or busy peer):
 * sent without waiting; 0 when all of it went. */
int kvo_ipc_send_frame_now(intptr_t fd, int32_t status, const char *text, uint32_t len);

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
