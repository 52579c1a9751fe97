/* kvo_e2e_many_maps COUNT PIECE1 PIECE2: maps COUNT separate one-page
 * regions, alternately readable-writable (touched, so resident) and
 * read-only, so that no two neighbours merge into one mapping; writes
 * PIECE1 PIECE2 joined into the last writable region, prints "ready" and
 * sleeps. A process with as many mappings as the tests want to scan. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: kvo_e2e_many_maps COUNT PIECE1 PIECE2\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    long page = sysconf(_SC_PAGESIZE);
    /* One reservation, then a protection per page: the kernel splits it into
     * COUNT mappings at fixed, adjacent addresses. */
    char *base = mmap(NULL, (size_t)(count * page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    char *last = NULL;
    for (long i = 0; i < count; i++) {
        char *p = base + i * page;
        if (i % 2 == 0) {
            memset(p, (int)(i & 0x7f) | 1, (size_t)page);
            last = p;
        } else if (mprotect(p, (size_t)page, PROT_READ) != 0) {
            perror("mprotect");
            return 1;
        }
    }
    size_t a = strlen(argv[2]), b = strlen(argv[3]);
    if (last != NULL && a + b < (size_t)page) {
        memcpy(last, argv[2], a);
        memcpy(last + a, argv[3], b);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
