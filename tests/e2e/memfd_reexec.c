/* memfd_reexec MODE NAME ARGV0 IMAGE: runs IMAGE from a sealed memfd, as
 * container runtimes run a copy of their own executable.
 *
 *   MODE   exec: this process executes the memfd (same pid);
 *          fork: a child executes it, this process waits for the child.
 *   NAME   the memfd's name (memfd_create), e.g. "tool_cloned:/proc/self/exe"
 *   ARGV0  argv[0] of the executed image
 *   IMAGE  the file copied into the memfd ("self": /proc/self/exe)
 *
 * The image gets the arguments ARGV0 600. Run as "memfd_reexec SECONDS"
 * (which it is, when IMAGE is self) it prints "ready" and sleeps. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int sleep_seconds(long seconds)
{
    printf("ready\n");
    fflush(stdout);
    struct timespec left = {seconds > 0 ? seconds : 0, 0};
    while (nanosleep(&left, &left) != 0) {
    }
    return 0;
}

static int sealed_copy(const char *name, const char *image)
{
    int in = open(strcmp(image, "self") == 0 ? "/proc/self/exe" : image, O_RDONLY | O_CLOEXEC);
    int fd = memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (in < 0 || fd < 0)
        return -1;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(fd, buf, (size_t)n) != n)
            return -1;
    }
    close(in);
    if (n < 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        return -1;
    return fd;
}

int main(int argc, char **argv)
{
    if (argc == 2)
        return sleep_seconds(strtol(argv[1], NULL, 10));
    if (argc != 5 || (strcmp(argv[1], "exec") != 0 && strcmp(argv[1], "fork") != 0)) {
        fprintf(stderr, "usage: memfd_reexec exec|fork NAME ARGV0 IMAGE\n");
        return 2;
    }
    int fd = sealed_copy(argv[2], argv[4]);
    if (fd < 0) {
        perror("memfd_reexec: sealed copy");
        return 1;
    }
    char *args[] = {argv[3], (char *)"600", NULL};
    if (strcmp(argv[1], "fork") == 0) {
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            int status;
            waitpid(child, &status, 0);
            return 0;
        }
    }
    extern char **environ;
    fexecve(fd, args, environ);
    perror("memfd_reexec: fexecve");
    return 1;
}
