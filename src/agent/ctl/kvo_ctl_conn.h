/* kvo-ctl's connection to the agent's control channel: a Unix socket under
 * <root>/var/run on Linux (kvo_ctl_conn.cpp), the install's named pipe on
 * Windows (kvo_ctl_conn_win.cpp). The exchange over it (kvo_ctl_ipc.cpp) is
 * the same on both. */
#ifndef KVO_CTL_CONN_H
#define KVO_CTL_CONN_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kvo_ctl.h"

struct ctl_conn {
    intptr_t handle;   /* the socket or the pipe's HANDLE */
    std::string where; /* the socket's path or the pipe's name, for messages */
    int wait_s;        /* bound of every wait for the agent */
    bool timed_out;    /* the last receive ran out of time */
};

/* Connects; CTL_OK, or the exit code with its message printed (CTL_BUSY
 * silently: the caller tries again). */
int ctl_conn_open(const ctl_context &ctx, int wait_s, ctl_conn *c);
/* 0 when all n bytes went, -1 (errno set) otherwise. */
int ctl_conn_send(ctl_conn *c, const char *p, size_t n);
/* 0 when n bytes arrived, 1 at the end of the stream, -1 on an error or when
 * the wait ran out (timed_out set then). */
int ctl_conn_recv(ctl_conn *c, char *p, size_t n);
void ctl_conn_close(ctl_conn *c);

#endif
