/* The agent lock: <root>/var/run/kvo-agent.lock, held with flock for the
 * life of the process. A second agent on the same tree would bind to the
 * same socket and write into the same log and caches; it must not start.
 *
 * flock, not fcntl: an fcntl lock is dropped when the process closes any
 * descriptor of the file, which a plugin could do without knowing. The file
 * holds the holder's pid for the refusal message only; it stays after the
 * agent ends (removing it would race with the next start). */
#include "agent_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int s_lock_fd = -1;

static int make_dir(const char *path)
{
    return mkdir(path, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

static pid_t read_holder(int fd)
{
    char text[32] = {0};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = NULL;
    long pid = strtol(text, &end, 10);
    return end != text && pid > 0 ? (pid_t)pid : 0;
}

int agent_lock_take(const char *root, pid_t *holder, char *why, size_t why_size)
{
    *holder = 0;
    why[0] = '\0';
    char var[4096], run[4096];
    snprintf(var, sizeof var, "%s/var", root);
    snprintf(run, sizeof run, "%s/var/run", root);
    if (make_dir(var) != 0 || make_dir(run) != 0) {
        snprintf(why, why_size, "cannot create %s: %s", run, strerror(errno));
        return -1;
    }
    /* Neither var/run nor the lock file may be a symbolic link: the lock
     * file is truncated and written below. */
    int dfd = open(run, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        snprintf(why, why_size, "cannot open %s: %s", run,
                 errno == ELOOP || errno == ENOTDIR ? "not a directory (a symbolic link?)"
                                                    : strerror(errno));
        return -1;
    }
    int fd = openat(dfd, AGENT_LOCK_NAME,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    int err = errno;
    close(dfd);
    if (fd < 0) {
        snprintf(why, why_size, "cannot open %s/%s: %s", run, AGENT_LOCK_NAME,
                 err == ELOOP ? "a symbolic link" : strerror(err));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid()) {
        snprintf(why, why_size, "%s/%s is not a regular file of this user with one link", run,
                 AGENT_LOCK_NAME);
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        if (err == EWOULDBLOCK) {
            *holder = read_holder(fd);
            close(fd);
            return 1;
        }
        snprintf(why, why_size, "cannot lock %s/%s: %s", run, AGENT_LOCK_NAME, strerror(err));
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600)
        fchmod(fd, 0600);
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)n, 0) != n) {
        /* The lock is what counts; the pid is only for the message. */
    }
    s_lock_fd = fd;
    return 0;
}
