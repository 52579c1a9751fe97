/* kvo-ctl's connection on Linux: the agent's Unix socket
 * <root>/var/run/sc_hdl.sock, with send and receive timeouts. */
#include "kvo_ctl_conn.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/ipc_handler.h"

static int send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* 0 when n bytes arrived, 1 at end of stream, -1 on error (errno set). */
static int recv_all(int fd, char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return 1;
        if (r < 0)
            return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

int ctl_conn_open(const ctl_context &ctx, int wait_s, ctl_conn *c)
{
    std::string path = ctx.root + "/var/run/" CTL_IPC_NAME ".sock";
    c->where = path;
    c->wait_s = wait_s;
    c->timed_out = false;
    c->handle = -1;
    struct sockaddr_un sa;
    if (kvo_ipc_address(path.c_str(), &sa) != 0) {
        fprintf(stderr, "kvo-ctl: socket path too long: %s\n", path.c_str());
        return CTL_IPC_ERROR;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "kvo-ctl: socket: %s\n", strerror(errno));
        return CTL_IPC_ERROR;
    }
    struct timeval tv;
    tv.tv_sec = wait_s;
    tv.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
            fprintf(stderr, "kvo-ctl: kvo-agent is not running (no socket at %s)\n",
                    path.c_str());
            /* The memory scanner serves the socket; switched off, it is gone
             * while the agent itself still runs. */
            std::string sw = ctx.root + "/config/module_switch.ini";
            if (ctl_switch_says_off(sw))
                fprintf(stderr, "kvo-ctl: memory scanning is switched off in %s "
                                "(kvo-ctl switch mem_scan on)\n", sw.c_str());
            return CTL_NOT_RUNNING;
        }
        if (err == EAGAIN) {
            /* The listen backlog is full: the agent is flooded with
             * connections, as busy as a busy answer says. */
            return CTL_BUSY;
        }
        if (err == EACCES || err == EPERM) {
            fprintf(stderr, "kvo-ctl: permission denied on %s: run as root or as the agent's user\n",
                    path.c_str());
            return CTL_REFUSED;
        }
        fprintf(stderr, "kvo-ctl: cannot connect to %s: %s\n", path.c_str(), strerror(err));
        return CTL_IPC_ERROR;
    }
    c->handle = fd;
    return CTL_OK;
}

int ctl_conn_send(ctl_conn *c, const char *p, size_t n) { return send_all((int)c->handle, p, n); }

int ctl_conn_recv(ctl_conn *c, char *p, size_t n)
{
    int rc = recv_all((int)c->handle, p, n);
    c->timed_out = rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return rc;
}

void ctl_conn_close(ctl_conn *c)
{
    if (c->handle >= 0)
        close((int)c->handle);
    c->handle = -1;
}
