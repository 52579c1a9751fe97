/* libobxipc: the table of live connections and requests under way, the
 * answer call and the status output of status queries.
 *
 * The tables are shared by every thread of the process (a handler may hand
 * its routing values to another thread and answer from there), so one mutex
 * guards them, also while an answer is written: the loop thread cannot close
 * a descriptor that is being written to. */
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/obxbase.h"
#include "ipc_internal.h"

namespace {

struct conn_entry {
    int fd;
    int broken;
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

uint64_t mono_ms(void)
{
    /* Real time on purpose: this bounds a wait for a socket, which a
     * virtual clock does not move. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int write_all(int fd, const char *p, size_t n)
{
    uint64_t deadline = mono_ms() + KVO_IPC_WRITE_TIMEOUT_MS;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = mono_ms();
            if (now >= deadline)
                return -1;
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, (int)(deadline - now));
            continue;
        }
        return -1;
    }
    return 0;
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

extern "C" uint64_t kvo_ipc_conn_add(int fd)
{
    std::lock_guard<std::mutex> lk(s_mu);
    uint64_t id = s_next_conn++;
    s_conns[id] = conn_entry{fd, 0};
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
    return it == s_conns.end() || it->second.broken;
}

extern "C" int kvo_ipc_write_frame(int fd, int32_t status, const char *text, uint32_t text_len,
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
    frame.append((const char *)&h, sizeof h);
    frame.append(text ? text : "", text_len);
    frame.append(status_text ? status_text : "", status_len);
    return write_all(fd, frame.data(), frame.size());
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
    if (kvo_ipc_write_frame(ci->second.fd, status, text, len, status_text.data(),
                            (uint32_t)status_text.size()) != 0) {
        ci->second.broken = 1; /* the loop thread closes it */
        return -1;
    }
    return 0;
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
