/* The Unix socket transport of libipc_handler: the socket file of a
 * registration, <root>/var/run/<name>.sock (0600, directory 0700; a stale
 * socket file is replaced), watched with uv_poll on plain descriptors; only a
 * peer whose uid is 0 or the agent's own is served. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <string>

#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "ipc_internal.h"
#include "ipc_server.h"

int ipc_make_dirs(const std::string &dir)
{
    /* Each missing component is created 0700; existing ones are left as the
     * installer made them. */
    std::string cur;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        cur = dir.substr(0, next);
        pos = next + 1;
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int ipc_socket_path(const char *name, std::string &dir, std::string &path)
{
    const char *root = obx_get_root();
    if (!root || !root[0])
        return EINVAL;
    dir = root;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    dir += "/var/run";
    path = dir + "/" + name + ".sock";
    struct sockaddr_un sa;
    return kvo_ipc_address(path.c_str(), &sa);
}

/* A non-blocking stream socket and the address of the socket file at path;
 * 0, or an errno value. */
static int socket_for(const std::string &path, struct sockaddr_un *sa, int *fd)
{
    if (kvo_ipc_address(path.c_str(), sa) != 0)
        return ENAMETOOLONG;
    *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return *fd < 0 ? errno : 0;
}

int ipc_clear_stale_socket(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode)) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: %s exists and is not a socket; not replacing it", path.c_str());
        return EEXIST;
    }
    /* A socket file: stale unless a process still listens on it. */
    struct sockaddr_un sa;
    int fd = -1;
    if (int rc = socket_for(path, &sa, &fd); rc != 0)
        return rc;
    int rc = connect(fd, (struct sockaddr *)&sa, sizeof sa);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: another process is listening on %s", path.c_str());
        return EADDRINUSE;
    }
    if (err != ECONNREFUSED)
        return err;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    OBX_LOG(OBX_LOG_INFO, "IPC: replaced stale socket file %s", path.c_str());
    return 0;
}

int ipc_listen_at(const std::string &path, int backlog, int *fd_out, struct stat *st)
{
    *fd_out = -1;
    struct sockaddr_un sa;
    int fd = -1;
    if (int rc = socket_for(path, &sa, &fd); rc != 0)
        return rc;
    int rc = 0;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        rc = errno;
        close(fd);
        return rc;
    }
    /* Owner only; the peer check on accept is the real guard, this keeps
     * other users from even connecting. */
    if (chmod(path.c_str(), 0600) != 0 || stat(path.c_str(), st) != 0 || listen(fd, backlog) != 0)
        rc = errno;
    if (rc != 0) {
        close(fd);
        unlink(path.c_str());
        return rc;
    }
    *fd_out = fd;
    return 0;
}

namespace {

void on_poll_closed(uv_handle_t *h)
{
    delete (ipc_conn *)h->data;
}

void conn_cb(uv_poll_t *p, int status, int events)
{
    ipc_conn *c = (ipc_conn *)p->data;
    if (!c->srv)
        return;
    if (status < 0) {
        ipc_close_conn(c);
        return;
    }
    if ((events & UV_READABLE) && !c->busy && !c->finishing && ipc_read_some(c) != 0)
        return;
    ipc_refresh(c); /* flushes when writable, and follows a request just read */
}

int peer_allowed(int fd, struct ucred *cred)
{
    socklen_t len = sizeof *cred;
    memset(cred, 0, sizeof *cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0)
        return 0;
    return cred->uid == 0 || cred->uid == geteuid();
}

void listener_cb(uv_poll_t *p, int status, int)
{
    ipc_server *srv = (ipc_server *)p->data;
    if (status < 0 || !srv || srv->dead)
        return;
    /* Everything pending now, so a burst of clients is not left to the
     * backlog one per loop iteration. */
    for (int i = 0; i < IPC_ACCEPT_BATCH; i++) {
        int fd = accept4(srv->tr.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            struct ucred cred;
            if (peer_allowed(fd, &cred)) {
                ipc_serve_handle(srv, fd);
            } else {
                OBX_LOG(OBX_LOG_WARN, "IPC %s: refused peer pid %d uid %u", srv->name.c_str(),
                        (int)cred.pid, (unsigned)cred.uid);
                ipc_refuse_handle(fd);
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            /* The listener would stay readable and spin the loop: rest it
             * until the next pass. */
            OBX_LOG(OBX_LOG_WARN, "IPC %s: cannot accept: %s", srv->name.c_str(),
                    strerror(errno));
            uv_poll_stop(p);
            srv->tr.listen_paused = 1;
        }
        break;
    }
}

void on_listener_closed(uv_handle_t *h)
{
    delete (uv_poll_t *)h;
}

void stop_listening(ipc_server *srv)
{
    if (srv->tr.listener) {
        srv->tr.listener->data = nullptr;
        uv_close((uv_handle_t *)srv->tr.listener, on_listener_closed);
        srv->tr.listener = nullptr;
    }
    if (srv->tr.listen_fd >= 0)
        close(srv->tr.listen_fd);
    srv->tr.listen_fd = -1;
}

int start_listening(ipc_server *srv, const std::string &path)
{
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    if (!loop)
        return ENOMEM;
    struct stat st;
    int rc = ipc_listen_at(path, KVO_IPC_LISTEN_BACKLOG, &srv->tr.listen_fd, &st);
    if (rc != 0)
        return rc;
    uv_poll_t *l = new (std::nothrow) uv_poll_t();
    if (!l || uv_poll_init(loop, l, srv->tr.listen_fd) != 0) {
        delete l;
        close(srv->tr.listen_fd);
        srv->tr.listen_fd = -1;
        unlink(path.c_str());
        return ENOMEM;
    }
    l->data = srv;
    srv->tr.listener = l;
    uv_poll_start(l, UV_READABLE, listener_cb);
    srv->tr.sock_dev = st.st_dev;
    srv->tr.sock_ino = st.st_ino;
    return 0;
}

} // namespace

int ipc_tr_open(ipc_server *srv)
{
    const char *name = srv->name.c_str();
    srv->tr.listen_fd = -1;
    std::string dir, path;
    int rc = ipc_socket_path(name, dir, path);
    if (rc == 0)
        rc = ipc_make_dirs(dir);
    if (rc == 0)
        rc = ipc_clear_stale_socket(path);
    if (rc != 0) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot register %s: %s", name, strerror(rc));
        return rc;
    }
    srv->tr.path = path;
    rc = start_listening(srv, path);
    if (rc != 0) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot listen on %s: %s", path.c_str(), strerror(rc));
        return rc;
    }
    OBX_LOG(OBX_LOG_INFO, "IPC %s: listening on %s", name, path.c_str());
    return 0;
}

void ipc_tr_shut(ipc_server *srv)
{
    stop_listening(srv);
    /* Remove the socket file only while it is still the one we bound: a
     * later agent may have replaced it. */
    struct stat st;
    if (lstat(srv->tr.path.c_str(), &st) == 0 && st.st_dev == srv->tr.sock_dev &&
        st.st_ino == srv->tr.sock_ino)
        unlink(srv->tr.path.c_str());
}

void ipc_tr_pass_start(ipc_server *srv)
{
    if (srv->tr.listen_paused && srv->tr.listener) {
        srv->tr.listen_paused = 0;
        uv_poll_start(srv->tr.listener, UV_READABLE, listener_cb);
    }
}

int ipc_tr_conn_init(ipc_conn *c, intptr_t h)
{
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    if (!loop || uv_poll_init(loop, &c->tr.poll, (int)h) != 0)
        return -1;
    c->tr.poll.data = c;
    c->tr.events = 0;
    return 0;
}

void ipc_tr_conn_watch(ipc_conn *c, int want_read, int want_write)
{
    int want = (want_read ? UV_READABLE : 0) | (want_write ? UV_WRITABLE : 0);
    if (want == c->tr.events)
        return;
    if (want)
        uv_poll_start(&c->tr.poll, want, conn_cb);
    else
        uv_poll_stop(&c->tr.poll);
    c->tr.events = want;
}

void ipc_tr_conn_close(ipc_conn *c)
{
    /* uv_close stops the poll, so the descriptor can go at once; the
     * connection is freed by the close callback. */
    uv_close((uv_handle_t *)&c->tr.poll, on_poll_closed);
    close((int)c->fd);
    c->fd = -1;
}

int64_t ipc_tr_recv(ipc_conn *c, char *buf, size_t n, const char **err)
{
    ssize_t r = recv((int)c->fd, buf, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    if (r < 0) {
        *err = strerror(errno);
        return -2;
    }
    return r;
}

void ipc_tr_close_handle(intptr_t h)
{
    close((int)h);
}
