/* kvo-ctl selftest's test process on Linux: a fork of kvo-ctl. */
#include "kvo_ctl_holder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* The child: the string in an anonymous page, "ready" on the pipe, then
 * held until kvo-ctl closes its end or dies. Never returns. */
[[noreturn]] static void hold_string(int ready_fd, int hold_fd, pid_t parent, const char *head,
                                     const char *tail)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        /* Whoever reads kvo-ctl's output waits for the end of its
         * streams, not for this child. */
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    prctl(PR_SET_NAME, "kvo-selftest");
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *p = (char *)mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    if (p == MAP_FAILED)
        _exit(3);
    memcpy(p, head, strlen(head));
    memcpy(p + strlen(head), tail, strlen(tail));
    char r = 'r';
    if (write(ready_fd, &r, 1) != 1)
        _exit(4);
    close(ready_fd);
    char c;
    while (read(hold_fd, &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

int ctl_holder_start(ctl_holder *h, const char *head, const char *tail, int wait_s, std::string *why)
{
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    if (pipe2(hold, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        *why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        hold_string(ready[1], hold[0], parent, head, tail);
    }
    close(ready[1]);
    close(hold[0]);
    if (pid < 0) {
        close(ready[0]);
        close(hold[1]);
        *why = std::string("fork: ") + strerror(errno);
        return -1;
    }
    h->pid = pid;
    h->keep = hold[1];
    struct pollfd pfd = {ready[0], POLLIN, 0};
    int n;
    do
        n = poll(&pfd, 1, wait_s * 1000);
    while (n < 0 && errno == EINTR);
    char r = 0;
    int ok = n == 1 && read(ready[0], &r, 1) == 1 && r == 'r';
    close(ready[0]);
    if (!ok) {
        ctl_holder_stop(h);
        *why = "the test process did not get ready";
        return -1;
    }
    return 0;
}

void ctl_holder_stop(ctl_holder *h)
{
    if (h->keep >= 0)
        close((int)h->keep);
    h->keep = -1;
    if (h->pid <= 0)
        return;
    kill(h->pid, SIGKILL);
    int status;
    while (waitpid(h->pid, &status, 0) < 0 && errno == EINTR) {
    }
    h->pid = 0;
}
