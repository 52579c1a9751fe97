#include "ipc_test_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/cl_ev.h"

// Needs no pump: the kernel completes the connection as soon as the path is listening and has room
// in its backlog, before the server accepts it.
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

int test_send_raw(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test.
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
        if (test_parse_response(buf, &r))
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
