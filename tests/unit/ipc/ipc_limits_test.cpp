/* The server's limits over real sockets: clients that never read, idle or
 * half-sent connections, a burst of clients, answers larger than the
 * socket takes at once. Deadlines run on the virtual clock. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "host/cl_ev.h"
#include "host/ipc_handler.h"
#include "host/obxbase.h"
#include "host/obxipc.h"
#include "ipc_internal.h"
#include "ipc_test_client.h"
#include "platform/win32.h"

namespace {

// These tests play the clients of a server living in the same process, which moves on when a test
// pumps it. The fixture registers the two handlers below on a socket under a temporary root, with
// a virtual clock and a captured log. g_l carries a test's wishes to the handlers and their
// observations back, and is reset for each test. Because the client side must not block while the
// server waits for its turn, the load tests use non-blocking sockets and alternate small steps of
// sending or reading with pumping.
struct limits_script {
    std::map<void *, int> calls_by_conn; /* handler calls per connection */
    size_t status_bytes = 64;            /* status output per query */
    int watch_fd = -1;                   /* client socket looked at inside the handler */
    // Stays -1 until cmd_handler has looked, then 1 if the answer was readable and 0 if not.
    int answer_seen_inside = -1;
};
limits_script g_l;

int query_handler(void *a, void *b, uint32_t c)
{
    // The first argument identifies the connection; one test also passes it to kvo_ipc_conn_flush.
    g_l.calls_by_conn[a]++;
    std::string filler(g_l.status_bytes, 'x');
    // The status text has to be put out before the response, which carries it to the client as the
    // status part of the frame.
    status_output("mem_scan", "%s", "%s\n", "mem_scan:", filler.c_str());
    return obx_ipc_response(a, b, c, 0, "recv_succ", 9);
}

/* Answers, then looks at the client's socket before returning, as the
 * rescan handler's long walk would come after its answer. */
int cmd_handler(void *a, void *b, uint32_t c, uint32_t, const char *)
{
    int rc = obx_ipc_response(a, b, c, 0, "recv_succ", 9);
    if (g_l.watch_fd >= 0) {
        struct pollfd p = {g_l.watch_fd, POLLIN, 0};
        g_l.answer_seen_inside = poll(&p, 1, (int)TEST_WAIT_MS) == 1;
    }
    return rc;
}

int set_nonblock(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string status_request(void)
{
    // A status query has no message, so the bare header is the complete request and copies can be
    // strung together in one send.
    kvo_ipc_req_hdr h = test_header(KVO_IPC_STATUS_QUERY, 0, nullptr);
    return std::string((const char *)&h, sizeof h);
}

/* Reads what is there without waiting; 1 once the peer has closed. */
int read_available(int fd, std::string &into)
{
    for (;;) {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buf, (size_t)n);
            continue;
        }
        // An interrupted call counts as nothing to read for now; callers come back on a later
        // pass.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // Both the end of the stream and any other error count as closed.
        return 1;
    }
}

/* Whole response frames at the front of buf, taken off it. */
std::vector<kvo_ipc_resp_hdr> take_frames(std::string &buf)
{
    std::vector<kvo_ipc_resp_hdr> out;
    for (;;) {
        if (buf.size() < sizeof(kvo_ipc_resp_hdr))
            return out;
        kvo_ipc_resp_hdr h;
        memcpy(&h, buf.data(), sizeof h);
        // The header gives the length of the two parts after it. An incomplete frame stays in buf,
        // so a caller can wait for the rest or, after the end of the stream, treat leftovers as a
        // cut frame.
        size_t total = sizeof h + h.text_len + h.status_len;
        if (buf.size() < total)
            return out;
        out.push_back(h);
        buf.erase(0, total);
    }
}

class IpcLimitsTest : public ::testing::Test {
protected:
    std::string root, sock;
    test_log log;

    void SetUp() override
    {
        // The clock is set before the server is registered, so every deadline is measured on it
        // from the start.
        kvo_clock_use_virtual(5000000, 1700000000, 0);
        char tmpl[] = "/tmp/kvo-ipcl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        sock = root + "/var/run/sc_hdl.sock";
        // The socket is created below the root, so the root must be set before reg().
        obx_set_root(root.c_str());
        log.install();
        g_l = limits_script();
        ASSERT_EQ(reg(), 0);
    }
    void TearDown() override
    {
        unreg_ipc_handler();
        // One more turn of the loop follows the unregistering, while the log capture and the
        // directory are still there.
        cl_event_loop();
        log.remove();
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        kvo_clock_set(nullptr);
    }
    int reg()
    {
        // The slot decides which requests a handler gets: status queries go to the second,
        // commands to the third.
        ipc_handler_table t = {{(void *)handle_obx_status_change_default, (void *)query_handler,
                                (void *)cmd_handler, nullptr}};
        return reg_ipc_handler("sc_hdl", &t);
    }
    bool logged(int level, const char *part) const { return log.contains(part, level); }
    /* A status query on a new connection: the status of its answer, or
     * 99 when none came. */
    int32_t ask_status(void)
    {
        // Each call takes a new connection and gives it up again, so the result also tells whether
        // the server has a place free.
        int fd = test_connect(sock);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(test_send_request(fd, KVO_IPC_STATUS_QUERY, 0, nullptr), 0);
        test_response r = test_wait_response(fd);
        close(fd);
        return r.got ? r.status : 99;
    }
};

TEST_F(IpcLimitsTest, ClientThatNeverReadsIsClosedWhenFullAndOthersAreServedMeanwhile)
{
    g_l.status_bytes = 2000;
    int stuck = test_connect(sock);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(set_nonblock(stuck), 0);
    std::string one = status_request(), reqs;
    for (int i = 0; i < 20000; i++)
        reqs += one;
    size_t sent = 0;
    int closed = 0, probes = 0;
    int64_t start = test_real_ms();
    for (int pass = 0; !closed && test_waiting(start); pass++) {
        while (sent < reqs.size()) {
            ssize_t w = send(stuck, reqs.data() + sent, reqs.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += (size_t)w;
        }
        g_l.calls_by_conn.clear();
        test_pump();
        for (auto &kv : g_l.calls_by_conn)
            ASSERT_LE(kv.second, KVO_IPC_REQUESTS_PER_TURN) << "one client served past its turn";
        if (pass % 10 == 5) {
            /* Another client is answered in the very pass it asks. */
            int fd = test_connect(sock);
            ASSERT_EQ(test_send_request(fd, KVO_IPC_STATUS_QUERY, 0, nullptr), 0);
            test_pump();
            std::string got;
            read_available(fd, got);
            ASSERT_EQ(take_frames(got).size(), 1u) << "pass " << pass;
            close(fd);
            probes++;
        }
        struct pollfd p = {stuck, POLLRDHUP, 0};
        closed = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
    }
    ASSERT_TRUE(closed) << "a client that never reads was never closed";
    EXPECT_GT(probes, 0);
    EXPECT_TRUE(logged(OBX_LOG_WARN, "does not read its answers"));
    /* What did go out is whole frames, then the end of the stream. */
    std::string got;
    int eof = 0;
    for (start = test_real_ms(); !eof && test_waiting(start);)
        eof = read_available(stuck, got);
    close(stuck);
    EXPECT_TRUE(eof);
    size_t frames = take_frames(got).size();
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, sent / one.size()) << "every request was answered: nothing was bounded";
    EXPECT_EQ(got.size(), 0u) << "a frame was cut";
    EXPECT_EQ(ask_status(), 0);
}

TEST_F(IpcLimitsTest, PipeliningClientThatReadsNothingIsClosedAfterTheIdleTime)
{
    /* Its requests keep it in work, so only its unread answers can end it:
     * once some wait in the server, it has the idle time to take one. */
    g_l.status_bytes = 4000;
    int stuck = test_connect(sock);
    ASSERT_EQ(set_nonblock(stuck), 0);
    std::string one = status_request(), reqs;
    for (int i = 0; i < 20000; i++)
        reqs += one;
    size_t sent = 0;
    void *conn = nullptr;
    int64_t waiting = 0;
    for (int64_t start = test_real_ms(); waiting <= 0 && test_waiting(start);) {
        ssize_t w = send(stuck, reqs.data() + sent, reqs.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0)
            sent += (size_t)w;
        test_pump();
        if (!g_l.calls_by_conn.empty())
            conn = g_l.calls_by_conn.begin()->first;
        if (conn)
            waiting = kvo_ipc_conn_flush((uint64_t)(uintptr_t)conn);
    }
    ASSERT_GT(waiting, 0) << "no answer ever waited in the server";
    auto closed = [&] {
        struct pollfd p = {stuck, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    };
    kvo_clock_advance(KVO_IPC_IDLE_DEADLINE_MS - 1);
    test_pump();
    EXPECT_FALSE(closed()) << "closed before the idle time";
    kvo_clock_advance(1);
    test_pump();
    EXPECT_TRUE(closed());
    EXPECT_FALSE(logged(OBX_LOG_WARN, "does not read its answers")) << "closed as full instead";
    EXPECT_TRUE(logged(OBX_LOG_WARN, "has read none of its answers"));
    close(stuck);
}

TEST_F(IpcLimitsTest, HeldConnectionsGetNewcomersABusyAnswerUntilTheirDeadline)
{
    // The header announces the full 16-byte message. The third case sends only 4 bytes of it, so
    // the server keeps waiting for the rest.
    kvo_ipc_req_hdr h = test_header(KVO_IPC_COMMAND, 5, "{\"pCommand\":\"x\"}");
    std::string header((const char *)&h, sizeof h);
    struct {
        const char *what;
        std::string sends;
        uint64_t deadline_ms;
        int32_t last_word; /* what the held client reads before the end, 0: nothing */
    } cases[] = {
        {"idle", "", KVO_IPC_IDLE_DEADLINE_MS, 0},
        {"7 header bytes", header.substr(0, 7), KVO_IPC_FRAME_DEADLINE_MS, KVO_IPC_BAD_FRAME},
        {"header and part of the message", header + "{\"pC", KVO_IPC_FRAME_DEADLINE_MS,
         KVO_IPC_BAD_FRAME},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < 5; i++)
            test_pump(); /* the server sees the last case's clients go */
        std::vector<int> held;
        // Exactly as many clients as the server holds, so that the next one must be turned away.
        for (int i = 0; i < KVO_IPC_MAX_CONNS; i++) {
            int fd = test_connect(sock);
            ASSERT_GE(fd, 0);
            if (!k.sends.empty()) {
                ASSERT_EQ(test_send_raw(fd, k.sends.data(), k.sends.size()), 0);
            }
            held.push_back(fd);
        }
        // All of them must be accepted and their bytes read before the clock moves, so that their
        // deadlines start at the same virtual time.
        for (int i = 0; i < 5; i++)
            test_pump();
        EXPECT_EQ(ask_status(), KVO_IPC_BUSY);
        // One millisecond early the places must still be taken; the single millisecond added below
        // frees them.
        kvo_clock_advance(k.deadline_ms - 1);
        test_pump();
        EXPECT_EQ(ask_status(), KVO_IPC_BUSY) << "closed before the deadline";
        kvo_clock_advance(1);
        test_pump();
        for (int fd : held) {
            test_response r = test_wait_response(fd);
            // A client that began a request is told why before the close, while an idle one sees
            // only the end of the stream.
            if (k.last_word) {
                EXPECT_TRUE(r.got);
                EXPECT_EQ(r.status, k.last_word);
                EXPECT_TRUE(test_wait_eof(fd));
            } else {
                EXPECT_TRUE(r.eof);
            }
            close(fd);
        }
        EXPECT_EQ(ask_status(), 0) << "a newcomer after the deadline";
    }
    EXPECT_TRUE(logged(OBX_LOG_WARN, "answered busy"));
    EXPECT_TRUE(logged(OBX_LOG_WARN, "request incomplete"));
    EXPECT_TRUE(logged(OBX_LOG_DEBUG, "idle"));
}

TEST_F(IpcLimitsTest, AConnectionThatWorksIsNotTimedOut)
{
    /* Requests now and then, each within the idle time: never closed. */
    int fd = test_connect(sock);
    for (int i = 0; i < 5; i++) {
        // Two rounds already add up to nearly twice the idle time, so a deadline counted from the
        // connect, and not renewed by work, would close the connection here.
        kvo_clock_advance(KVO_IPC_IDLE_DEADLINE_MS - 10);
        ASSERT_EQ(test_send_request(fd, KVO_IPC_STATUS_QUERY, 0, nullptr), 0);
        test_response r = test_wait_response(fd);
        ASSERT_TRUE(r.got) << i;
        EXPECT_EQ(r.status, 0);
    }
    close(fd);
}

TEST_F(IpcLimitsTest, BurstOfTwoHundredClientsIsAcceptedAtOnceAndAllAreAnswered)
{
    const int n = 200;
    struct client {
        int fd;
        std::string got;
        int answered;
    };
    std::vector<client> cl(n);
    std::string q = status_request();
    auto open_one = [&](client &c) {
        c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
        /* Non-blocking: a full backlog says EAGAIN instead of waiting. */
        int rc = connect(c.fd, (struct sockaddr *)&sa, sizeof sa);
        c.got.clear();
        return rc == 0 && send(c.fd, q.data(), q.size(), MSG_NOSIGNAL) == (ssize_t)q.size();
    };
    for (client &c : cl) {
        c.answered = 0;
        ASSERT_TRUE(open_one(c)) << "connect refused: " << strerror(errno);
    }
    test_pump();
    /* One pass accepted the whole burst: each client has its answer or a
     * busy answer already. */
    int busy = 0;
    for (client &c : cl) {
        read_available(c.fd, c.got);
        std::string copy = c.got;
        std::vector<kvo_ipc_resp_hdr> f = take_frames(copy);
        ASSERT_EQ(f.size(), 1u);
        busy += f[0].status == KVO_IPC_BUSY;
    }
    EXPECT_EQ(busy, n - KVO_IPC_MAX_CONNS);
    /* Those told busy ask again, as kvo-ctl does. */
    int left = n;
    for (int64_t start = test_real_ms(); left > 0 && test_waiting(start);) {
        for (client &c : cl) {
            if (c.answered)
                continue;
            int eof = read_available(c.fd, c.got);
            std::vector<kvo_ipc_resp_hdr> f = take_frames(c.got);
            if (!f.empty() && f[0].status == 0) {
                c.answered = 1;
                left--;
                close(c.fd);
            } else if (!f.empty() && f[0].status == KVO_IPC_BUSY) {
                ASSERT_TRUE(eof || test_wait_eof(c.fd));
                close(c.fd);
                ASSERT_TRUE(open_one(c));
            } else {
                ASSERT_TRUE(f.empty()) << "unexpected status " << f[0].status;
                ASSERT_FALSE(eof) << "closed without an answer";
            }
        }
        test_pump();
    }
    EXPECT_EQ(left, 0);
}

TEST_F(IpcLimitsTest, AnswerLargerThanTheSocketTakesArrivesWhole)
{
    g_l.status_bytes = KVO_IPC_MAX_STATUS - 4096;
    for (int shut_write : {0, 1}) {
        SCOPED_TRACE(shut_write ? "client shut its writing side" : "plain");
        int fd = test_connect(sock);
        ASSERT_EQ(test_send_request(fd, KVO_IPC_STATUS_QUERY, 0, nullptr), 0);
        if (shut_write)
            shutdown(fd, SHUT_WR);
        /* Read slowly, a little per pass, so most of it must wait in the
         * server's buffer and go out from the loop. */
        std::string got;
        size_t want = 0;
        for (int64_t start = test_real_ms(); (want == 0 || got.size() < want) && test_waiting(start);) {
            test_pump();
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, (size_t)n);
            if (want == 0 && got.size() >= sizeof(kvo_ipc_resp_hdr)) {
                kvo_ipc_resp_hdr h;
                memcpy(&h, got.data(), sizeof h);
                want = sizeof h + h.text_len + h.status_len;
            }
        }
        ASSERT_GT(want, (size_t)KVO_IPC_MAX_STATUS - 4096);
        ASSERT_EQ(got.size(), want);
        EXPECT_NE(got.find(std::string(1000, 'x') + "\nkeep-alive:"), std::string::npos);
        if (shut_write) {
            EXPECT_TRUE(test_wait_eof(fd)) << "the connection is closed once its answer is out";
        }
        close(fd);
    }
}

TEST_F(IpcLimitsTest, AnswerReachesTheClientWhileTheHandlerStillWorks)
{
    int fd = test_connect(sock);
    // The handler runs in this process, so it can poll the client's own end of the connection.
    // This must be set before the command is sent.
    g_l.watch_fd = fd;
    ASSERT_EQ(test_send_request(fd, KVO_IPC_COMMAND, 5, "{}"), 0);
    test_response r = test_wait_response(fd);
    close(fd);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(g_l.answer_seen_inside, 1) << "the answer waited for the handler to return";
}

} // namespace
