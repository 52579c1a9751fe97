/* kvo_bench_ipc: one thread serves the control socket the way the memory
 * scanner does (status queries answered with three scan-API sections; the
 * thread pumps its loop over and over). The main thread opens the hostile
 * clients, then probes with one status query at a time, the way kvo-ctl asks
 * (a "busy" answer is retried after 100 ms), and prints how long each probe
 * waited and the longest pump pass of the serving thread.
 *
 *   kvo_bench_ipc [--stuck N] [--queries Q] [--idle N] [--probes P] [--limit S]
 *
 * --stuck N    clients that pipeline Q status queries each and never read
 * --idle N     clients that connect and send nothing
 * --limit S    a probe that waits longer than S seconds is given up (default 900)
 *
 * Uses only the registration, answer and pump calls, so the same source
 * measures any version of the libraries. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "host/obxipc.h"

namespace {

std::atomic<int> s_stop{0};
std::atomic<int> s_ready{0};
std::atomic<uint64_t> s_longest_pass_us{0};
std::atomic<uint64_t> s_answers{0};
std::string s_sock;
std::string s_root;

uint64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int query_handler(void *a, void *b, uint32_t c)
{
    for (const char *name : {"MEMTROJANS", "MEMWEBSHELL", "MEMMINER"})
        status_output("mem_scan", "mem_scan:%s\n",
                      "scan_sum: [%I64u]\nscan_threat_num: [%I64u]\nscan_fail_num: [%I64u]\n",
                      name, (uint64_t)1234, (uint64_t)0, (uint64_t)5);
    s_answers++;
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

int cmd_handler(void *a, void *b, uint32_t c, uint32_t, const char *)
{
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

void serve(void)
{
    /* The serving thread's lines go to a log in the bench's root, not to
     * the terminal. */
    autolog_init((s_root + "/var/log/bench").c_str(), 1);
    ipc_handler_table t = {{(void *)handle_obx_status_change_default, (void *)query_handler,
                            (void *)cmd_handler, nullptr}};
    if (reg_ipc_handler("sc_hdl", &t) != 0) {
        fprintf(stderr, "cannot register\n");
        exit(1);
    }
    s_ready = 1;
    while (!s_stop) {
        uint64_t t0 = now_us();
        cl_ev_loop_nowait(1);
        cl_event_loop_once();
        uint64_t d = now_us() - t0;
        if (d > s_longest_pass_us)
            s_longest_pass_us = d;
        usleep(1000);
    }
    unreg_ipc_handler();
    cl_event_loop();
    autolog_deinit();
}

int connect_to(int nonblock)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", s_sock.c_str());
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string status_query(void)
{
    kvo_ipc_req_hdr h;
    memset(&h, 0, sizeof h);
    h.magic = KVO_IPC_MAGIC;
    h.version = KVO_IPC_VERSION;
    h.type = KVO_IPC_STATUS_QUERY;
    return std::string((const char *)&h, sizeof h);
}

struct stuck_client {
    int fd;
    std::string out; /* queries not yet taken by the socket */
    size_t off;
    int closed;
};

/* Sends what the sockets take; notes clients the agent has closed. */
void feed_stuck(std::vector<stuck_client> &v)
{
    for (stuck_client &s : v) {
        if (s.closed)
            continue;
        struct pollfd p = {s.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            s.closed = 1;
            continue;
        }
        while (s.off < s.out.size()) {
            ssize_t w = send(s.fd, s.out.data() + s.off, s.out.size() - s.off,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                s.off += (size_t)w;
                continue;
            }
            if (w < 0 && errno == EPIPE)
                s.closed = 1;
            break;
        }
    }
}

/* One status query as kvo-ctl makes it; -1 when it was not answered within
 * limit_s, else the microseconds it took. *busy_tries counts busy answers. */
int64_t probe(std::vector<stuck_client> &stuck, int limit_s, int *busy_tries)
{
    uint64_t t0 = now_us();
    *busy_tries = 0;
    while (now_us() - t0 < (uint64_t)limit_s * 1000000u) {
        int fd = connect_to(1);
        if (fd < 0) {
            feed_stuck(stuck);
            usleep(100000);
            continue;
        }
        std::string q = status_query();
        send(fd, q.data(), q.size(), MSG_NOSIGNAL);
        std::string got;
        int done = 0;
        while (!done && now_us() - t0 < (uint64_t)limit_s * 1000000u) {
            feed_stuck(stuck);
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0) {
                done = -1; /* closed without an answer */
                break;
            }
            got.append(buf, (size_t)n);
            if (got.size() >= sizeof(kvo_ipc_resp_hdr)) {
                kvo_ipc_resp_hdr h;
                memcpy(&h, got.data(), sizeof h);
                if (got.size() >= sizeof h + h.text_len + h.status_len)
                    done = h.status == 0 ? 1 : 2;
            }
        }
        close(fd);
        if (done == 1)
            return (int64_t)(now_us() - t0);
        if (done == -1)
            return -2; /* what kvo-ctl reports as "closed the connection" */
        if (done == 2) {
            (*busy_tries)++;
            usleep(100000);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    int stuck_n = 0, queries = 3000, idle_n = 0, probes = 5, limit_s = 900;
    for (int i = 1; i + 1 < argc; i += 2) {
        int v = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--stuck"))
            stuck_n = v;
        else if (!strcmp(argv[i], "--queries"))
            queries = v;
        else if (!strcmp(argv[i], "--idle"))
            idle_n = v;
        else if (!strcmp(argv[i], "--probes"))
            probes = v;
        else if (!strcmp(argv[i], "--limit"))
            limit_s = v;
    }
    char tmpl[] = "/tmp/kvo-ipc-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string root = tmpl;
    s_sock = root + "/var/run/sc_hdl.sock";
    s_root = root;
    obx_set_root(root.c_str());
    std::thread server(serve);
    while (!s_ready)
        usleep(1000);

    std::vector<int> idle;
    for (int i = 0; i < idle_n; i++) {
        int fd = connect_to(0);
        if (fd >= 0)
            idle.push_back(fd);
    }
    std::vector<stuck_client> stuck;
    std::string q = status_query();
    for (int i = 0; i < stuck_n; i++) {
        stuck_client s;
        s.fd = connect_to(1);
        if (s.fd < 0)
            continue;
        s.out.reserve(q.size() * (size_t)queries);
        for (int k = 0; k < queries; k++)
            s.out += q;
        s.off = 0;
        s.closed = 0;
        stuck.push_back(std::move(s));
    }
    feed_stuck(stuck);
    usleep(200000);

    printf("stuck clients %d (%d queries each), idle clients %d\n", (int)stuck.size(), queries,
           (int)idle.size());
    std::vector<double> waits;
    for (int p = 0; p < probes; p++) {
        int busy = 0;
        int64_t us = probe(stuck, limit_s, &busy);
        if (us == -2) {
            printf("probe %d: closed without an answer (kvo-ctl would exit 5)\n", p + 1);
        } else if (us < 0) {
            printf("probe %d: no answer within %d s\n", p + 1, limit_s);
        } else {
            waits.push_back((double)us / 1000.0);
            printf("probe %d: answered after %.1f ms (%d busy answers first)\n", p + 1,
                   (double)us / 1000.0, busy);
        }
        usleep(200000);
    }
    int closed = 0;
    feed_stuck(stuck);
    for (auto &s : stuck)
        closed += s.closed;
    std::sort(waits.begin(), waits.end());
    if (!waits.empty())
        printf("probe wait: median %.1f ms, max %.1f ms\n", waits[waits.size() / 2],
               waits.back());
    printf("longest pump pass of the serving thread: %.1f ms\n",
           (double)s_longest_pass_us.load() / 1000.0);
    printf("stuck clients closed by the agent: %d of %d; status answers made: %llu\n", closed,
           (int)stuck.size(), (unsigned long long)s_answers.load());
    for (auto &s : stuck)
        close(s.fd);
    for (int fd : idle)
        close(fd);
    s_stop = 1;
    server.join();
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
