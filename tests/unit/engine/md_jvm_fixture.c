/* The hostile processes of the inventory's tests. Each prints "ready" once
 * set up and stays until its stdin closes.
 *   md_jvm_fixture garbage DIR        maps DIR/libjvm.so, written with random bytes (fixed seed)
 *   md_jvm_fixture fake LIB MODE      dlopens the stand-in libjvm.so LIB, set up as MODE
 *   md_jvm_fixture plain              maps no libjvm.so */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int garbage(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/libjvm.so", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 1;
    uint64_t buf[8192], x = 0x2545f4914f6cdd1dull;
    for (size_t i = 0; i < sizeof buf / 8; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        buf[i] = x;
    }
    if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
        return 1;
    /* Mapped twice, as a loader would: the head, and a part further on. */
    if (mmap(NULL, sizeof buf, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED ||
        mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 4096) == MAP_FAILED)
        return 1;
    close(fd);
    return 0;
}

static int fake(const char *lib, const char *mode)
{
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    int (*setup)(const char *) = (int (*)(const char *))dlsym(h, "fake_jvm_setup");
    return setup != NULL && setup(mode) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    int rc = 1;
    if (argc == 3 && strcmp(argv[1], "garbage") == 0)
        rc = garbage(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "fake") == 0)
        rc = fake(argv[2], argv[3]);
    else if (argc == 2 && strcmp(argv[1], "plain") == 0)
        rc = 0;
    if (rc != 0)
        return rc;
    printf("ready\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
        ;
    return 0;
}
