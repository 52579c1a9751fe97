/* libipc_handler: one listening Unix socket per registering thread, framed
 * requests read in uv callbacks and queued, dispatched to the handler table
 * from the thread's pump hook.
 *
 * A connection carries one request at a time: reading pauses while its
 * request waits or runs and resumes after the answer, so a client cannot pile
 * up work and bytes it sent ahead wait in the socket. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uv.h>

#include <deque>
#include <new>
#include <string>
#include <unordered_map>

#include "host/cl_ev.h"
#include "host/obxbase.h"
#include "ipc_internal.h"
#include "ipc_server.h"

#define IPC_MAX_CONNS 64
#define IPC_READ_CHUNK 4096

namespace {

struct ipc_server;

struct ipc_conn {
    uv_pipe_t pipe; /* pipe.data points back here */
    uint64_t id;
    ipc_server *srv;
    kvo_ipc_req_hdr hdr;
    uint32_t hdr_got;
    std::string body;  /* the message being read, msg_len bytes when done */
    int in_body;
    int busy;          /* a request of this connection is queued or running */
    std::string carry; /* bytes read behind a complete request */
    char rbuf[IPC_READ_CHUNK];
};

struct queued_req {
    uint64_t conn;
    int type;
    uint32_t cmd;
    int has_msg;
    std::string msg;
};

struct ipc_server {
    std::string name;
    std::string path;
    dev_t sock_dev;
    ino_t sock_ino;
    void *slot[4];
    uv_pipe_t *listener;
    std::unordered_map<uint64_t, ipc_conn *> conns;
    std::deque<queued_req> queue;
    int dispatch_depth;
    int dead; /* unregistered; freed when the last dispatch returns */
};

thread_local ipc_server *t_server;

const char k_refused[] = "refused: peer not allowed";
const char k_too_large[] = "message too large";
const char k_bad_frame[] = "bad frame";
const char k_no_handler[] = "no handler";

void on_conn_closed(uv_handle_t *h)
{
    delete (ipc_conn *)h->data;
}

void close_conn(ipc_conn *c)
{
    /* Out of the tables first: no answer may go to a descriptor that
     * uv_close is about to release. */
    kvo_ipc_conn_remove(c->id);
    if (c->srv)
        c->srv->conns.erase(c->id);
    c->srv = nullptr;
    uv_close((uv_handle_t *)&c->pipe, on_conn_closed);
}

int conn_fd(ipc_conn *c)
{
    uv_os_fd_t fd = -1;
    uv_fileno((uv_handle_t *)&c->pipe, &fd);
    return fd;
}

/* Answers with a library status and closes the connection. */
void reject(ipc_conn *c, int32_t status, const char *text, size_t len)
{
    kvo_ipc_write_frame(conn_fd(c), status, text, (uint32_t)len, nullptr, 0);
    close_conn(c);
}

void alloc_cb(uv_handle_t *h, size_t, uv_buf_t *buf)
{
    ipc_conn *c = (ipc_conn *)h->data;
    *buf = uv_buf_init(c->rbuf, sizeof c->rbuf);
}

int header_ok(const kvo_ipc_req_hdr &h)
{
    if (h.magic != KVO_IPC_MAGIC || h.version != KVO_IPC_VERSION)
        return 0;
    if (h.type != KVO_IPC_STATUS_CHANGE && h.type != KVO_IPC_STATUS_QUERY &&
        h.type != KVO_IPC_COMMAND)
        return 0;
    if (h.has_msg > 1 || (!h.has_msg && h.msg_len != 0))
        return 0;
    return 1;
}

void queue_request(ipc_conn *c)
{
    queued_req r;
    r.conn = c->id;
    r.type = c->hdr.type;
    r.cmd = c->hdr.cmd;
    r.has_msg = c->hdr.has_msg != 0;
    r.msg.swap(c->body);
    c->srv->queue.push_back(std::move(r));
    c->hdr_got = 0;
    c->in_body = 0;
    c->busy = 1;
    uv_read_stop((uv_stream_t *)&c->pipe);
}

/* Consumes bytes of the connection's stream. Returns 0 to go on, -1 when the
 * connection was closed. Stops at a complete request and keeps the rest. */
int feed(ipc_conn *c, const char *p, size_t n)
{
    while (n > 0) {
        if (c->busy) {
            c->carry.append(p, n);
            return 0;
        }
        if (!c->in_body) {
            size_t take = sizeof c->hdr - c->hdr_got;
            if (take > n)
                take = n;
            memcpy((char *)&c->hdr + c->hdr_got, p, take);
            c->hdr_got += (uint32_t)take;
            p += take;
            n -= take;
            if (c->hdr_got < sizeof c->hdr)
                return 0;
            if (!header_ok(c->hdr)) {
                OBX_LOG(OBX_LOG_WARN, "IPC %s: bad request frame (magic %08x version %u type %u)",
                        c->srv->name.c_str(), c->hdr.magic, (unsigned)c->hdr.version,
                        (unsigned)c->hdr.type);
                reject(c, KVO_IPC_BAD_FRAME, k_bad_frame, sizeof k_bad_frame - 1);
                return -1;
            }
            if (c->hdr.msg_len > KVO_IPC_MAX_MSG) {
                /* Answered from the header alone: the body is never buffered. */
                OBX_LOG(OBX_LOG_WARN, "IPC %s: request of %u bytes refused (limit %u)",
                        c->srv->name.c_str(), c->hdr.msg_len, KVO_IPC_MAX_MSG);
                reject(c, KVO_IPC_TOO_LARGE, k_too_large, sizeof k_too_large - 1);
                return -1;
            }
            c->in_body = 1;
            c->body.clear();
            c->body.reserve(c->hdr.msg_len);
        }
        size_t want = c->hdr.msg_len - c->body.size();
        size_t take = want < n ? want : n;
        c->body.append(p, take);
        p += take;
        n -= take;
        if (c->body.size() < c->hdr.msg_len)
            return 0;
        /* Handlers get the message as a C string; a NUL inside would hide
         * the rest of it from them (and from the log), so it is refused. */
        if (memchr(c->body.data(), 0, c->body.size())) {
            OBX_LOG(OBX_LOG_WARN, "IPC %s: message holds a NUL byte; refused",
                    c->srv->name.c_str());
            reject(c, KVO_IPC_BAD_FRAME, k_bad_frame, sizeof k_bad_frame - 1);
            return -1;
        }
        queue_request(c);
    }
    return 0;
}

void read_cb(uv_stream_t *s, ssize_t nread, const uv_buf_t *buf)
{
    ipc_conn *c = (ipc_conn *)s->data;
    if (nread == 0)
        return;
    if (nread < 0) {
        if (c->hdr_got > 0 || c->in_body)
            OBX_LOG(OBX_LOG_DEBUG, "IPC %s: client left in the middle of a request (%s)",
                    c->srv->name.c_str(), uv_strerror((int)nread));
        close_conn(c);
        return;
    }
    try {
        feed(c, buf->base, (size_t)nread);
    } catch (...) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: out of memory reading a request");
        close_conn(c);
    }
}

void resume_conn(ipc_conn *c)
{
    c->busy = 0;
    if (!c->carry.empty()) {
        std::string rest;
        rest.swap(c->carry);
        if (feed(c, rest.data(), rest.size()) != 0 || c->busy)
            return;
    }
    uv_read_start((uv_stream_t *)&c->pipe, alloc_cb, read_cb);
}

int peer_allowed(int fd, struct ucred *cred)
{
    socklen_t len = sizeof *cred;
    memset(cred, 0, sizeof *cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0)
        return 0;
    return cred->uid == 0 || cred->uid == geteuid();
}

void connection_cb(uv_stream_t *listener, int status)
{
    ipc_server *srv = (ipc_server *)listener->data;
    if (status < 0 || !srv || srv->dead)
        return;
    ipc_conn *c = new (std::nothrow) ipc_conn();
    if (!c)
        return;
    uv_pipe_init(listener->loop, &c->pipe, 0);
    c->pipe.data = c;
    c->srv = srv;
    if (uv_accept(listener, (uv_stream_t *)&c->pipe) != 0) {
        c->srv = nullptr;
        uv_close((uv_handle_t *)&c->pipe, on_conn_closed);
        return;
    }
    int fd = conn_fd(c);
    struct ucred cred;
    if (!peer_allowed(fd, &cred)) {
        OBX_LOG(OBX_LOG_WARN, "IPC %s: refused peer pid %d uid %u", srv->name.c_str(),
                (int)cred.pid, (unsigned)cred.uid);
        kvo_ipc_write_frame(fd, KVO_IPC_REFUSED, k_refused, sizeof k_refused - 1, nullptr, 0);
        c->srv = nullptr;
        uv_close((uv_handle_t *)&c->pipe, on_conn_closed);
        return;
    }
    if (srv->conns.size() >= IPC_MAX_CONNS) {
        OBX_LOG(OBX_LOG_WARN, "IPC %s: %d connections open; refusing another",
                srv->name.c_str(), IPC_MAX_CONNS);
        c->srv = nullptr;
        uv_close((uv_handle_t *)&c->pipe, on_conn_closed);
        return;
    }
    c->id = kvo_ipc_conn_add(fd);
    srv->conns[c->id] = c;
    uv_read_start((uv_stream_t *)&c->pipe, alloc_cb, read_cb);
}

void call_handler(ipc_server *srv, const queued_req &r, void *a, void *b, uint32_t c)
{
    const char *msg = r.has_msg ? r.msg.c_str() : nullptr;
    switch (r.type) {
    case KVO_IPC_STATUS_CHANGE:
        if (srv->slot[0])
            ((ipc_status_change_fn)srv->slot[0])(a, b, c, r.cmd);
        break;
    case KVO_IPC_STATUS_QUERY:
        if (srv->slot[1])
            ((ipc_status_query_fn)srv->slot[1])(a, b, c);
        break;
    case KVO_IPC_COMMAND:
        if (srv->slot[2])
            ((ipc_cmd_fn)srv->slot[2])(a, b, c, r.cmd, msg);
        break;
    }
}

int has_handler(ipc_server *srv, int type)
{
    return (type == KVO_IPC_STATUS_CHANGE && srv->slot[0]) ||
           (type == KVO_IPC_STATUS_QUERY && srv->slot[1]) ||
           (type == KVO_IPC_COMMAND && srv->slot[2]);
}

void dispatch_one(ipc_server *srv, const queued_req &r)
{
    void *a, *b;
    uint32_t c;
    kvo_ipc_request_begin(r.conn, r.type, &a, &b, &c);
    if (has_handler(srv, r.type))
        call_handler(srv, r, a, b, c);
    else
        obx_ipc_response(a, b, c, KVO_IPC_NO_HANDLER, k_no_handler, sizeof k_no_handler - 1);
    kvo_ipc_request_end(b);
    if (srv->dead)
        return; /* unregistered by the handler: its connections are closed */
    auto it = srv->conns.find(r.conn);
    if (it == srv->conns.end())
        return;
    if (kvo_ipc_conn_broken(r.conn))
        close_conn(it->second);
    else
        resume_conn(it->second);
}

/* Pump hook. Reentrant: a handler that pumps comes back here and takes the
 * next queued request; the one running was taken off the queue before. */
void dispatch_hook(void *ctx)
{
    ipc_server *srv = (ipc_server *)ctx;
    srv->dispatch_depth++;
    try {
        while (!srv->dead && !srv->queue.empty()) {
            queued_req r = std::move(srv->queue.front());
            srv->queue.pop_front();
            if (srv->conns.find(r.conn) == srv->conns.end())
                continue; /* its client has gone */
            dispatch_one(srv, r);
        }
    } catch (...) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: out of memory dispatching a request");
    }
    srv->dispatch_depth--;
    if (srv->dead && srv->dispatch_depth == 0)
        delete srv;
}

void on_listener_closed(uv_handle_t *h)
{
    delete (uv_pipe_t *)h;
}

int start_listening(ipc_server *srv, const std::string &path)
{
    uv_loop_t *loop = (uv_loop_t *)cl_ev_thread_loop();
    if (!loop)
        return ENOMEM;
    uv_pipe_t *l = new (std::nothrow) uv_pipe_t();
    if (!l)
        return ENOMEM;
    uv_pipe_init(loop, l, 0);
    l->data = srv;
    int rc = uv_pipe_bind(l, path.c_str());
    if (rc == 0) {
        /* Owner only; the peer check on accept is the real guard, this keeps
         * other users from even connecting. */
        if (chmod(path.c_str(), 0600) != 0)
            rc = -errno;
    }
    struct stat st;
    if (rc == 0 && stat(path.c_str(), &st) != 0)
        rc = -errno;
    if (rc == 0)
        rc = uv_listen((uv_stream_t *)l, 16, connection_cb);
    if (rc != 0) {
        l->data = nullptr;
        uv_close((uv_handle_t *)l, on_listener_closed);
        unlink(path.c_str());
        return -rc; /* uv errors are negated errno values */
    }
    srv->sock_dev = st.st_dev;
    srv->sock_ino = st.st_ino;
    srv->listener = l;
    return 0;
}

} // namespace

extern "C" int reg_ipc_handler(const char *name, const void *table)
{
    if (!ipc_name_ok(name) || !table)
        return EINVAL;
    if (t_server)
        return EBUSY; /* one registration per thread */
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
    ipc_server *srv = new (std::nothrow) ipc_server();
    if (!srv)
        return ENOMEM;
    srv->name = name;
    srv->path = path;
    /* The caller's table may be a local: keep a copy. */
    memcpy(srv->slot, ((const ipc_handler_table *)table)->slot, sizeof srv->slot);
    rc = start_listening(srv, path);
    if (rc == 0 && cl_ev_add_pump_hook(dispatch_hook, srv) != 0)
        rc = ENOMEM;
    if (rc != 0) {
        if (srv->listener) {
            srv->listener->data = nullptr;
            uv_close((uv_handle_t *)srv->listener, on_listener_closed);
            unlink(path.c_str());
        }
        delete srv;
        OBX_LOG(OBX_LOG_ERROR, "IPC: cannot listen on %s: %s", path.c_str(), strerror(rc));
        return rc;
    }
    t_server = srv;
    OBX_LOG(OBX_LOG_INFO, "IPC %s: listening on %s", name, path.c_str());
    return 0;
}

extern "C" int unreg_ipc_handler(void)
{
    ipc_server *srv = t_server;
    if (!srv)
        return 0;
    t_server = nullptr;
    srv->dead = 1;
    cl_ev_remove_pump_hook(dispatch_hook, srv);
    if (srv->listener) {
        srv->listener->data = nullptr;
        uv_close((uv_handle_t *)srv->listener, on_listener_closed);
        srv->listener = nullptr;
    }
    /* Remove the socket file only while it is still the one we bound: a
     * later agent may have replaced it. */
    struct stat st;
    if (lstat(srv->path.c_str(), &st) == 0 && st.st_dev == srv->sock_dev &&
        st.st_ino == srv->sock_ino)
        unlink(srv->path.c_str());
    while (!srv->conns.empty())
        close_conn(srv->conns.begin()->second);
    srv->queue.clear(); /* requests not yet dispatched are dropped */
    OBX_LOG(OBX_LOG_INFO, "IPC %s: unregistered", srv->name.c_str());
    if (srv->dispatch_depth == 0)
        delete srv;
    return 0;
}

extern "C" int handle_obx_status_change_default(void *a, void *b, uint32_t c, uint32_t status)
{
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

extern "C" int kvo_ipc_queued_requests(void)
{
    return t_server ? (int)t_server->queue.size() : 0;
}
