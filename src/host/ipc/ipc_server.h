/* libipc_handler's own pieces (not exported to the plugin).
 *
 * ipc_server.cpp is the server's core: connections, framing, turns,
 * deadlines and dispatch, the same on every system. What carries the bytes
 * is a transport with the ipc_tr_* calls below: ipc_socket.cpp (a Unix
 * socket watched with uv_poll, the peer's uid checked) and ipc_pipe_win.cpp
 * (a named pipe polled from the pump, the caller's SID checked). A handle is
 * a descriptor there and a pipe HANDLE here, carried as intptr_t. */
#ifndef KVO_HOST_IPC_SERVER_H
#define KVO_HOST_IPC_SERVER_H

#include <stdint.h>
#include <sys/stat.h>

#include <uv.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipc_frame.h"

#ifdef _WIN32
#include <windows.h>
#endif

#define IPC_MAX_NAME 48
#define IPC_READ_CHUNK 4096
/* Accepts per listener callback (or poll); level-triggered polling brings
 * the rest. */
#define IPC_ACCEPT_BATCH 1024

struct ipc_server;

/* What a transport keeps per connection. */
struct ipc_tr_conn {
#ifdef _WIN32
    int want_read;
    int want_write;
    int checked;   /* the caller passed the check at its first bytes */
    int drained;   /* the last read found nothing */
#else
    uv_poll_t poll; /* poll.data points back to the connection */
    int events;     /* the uv_poll events in force */
#endif
};

/* What a transport keeps per registration. */
struct ipc_tr_server {
#ifdef _WIN32
    std::string pipe_name;
    std::vector<HANDLE> pending; /* instances waiting for a client */
    void *sd;                    /* the pipe's security descriptor (LocalAlloc) */
    uv_timer_t *wake;            /* keeps a waiting loop polling */
#else
    std::string path;
    dev_t sock_dev;
    ino_t sock_ino;
    int listen_fd;
    uv_poll_t *listener;
    int listen_paused; /* out of descriptors: resumed at the next pass */
#endif
};

struct ipc_conn {
    ipc_tr_conn tr;
    intptr_t fd;
    uint64_t id;
    ipc_server *srv;
    kvo_ipc_frame frame; /* the request being read */
    int busy;          /* a request of this connection is queued or running,
                          or it waits for its next turn */
    int waits_turn;    /* served its share of this pass */
    int finishing;     /* no more requests: close once the answers are out */
    uint64_t turn;     /* the pass in which `served` was counted */
    int served;
    int64_t waiting;   /* answer bytes not yet taken, at the last look */
    uint64_t frame_start_ms;
    uint64_t last_move_ms; /* a byte read or sent, or a request finished */
    uint64_t last_drain_ms; /* answer bytes taken by the client, or the
                               moment answers began to wait */
    std::string carry; /* bytes read behind a complete request */
    char rbuf[IPC_READ_CHUNK];
};

struct ipc_queued_req {
    uint64_t conn;
    int type;
    uint32_t cmd;
    int has_msg;
    std::string msg;
};

struct ipc_server {
    std::string name;
    ipc_tr_server tr;
    void *slot[4];
    std::unordered_map<uint64_t, ipc_conn *> conns;
    std::deque<ipc_queued_req> queue;
    int dispatch_depth;
    uint64_t turn;
    uint64_t busy_logged_ms;
    unsigned busy_unlogged;
    int dead; /* unregistered; freed when the last dispatch returns */
};

/* ---- The core, for the transports ------------------------------------ */

int ipc_name_ok(const char *name);
/* Reads what the connection has (one chunk, or more where the transport
 * polls) and follows with ipc_refresh; -1 when the connection was closed. */
int ipc_read_some(ipc_conn *c);
/* Flushes waiting answers and tells the transport what to watch; closes a
 * broken or finished connection (-1 then). */
int ipc_refresh(ipc_conn *c);
void ipc_close_conn(ipc_conn *c);
/* An accepted handle whose peer passed the transport's check: served, or
 * answered busy and closed when every connection is in use. */
void ipc_serve_handle(ipc_server *srv, intptr_t h);
/* An accepted handle whose peer did not pass: answered refused, closed. */
void ipc_refuse_handle(intptr_t h);

/* ---- A transport ------------------------------------------------------ */

/* Starts listening for srv->name on the calling thread's loop; 0 or an
 * errno value, nothing left behind on failure. */
int ipc_tr_open(ipc_server *srv);
/* Stops listening and removes what ipc_tr_open made. */
void ipc_tr_shut(ipc_server *srv);
/* The start of a top-level pump pass, before the deadlines and dispatch. */
void ipc_tr_pass_start(ipc_server *srv);
/* Sets the connection's transport part up for handle h; 0 or -1. */
int ipc_tr_conn_init(ipc_conn *c, intptr_t h);
/* What the connection waits for: bytes to read, room to write. */
void ipc_tr_conn_watch(ipc_conn *c, int want_read, int want_write);
/* Releases the handle; c is freed by the transport once nothing uses it. */
void ipc_tr_conn_close(ipc_conn *c);
/* Bytes read into buf (> 0), 0 at the end of the stream, -1 when nothing is
 * there now, -2 when the read failed (*err: its text), IPC_TR_REFUSED when
 * the caller, checked at its first bytes, may not be served (the bytes are
 * dropped; the transport has logged who it was). */
#define IPC_TR_REFUSED (-3)
int64_t ipc_tr_recv(ipc_conn *c, char *buf, size_t n, const char **err);
void ipc_tr_close_handle(intptr_t h);

#ifdef _WIN32
/* The caller check of the named pipe, alone for the tests: a caller is
 * served when its user is the agent's own (self), SYSTEM, or when its
 * groups hold Administrators enabled (an elevated administrator), as the
 * socket serves the agent's uid and root. */
extern "C" int kvo_ipc_sid_allowed(PSID user, const TOKEN_GROUPS *groups, PSID self);
/* Tests: the check the transport applies (null: kvo_ipc_sid_allowed), so a
 * refused caller can be made where every process runs as one user. */
typedef int (*kvo_ipc_caller_check_fn)(PSID user, const TOKEN_GROUPS *groups, PSID self);
extern "C" void kvo_ipc_set_caller_check(kvo_ipc_caller_check_fn fn);
#else
int ipc_make_dirs(const std::string &dir);
/* <root>/var/run and <root>/var/run/<name>.sock; 0 or an errno. */
int ipc_socket_path(const char *name, std::string &dir, std::string &path);
/* Removes a socket file nobody listens on; EADDRINUSE when one does,
 * EEXIST when the path is not a socket. */
int ipc_clear_stale_socket(const std::string &path);
/* A non-blocking listening socket bound at path (made 0600); *st receives
 * the socket file's identity. 0 or an errno; nothing is left on failure. */
int ipc_listen_at(const std::string &path, int backlog, int *fd_out, struct stat *st);
#endif

#endif
