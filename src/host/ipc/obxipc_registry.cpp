/* libobxipc: the table of live connections and requests under way, the
 * answer call and the status output of status queries.
 *
 * The tables are shared by every thread of the process (a handler may hand
 * its routing values to another thread and answer from there while it
 * waits), so one mutex guards them, also while an answer is sent: the loop
 * thread cannot close a descriptor that is being written to.
 *
 * Answers never wait for the client. What the socket takes at once is sent
 * at once, so a handler that answers and then works long (the rescan
 * request) has its answer with the client during that work; the rest waits
 * in the connection's output buffer, which the loop thread flushes when the
 * socket has room. A client that lets more than KVO_IPC_MAX_OUTPUT bytes
 * pile up is marked for closing. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#endif

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/obxbase.h"
#include "ipc_internal.h"

namespace {

struct conn_entry {
    intptr_t fd;
    int broken;      /* a kvo_ipc_broken reason, 0 while usable */
    std::string out; /* answer bytes the socket has not taken, from out_at */
    size_t out_at;
};

struct req_entry {
    uint64_t conn;
    uint32_t seq;
    int type;
    int answered;
    int status_full;
    std::string status; /* status output of a status query */
};

std::mutex s_mu;
std::unordered_map<uint64_t, conn_entry> s_conns;
std::unordered_map<uint64_t, req_entry> s_reqs;
uint64_t s_next_conn = 1;
uint64_t s_next_req = 1;
uint32_t s_next_seq = 0x5a17u;

/* Status queries being handled on this thread, innermost last (a handler
 * that pumps may run another query nested in its own). */
thread_local std::vector<uint64_t> t_status_stack;

/* Sends what the socket takes without waiting: the number of bytes sent, or
 * -1 when the connection is gone. */
#ifdef _WIN32
/* The pipe is in non-blocking mode. Wine writes a piece only when all of it
 * fits (Windows writes what fits), so pieces of one read's size make
 * progress on both while the client drains. */
ssize_t send_some(intptr_t fd, const char *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        DWORD piece = (DWORD)(n - done < 4096 ? n - done : 4096), w = 0;
        if (!WriteFile((HANDLE)fd, p + done, piece, &w, nullptr))
            return -1; /* ERROR_NO_DATA: the client has closed its end */
        done += w;
        if (w < piece)
            break;
    }
    return (ssize_t)done;
}
#else
ssize_t send_some(intptr_t fd, const char *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = send((int)fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    return (ssize_t)done;
}
#endif

size_t pending(const conn_entry &e)
{
    return e.out.size() - e.out_at;
}

/* Sends from the output buffer; the buffer is compacted once most of it has
 * gone, so a long drain does not copy the rest again and again. */
void flush_entry(conn_entry &e)
{
    if (e.broken || pending(e) == 0)
        return;
    ssize_t w = send_some(e.fd, e.out.data() + e.out_at, pending(e));
    if (w < 0) {
        e.broken = KVO_IPC_BROKEN_GONE;
        e.out.clear();
        e.out_at = 0;
        return;
    }
    e.out_at += (size_t)w;
    if (e.out_at == e.out.size()) {
        e.out.clear();
        e.out_at = 0;
    } else if (e.out_at > e.out.size() / 2) {
        e.out.erase(0, e.out_at);
        e.out_at = 0;
    }
}

/* Queues one frame behind what is already waiting, sending at once what
 * fits. 0, or -1 when the connection is (now) broken. */
int queue_frame(conn_entry &e, const std::string &frame)
{
    if (e.broken)
        return -1;
    size_t from = 0;
    if (pending(e) == 0) {
        ssize_t w = send_some(e.fd, frame.data(), frame.size());
        if (w < 0) {
            e.broken = KVO_IPC_BROKEN_GONE;
            return -1;
        }
        from = (size_t)w;
    }
    if (from == frame.size())
        return 0;
    if (pending(e) + (frame.size() - from) > KVO_IPC_MAX_OUTPUT) {
        /* The client does not read its answers; holding more for it would
         * let one client grow the agent without bound. */
        e.broken = KVO_IPC_BROKEN_FULL;
        e.out.clear();
        e.out_at = 0;
        return -1;
    }
    e.out.append(frame, from, std::string::npos);
    return 0;
}

std::string make_frame(int32_t status, const char *text, uint32_t text_len,
                       const char *status_text, uint32_t status_len)
{
    if (!text)
        text_len = 0;
    if (!status_text)
        status_len = 0;
    std::string frame;
    kvo_ipc_resp_hdr h;
    h.magic = KVO_IPC_MAGIC;
    h.status = status;
    h.text_len = text_len;
    h.status_len = status_len;
    frame.reserve(sizeof h + text_len + status_len);
    frame.append((const char *)&h, sizeof h);
    frame.append(text ? text : "", text_len);
    frame.append(status_text ? status_text : "", status_len);
    return frame;
}

void append_keepalive(std::string &out)
{
    std::vector<obx_keepalive_entry> list(32);
    int n = obx_keepalive_list(list.data(), (int)list.size());
    if (n > (int)list.size()) {
        list.resize((size_t)n);
        n = obx_keepalive_list(list.data(), (int)list.size());
    }
    if (n > (int)list.size())
        n = (int)list.size();
    out += "keep-alive:\n";
    if (n <= 0) {
        out += "  no module registered\n";
        return;
    }
    uint64_t now = get_uptime_msec();
    for (int i = 0; i < n; i++) {
        const obx_keepalive_entry &e = list[(size_t)i];
        char line[192];
        unsigned long long ago = now > e.last_ms ? (now - e.last_ms) / 1000u : 0;
        snprintf(line, sizeof line, "  %.63s: last stamp %llu s ago, limit %d s, %s\n",
                 e.name, ago, (int)e.timeout_s, e.stale ? "stale" : "ok");
        out += line;
    }
}

} // namespace

extern "C" uint64_t kvo_ipc_conn_add(intptr_t fd)
{
    std::lock_guard<std::mutex> lk(s_mu);
    uint64_t id = s_next_conn++;
    s_conns[id] = conn_entry{fd, 0, std::string(), 0};
    return id;
}

extern "C" void kvo_ipc_conn_remove(uint64_t conn)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_conns.erase(conn);
}

extern "C" int kvo_ipc_conn_broken(uint64_t conn)
{
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_conns.find(conn);
    return it == s_conns.end() ? KVO_IPC_BROKEN_GONE : it->second.broken;
}

extern "C" int64_t kvo_ipc_conn_flush(uint64_t conn)
{
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_conns.find(conn);
    if (it == s_conns.end())
        return -1;
    flush_entry(it->second);
    return it->second.broken ? -1 : (int64_t)pending(it->second);
}

extern "C" int kvo_ipc_conn_answer(uint64_t conn, int32_t status, const char *text,
                                   uint32_t len)
{
    std::string frame = make_frame(status, text, len, nullptr, 0);
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_conns.find(conn);
    if (it == s_conns.end())
        return -1;
    return queue_frame(it->second, frame);
}

extern "C" int kvo_ipc_send_frame_now(intptr_t fd, int32_t status, const char *text, uint32_t len)
{
    std::string frame = make_frame(status, text, len, nullptr, 0);
    return send_some(fd, frame.data(), frame.size()) == (ssize_t)frame.size() ? 0 : -1;
}

extern "C" int kvo_ipc_request_begin(uint64_t conn, int type, void **a, void **b, uint32_t *c)
{
    std::lock_guard<std::mutex> lk(s_mu);
    uint64_t id = s_next_req++;
    req_entry r;
    r.conn = conn;
    r.seq = s_next_seq++;
    r.type = type;
    r.answered = 0;
    r.status_full = 0;
    s_reqs.emplace(id, std::move(r));
    if (type == KVO_IPC_STATUS_QUERY)
        t_status_stack.push_back(id);
    *a = (void *)(uintptr_t)conn;
    *b = (void *)(uintptr_t)id;
    *c = s_reqs[id].seq;
    return 0;
}

extern "C" void kvo_ipc_request_end(void *b)
{
    uint64_t id = (uint64_t)(uintptr_t)b;
    uint64_t conn = 0;
    uint32_t seq = 0;
    int answered = 1;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        auto it = s_reqs.find(id);
        if (it != s_reqs.end()) {
            conn = it->second.conn;
            seq = it->second.seq;
            answered = it->second.answered;
        }
    }
    if (!answered) {
        /* The handler returned without an answer; the client must not wait
         * for one that never comes. */
        static const char k_no_reply[] = "no reply";
        obx_ipc_response((void *)(uintptr_t)conn, b, seq, KVO_IPC_NO_REPLY, k_no_reply,
                         sizeof k_no_reply - 1);
    }
    std::lock_guard<std::mutex> lk(s_mu);
    s_reqs.erase(id);
    for (size_t i = t_status_stack.size(); i > 0; i--) {
        if (t_status_stack[i - 1] == id) {
            t_status_stack.erase(t_status_stack.begin() + (long)(i - 1));
            break;
        }
    }
}

extern "C" int obx_ipc_response(void *a, void *b, uint32_t c, int status, const char *text,
                                uint32_t len)
{
    uint64_t conn = (uint64_t)(uintptr_t)a;
    uint64_t id = (uint64_t)(uintptr_t)b;
    if (!text)
        len = 0;
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_reqs.find(id);
    if (it == s_reqs.end() || it->second.conn != conn || it->second.seq != c ||
        it->second.answered)
        return -1;
    req_entry &r = it->second;
    r.answered = 1;
    auto ci = s_conns.find(conn);
    if (ci == s_conns.end() || ci->second.broken)
        return -1;
    std::string status_text;
    if (r.type == KVO_IPC_STATUS_QUERY) {
        status_text.swap(r.status);
        append_keepalive(status_text);
    }
    /* A broken connection is closed by the loop thread after the handler. */
    return queue_frame(ci->second, make_frame(status, text, len, status_text.data(),
                                              (uint32_t)status_text.size()));
}

extern "C" int status_output(const char *module, const char *title_fmt, const char *body_fmt, ...)
{
    if (t_status_stack.empty())
        return -1;
    uint64_t id = t_status_stack.back();
    if (!title_fmt)
        title_fmt = "";
    if (!body_fmt)
        body_fmt = "";

    /* Title and body take their arguments from one list in turn. The
     * formatter cannot report how much it needed, so a result that fills the
     * buffer is formatted again, from a fresh copy of the list, in a larger
     * one. */
    va_list ap;
    va_start(ap, body_fmt);
    std::vector<char> title, body;
    for (size_t size = 1024;; size *= 4) {
        title.assign(size, 0);
        body.assign(size, 0);
        va_list work;
        va_copy(work, ap);
        int nt = obx_vformat(title.data(), size, title_fmt, &work);
        int nb = obx_vformat(body.data(), size, body_fmt, &work);
        va_end(work);
        if (((size_t)nt < size - 1 && (size_t)nb < size - 1) || size >= KVO_IPC_MAX_STATUS)
            break;
    }
    va_end(ap);

    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_reqs.find(id);
    if (it == s_reqs.end() || it->second.answered)
        return -1;
    req_entry &r = it->second;
    size_t add = strlen(title.data()) + strlen(body.data());
    if (r.status_full || r.status.size() + add > KVO_IPC_MAX_STATUS) {
        if (!r.status_full)
            r.status += "[status output cut]\n";
        r.status_full = 1;
        return -1;
    }
    r.status += title.data();
    r.status += body.data();
    return 0;
}
