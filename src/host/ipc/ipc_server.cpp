/* libipc_handler's core: one listener per registering thread (a Unix socket,
 * or a named pipe on Windows: see the transports in ipc_server.h), framed
 * requests read and queued, dispatched to the handler table from the
 * thread's pump hook.
 *
 * Reading, the flushing of waiting answers and accepting are all ours to
 * pace:
 * - a connection carries one request at a time: reading pauses while its
 *   request waits or runs, and bytes sent ahead wait in the socket;
 * - answers never block the thread (libobxipc sends what fits and keeps the
 *   rest; the loop flushes it when the socket has room);
 * - a connection is served at most KVO_IPC_REQUESTS_PER_TURN requests per
 *   pump pass, then waits for the next pass, so clients take turns;
 * - a request must arrive whole within KVO_IPC_FRAME_DEADLINE_MS, and a
 *   connection that moves nothing for KVO_IPC_IDLE_DEADLINE_MS is closed;
 * - past KVO_IPC_MAX_CONNS a new connection is answered KVO_IPC_BUSY;
 * - every pending connection is accepted in one callback. */
#include <errno.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "host/cl_ev.h"
#include "host/obxbase.h"
#include "ipc_frame.h"
#include "ipc_internal.h"
#include "ipc_server.h"
#include "platform/win32.h"

/* One warning per this many ms about busy answers; the rest are counted. */
#define IPC_BUSY_LOG_MS 60000

namespace {

thread_local ipc_server *t_server;

const char k_refused[] = "refused: peer not allowed";
const char k_too_large[] = "message too large";
const char k_bad_frame[] = "bad frame";
const char k_incomplete[] = "bad frame: request incomplete";
const char k_no_handler[] = "no handler";
const char k_busy[] = "busy: every connection is in use";

int partial(const ipc_conn *c)
{
    return kvo_ipc_frame_partial(&c->frame);
}

/* Answers with a library status, reads no more and closes once the answer
 * (and any before it) is out, or when the idle deadline passes. */
void reject(ipc_conn *c, int32_t status, const char *text, size_t len)
{
    kvo_ipc_conn_answer(c->id, status, text, (uint32_t)len);
    c->finishing = 1;
    kvo_ipc_frame_reset(&c->frame);
    c->carry.clear();
    ipc_refresh(c);
}

void queue_request(ipc_conn *c)
{
    ipc_queued_req r;
    r.conn = c->id;
    r.type = c->frame.hdr.type;
    r.cmd = c->frame.hdr.cmd;
    r.has_msg = c->frame.hdr.has_msg != 0;
    r.msg.swap(c->frame.body);
    c->srv->queue.push_back(std::move(r));
    kvo_ipc_frame_reset(&c->frame);
    c->busy = 1;
}

/* Consumes bytes of the connection's stream. Returns 0 to go on, -1 when the
 * connection was rejected. Stops at a complete request and keeps the rest. */
int feed(ipc_conn *c, const char *p, size_t n)
{
    while (n > 0) {
        if (c->busy) {
            c->carry.append(p, n);
            return 0;
        }
        if (!partial(c))
            c->frame_start_ms = kvo_uptime_ms();
        size_t used = 0;
        int rc = kvo_ipc_frame_take(&c->frame, p, n, &used);
        p += used;
        n -= used;
        const kvo_ipc_req_hdr &h = c->frame.hdr;
        switch (rc) {
        case KVO_IPC_FRAME_MORE:
            return 0;
        case KVO_IPC_FRAME_BAD:
            OBX_LOG(OBX_LOG_WARN, "IPC %s: bad request frame (magic %08x version %u type %u)",
                    c->srv->name.c_str(), h.magic, (unsigned)h.version, (unsigned)h.type);
            reject(c, KVO_IPC_BAD_FRAME, k_bad_frame, sizeof k_bad_frame - 1);
            return -1;
        case KVO_IPC_FRAME_TOO_LARGE:
            /* Answered from the header alone: the body is never buffered. */
            OBX_LOG(OBX_LOG_WARN, "IPC %s: request of %u bytes refused (limit %u)",
                    c->srv->name.c_str(), h.msg_len, KVO_IPC_MAX_MSG);
            reject(c, KVO_IPC_TOO_LARGE, k_too_large, sizeof k_too_large - 1);
            return -1;
        case KVO_IPC_FRAME_NUL:
            OBX_LOG(OBX_LOG_WARN, "IPC %s: message holds a NUL byte; refused",
                    c->srv->name.c_str());
            reject(c, KVO_IPC_BAD_FRAME, k_bad_frame, sizeof k_bad_frame - 1);
            return -1;
        default:
            queue_request(c);
        }
    }
    return 0;
}

/* Lets the connection read (and serve) its next request. */
void resume_conn(ipc_conn *c)
{
    c->busy = 0;
    c->waits_turn = 0;
    if (!c->carry.empty()) {
        std::string rest;
        rest.swap(c->carry);
        if (feed(c, rest.data(), rest.size()) != 0)
            return;
    }
    ipc_refresh(c);
}

void answer_busy(ipc_server *srv, intptr_t fd)
{
    kvo_ipc_send_frame_now(fd, KVO_IPC_BUSY, k_busy, sizeof k_busy - 1);
    /* A burst would write a warning per client: one per minute, with the
     * count of those in between. */
    uint64_t now = kvo_uptime_ms();
    if (srv->busy_logged_ms != 0 && now - srv->busy_logged_ms < IPC_BUSY_LOG_MS) {
        srv->busy_unlogged++;
        return;
    }
    if (srv->busy_unlogged)
        OBX_LOG(OBX_LOG_WARN, "IPC %s: %d connections open; answered busy (and %u more since "
                              "the last warning)",
                srv->name.c_str(), KVO_IPC_MAX_CONNS, srv->busy_unlogged);
    else
        OBX_LOG(OBX_LOG_WARN, "IPC %s: %d connections open; answered busy", srv->name.c_str(),
                KVO_IPC_MAX_CONNS);
    srv->busy_logged_ms = now ? now : 1;
    srv->busy_unlogged = 0;
}

void call_handler(ipc_server *srv, const ipc_queued_req &r, void *a, void *b, uint32_t c)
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

void dispatch_one(ipc_server *srv, const ipc_queued_req &r)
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
    ipc_conn *conn = it->second;
    conn->last_move_ms = kvo_uptime_ms();
    if (conn->turn != srv->turn) {
        conn->turn = srv->turn;
        conn->served = 0;
    }
    if (++conn->served >= KVO_IPC_REQUESTS_PER_TURN) {
        /* Its share of this pass: the next request waits for the next one,
         * still counted as in work (no deadline runs). */
        conn->waits_turn = 1;
        ipc_refresh(conn);
        return;
    }
    resume_conn(conn);
}

int reads_nothing(const ipc_conn *c, uint64_t now)
{
    return c->waiting > 0 && now - c->last_drain_ms >= KVO_IPC_IDLE_DEADLINE_MS;
}

/* Closes connections past their deadline. A client that has taken none of
 * its waiting answers for the idle time goes even while it has requests
 * queued (a pipelining client that never reads); otherwise a connection
 * with a request in work is waiting on us, not on its client, and is left
 * alone. Runs at the start of a top-level pass, so no request of this
 * server is running. */
void sweep_deadlines(ipc_server *srv)
{
    uint64_t now = kvo_uptime_ms();
    std::vector<ipc_conn *> due;
    for (auto &kv : srv->conns) {
        ipc_conn *c = kv.second;
        if (reads_nothing(c, now))
            due.push_back(c);
        else if (c->busy)
            continue;
        else if ((partial(c) && now - c->frame_start_ms >= KVO_IPC_FRAME_DEADLINE_MS) ||
                 now - c->last_move_ms >= KVO_IPC_IDLE_DEADLINE_MS)
            due.push_back(c);
    }
    for (ipc_conn *c : due) {
        if (reads_nothing(c, now)) {
            OBX_LOG(OBX_LOG_WARN, "IPC %s: a client has read none of its answers for %u ms; "
                                  "connection closed",
                    srv->name.c_str(), (unsigned)KVO_IPC_IDLE_DEADLINE_MS);
        } else if (partial(c) && now - c->frame_start_ms >= KVO_IPC_FRAME_DEADLINE_MS) {
            OBX_LOG(OBX_LOG_WARN, "IPC %s: request incomplete %u ms after its first byte; "
                                  "connection closed",
                    srv->name.c_str(), (unsigned)KVO_IPC_FRAME_DEADLINE_MS);
            /* Answered when the socket takes it (it nearly always does); the
             * connection goes now either way. */
            kvo_ipc_conn_answer(c->id, KVO_IPC_BAD_FRAME, k_incomplete, sizeof k_incomplete - 1);
            kvo_ipc_conn_flush(c->id);
        } else {
            OBX_LOG(OBX_LOG_DEBUG, "IPC %s: connection idle for %u ms; closed",
                    srv->name.c_str(), (unsigned)KVO_IPC_IDLE_DEADLINE_MS);
        }
        ipc_close_conn(c);
    }
}

/* The start of a top-level pass: a new turn for every connection. */
void start_turn(ipc_server *srv)
{
    srv->turn++;
    ipc_tr_pass_start(srv);
    sweep_deadlines(srv);
    std::vector<ipc_conn *> next;
    for (auto &kv : srv->conns)
        if (kv.second->waits_turn)
            next.push_back(kv.second);
    for (ipc_conn *c : next)
        if (c->srv)
            resume_conn(c);
}

/* Pump hook. Reentrant: a handler that pumps comes back here and takes the
 * next queued request; the one running was taken off the queue before. */
void dispatch_hook(void *ctx)
{
    ipc_server *srv = (ipc_server *)ctx;
    srv->dispatch_depth++;
    try {
        if (srv->dispatch_depth == 1)
            start_turn(srv);
        while (!srv->dead && !srv->queue.empty()) {
            ipc_queued_req r = std::move(srv->queue.front());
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

} // namespace

int ipc_name_ok(const char *name)
{
    /* The name becomes part of a path or a pipe name: letters, digits, '_',
     * '-', '.', not leading '.', so it can never step out of var/run. */
    if (!name || !name[0] || name[0] == '.')
        return 0;
    size_t n = strlen(name);
    if (n > IPC_MAX_NAME)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char ch = name[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-' || ch == '.'))
            return 0;
    }
    return 1;
}

void ipc_close_conn(ipc_conn *c)
{
    /* Out of the tables first: no answer may go to a handle that is about to
     * be released. */
    kvo_ipc_conn_remove(c->id);
    if (c->srv)
        c->srv->conns.erase(c->id);
    c->srv = nullptr;
    ipc_tr_conn_close(c);
}

int ipc_refresh(ipc_conn *c)
{
    int64_t waiting = kvo_ipc_conn_flush(c->id);
    if (waiting < 0) {
        int why = kvo_ipc_conn_broken(c->id);
        if (why == KVO_IPC_BROKEN_FULL)
            OBX_LOG(OBX_LOG_WARN,
                    "IPC %s: a client does not read its answers (over %u bytes waiting); "
                    "connection closed",
                    c->srv->name.c_str(), KVO_IPC_MAX_OUTPUT);
        else
            OBX_LOG(OBX_LOG_DEBUG, "IPC %s: client gone before its answer", c->srv->name.c_str());
        ipc_close_conn(c);
        return -1;
    }
    if (waiting < c->waiting)
        c->last_move_ms = kvo_uptime_ms();
    if (waiting < c->waiting || (c->waiting == 0 && waiting > 0))
        c->last_drain_ms = kvo_uptime_ms();
    c->waiting = waiting;
    if (c->finishing && !c->busy && waiting == 0) {
        ipc_close_conn(c);
        return -1;
    }
    ipc_tr_conn_watch(c, !c->busy && !c->finishing, waiting > 0);
    return 0;
}

int ipc_read_some(ipc_conn *c)
{
    const char *err = nullptr;
    int64_t n = ipc_tr_recv(c, c->rbuf, sizeof c->rbuf, &err);
    if (n == -1)
        return 0;
    if (n == IPC_TR_REFUSED) {
        reject(c, KVO_IPC_REFUSED, k_refused, sizeof k_refused - 1);
        return -1;
    }
    if (n <= 0) {
        if (partial(c))
            OBX_LOG(OBX_LOG_DEBUG, "IPC %s: client left in the middle of a request (%s)",
                    c->srv->name.c_str(), n == 0 ? "end of stream" : err);
        if (n < 0 || partial(c)) {
            ipc_close_conn(c);
            return -1;
        }
        /* Shut for writing: the answers already owed still go out. */
        c->finishing = 1;
        return 0;
    }
    c->last_move_ms = kvo_uptime_ms();
    try {
        return feed(c, c->rbuf, (size_t)n);
    } catch (...) {
        OBX_LOG(OBX_LOG_ERROR, "IPC: out of memory reading a request");
        ipc_close_conn(c);
        return -1;
    }
}

void ipc_refuse_handle(intptr_t h)
{
    kvo_ipc_send_frame_now(h, KVO_IPC_REFUSED, k_refused, sizeof k_refused - 1);
    ipc_tr_close_handle(h);
}

void ipc_serve_handle(ipc_server *srv, intptr_t h)
{
    if (srv->conns.size() >= KVO_IPC_MAX_CONNS) {
        answer_busy(srv, h);
        ipc_tr_close_handle(h);
        return;
    }
    ipc_conn *c = new (std::nothrow) ipc_conn();
    if (!c || ipc_tr_conn_init(c, h) != 0) {
        delete c;
        ipc_tr_close_handle(h);
        return;
    }
    c->fd = h;
    c->srv = srv;
    c->waiting = 0;
    c->last_move_ms = kvo_uptime_ms();
    c->id = kvo_ipc_conn_add(h);
    srv->conns[c->id] = c;
    ipc_refresh(c);
}

extern "C" int reg_ipc_handler(const char *name, const void *table)
{
    if (!ipc_name_ok(name) || !table)
        return EINVAL;
    if (t_server)
        return EBUSY; /* one registration per thread */
    ipc_server *srv = new (std::nothrow) ipc_server();
    if (!srv)
        return ENOMEM;
    srv->name = name;
    /* The caller's table may be a local: keep a copy. */
    memcpy(srv->slot, ((const ipc_handler_table *)table)->slot, sizeof srv->slot);
    int rc = ipc_tr_open(srv);
    if (rc == 0 && cl_ev_add_pump_hook(dispatch_hook, srv) != 0) {
        ipc_tr_shut(srv);
        rc = ENOMEM;
    }
    if (rc != 0) {
        delete srv;
        return rc;
    }
    t_server = srv;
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
    ipc_tr_shut(srv);
    while (!srv->conns.empty())
        ipc_close_conn(srv->conns.begin()->second);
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
