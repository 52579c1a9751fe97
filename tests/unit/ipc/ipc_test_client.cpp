#include "ipc_test_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "host/cl_ev.h"

int64_t test_real_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool test_waiting(int64_t start)
{
    return test_real_ms() - start < TEST_WAIT_MS;
}

void test_pump(void)
{
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
}

int test_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

kvo_ipc_req_hdr test_header(int type, uint32_t cmd, const char *msg)
{
    kvo_ipc_req_hdr h;
    h.magic = KVO_IPC_MAGIC;
    h.version = KVO_IPC_VERSION;
    h.type = (uint16_t)type;
    h.cmd = cmd;
    h.has_msg = msg ? 1 : 0;
    h.msg_len = msg ? (uint32_t)strlen(msg) : 0;
    return h;
}

int test_send_raw(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
        if (w <= 0)
            return -1;
        p += w;
        len -= (size_t)w;
    }
    return 0;
}

int test_send_request(int fd, int type, uint32_t cmd, const char *msg)
{
    kvo_ipc_req_hdr h = test_header(type, cmd, msg);
    if (test_send_raw(fd, &h, sizeof h) != 0)
        return -1;
    return msg ? test_send_raw(fd, msg, strlen(msg)) : 0;
}

test_response test_wait_response(int fd)
{
    test_response r;
    std::string buf;
    for (int64_t start = test_real_ms(); test_waiting(start);) {
        test_pump();
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 1) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            r.eof = 1;
            return r;
        }
        buf.append(chunk, (size_t)n);
        if (buf.size() < sizeof(kvo_ipc_resp_hdr))
            continue;
        kvo_ipc_resp_hdr h;
        memcpy(&h, buf.data(), sizeof h);
        size_t total = sizeof h + h.text_len + h.status_len;
        if (buf.size() < total)
            continue;
        r.got = h.magic == KVO_IPC_MAGIC;
        r.status = h.status;
        r.text = buf.substr(sizeof h, h.text_len);
        r.status_text = buf.substr(sizeof h + h.text_len, h.status_len);
        return r;
    }
    return r;
}

int test_wait_eof(int fd)
{
    for (int64_t start = test_real_ms(); test_waiting(start);) {
        test_pump();
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 1) <= 0)
            continue;
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return 1;
        if (n > 0)
            return 0; /* more data than expected */
    }
    return 0;
}
