/* A process for the engine's tests to scan. It reads commands on stdin and
 * answers one line each on stdout. Markers arrive hex-encoded and XORed with
 * 0x5a and are decoded straight into their destination, so the only copy of
 * a marker in this process is the planted one.
 *
 *   region PAGES FILL    isolated read-write mapping between two PROT_NONE
 *                        guard pages; FILL is "random" (every page written),
 *                        "read" (every page read, never written: the zero
 *                        page), "hugeread" (the same in a huge-page mapping:
 *                        the huge zero page where the kernel has one) or
 *                        "none" (never touched); answers its address
 *   pair PAGES           two such mappings of PAGES each, one guard page
 *                        apart, written; answers the first one's address
 *   heap                 a heap block of 16 KiB; answers its address
 *   plant ADDR ENC       writes the decoded marker at ADDR
 *   protect ADDR PAGES   makes the pages PROT_NONE
 *   filemap PATH         maps the file private and read-write, reads every
 *                        page; answers its address
 *   anonfile PAGES PATH  PAGES of written anonymous memory and, right after
 *                        it (one run, no gap), the file mapped private and
 *                        read-write with every page read, between two
 *                        PROT_NONE guard pages; answers the anonymous
 *                        memory's address (the file's is PAGES pages on)
 *   poke ADDR            rewrites the byte at ADDR with itself (copy on write)
 *   pageout ADDR PAGES   asks the kernel to page the pages out (MADV_PAGEOUT;
 *                        swapped only where the machine has swap)
 *   exit                 ends the process
 * It says "ready" once it runs, so the test never sees it before exec. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const size_t PAGE = 4096;

static void fill_random(uint8_t *p, size_t n, uint64_t seed)
{
    uint64_t x = seed | 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(p + i, &x, 8);
    }
}

static int hexval(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[8192];
    uint64_t seed = 0x9e3779b97f4a7c15ull; /* fixed: the same bytes in every run */
    printf("ready\n");
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char cmd[32] = {0}, a[4096] = {0}, b[4096] = {0};
        int n = sscanf(line, "%31s %4095s %4095s", cmd, a, b);
        if (n < 1)
            continue;
        if (strcmp(cmd, "exit") == 0) {
            return 0;
        } else if (strcmp(cmd, "region") == 0 && n == 3) {
            size_t pages = strtoull(a, nullptr, 10);
            uint8_t *r = (uint8_t *)mmap(nullptr, (pages + 2) * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (r == MAP_FAILED || mprotect(r + PAGE, pages * PAGE, PROT_READ | PROT_WRITE) != 0) {
                printf("error\n");
                continue;
            }
            if (strcmp(b, "random") == 0)
                fill_random(r + PAGE, pages * PAGE, seed += 0x1234567);
            bool read = strcmp(b, "read") == 0 || strcmp(b, "hugeread") == 0;
            if (strcmp(b, "hugeread") == 0)
                madvise(r + PAGE, pages * PAGE, MADV_HUGEPAGE);
            volatile uint8_t sum = 0;
            for (size_t i = 0; read && i < pages; i++)
                sum = (uint8_t)(sum + r[(i + 1) * PAGE]);
            printf("%llx\n", (unsigned long long)(uintptr_t)(r + PAGE));
        } else if (strcmp(cmd, "pair") == 0 && n == 2) {
            size_t pages = strtoull(a, nullptr, 10);
            uint8_t *r = (uint8_t *)mmap(nullptr, (2 * pages + 3) * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            uint8_t *one = r + PAGE, *two = r + (pages + 2) * PAGE;
            if (r == MAP_FAILED || mprotect(one, pages * PAGE, PROT_READ | PROT_WRITE) != 0 ||
                mprotect(two, pages * PAGE, PROT_READ | PROT_WRITE) != 0) {
                printf("error\n");
                continue;
            }
            fill_random(one, pages * PAGE, seed += 99);
            fill_random(two, pages * PAGE, seed += 99);
            printf("%llx\n", (unsigned long long)(uintptr_t)one);
        } else if (strcmp(cmd, "heap") == 0) {
            uint8_t *h = (uint8_t *)malloc(16384);
            fill_random(h, 16384, seed += 77);
            printf("%llx\n", (unsigned long long)(uintptr_t)h);
        } else if (strcmp(cmd, "plant") == 0 && n == 3) {
            uint8_t *dst = (uint8_t *)(uintptr_t)strtoull(a, nullptr, 16);
            size_t len = strlen(b) / 2;
            for (size_t i = 0; i < len; i++)
                dst[i] = (uint8_t)((hexval(b[2 * i]) << 4 | hexval(b[2 * i + 1])) ^ 0x5a);
            printf("ok\n");
        } else if (strcmp(cmd, "protect") == 0 && n == 3) {
            uint8_t *p = (uint8_t *)(uintptr_t)strtoull(a, nullptr, 16);
            size_t pages = strtoull(b, nullptr, 10);
            printf(mprotect(p, pages * PAGE, PROT_NONE) == 0 ? "ok\n" : "error\n");
        } else if (strcmp(cmd, "filemap") == 0 && n == 2) {
            int fd = open(a, O_RDONLY);
            struct stat sb;
            if (fd < 0 || fstat(fd, &sb) != 0) {
                printf("error\n");
                continue;
            }
            uint8_t *m = (uint8_t *)mmap(nullptr, (size_t)sb.st_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
            close(fd);
            if (m == MAP_FAILED) {
                printf("error\n");
                continue;
            }
            volatile uint8_t sum = 0;
            for (off_t i = 0; i < sb.st_size; i += PAGE)
                sum = (uint8_t)(sum + m[i]);
            printf("%llx\n", (unsigned long long)(uintptr_t)m);
        } else if (strcmp(cmd, "anonfile") == 0 && n == 3) {
            size_t pages = strtoull(a, nullptr, 10);
            int fd = open(b, O_RDONLY);
            struct stat sb;
            if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size == 0) {
                if (fd >= 0)
                    close(fd);
                printf("error\n");
                continue;
            }
            size_t flen = ((size_t)sb.st_size + PAGE - 1) / PAGE * PAGE;
            uint8_t *r = (uint8_t *)mmap(nullptr, (pages + 2) * PAGE + flen, PROT_NONE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            uint8_t *anon = r + PAGE, *file = anon + pages * PAGE;
            if (r == MAP_FAILED || mprotect(anon, pages * PAGE, PROT_READ | PROT_WRITE) != 0 ||
                mmap(file, flen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
                close(fd);
                printf("error\n");
                continue;
            }
            close(fd);
            fill_random(anon, pages * PAGE, seed += 4242);
            volatile uint8_t sum = 0;
            for (size_t i = 0; i < flen; i += PAGE)
                sum = (uint8_t)(sum + file[i]);
            printf("%llx\n", (unsigned long long)(uintptr_t)anon);
        } else if (strcmp(cmd, "pageout") == 0 && n == 3) {
#ifdef MADV_PAGEOUT
            void *p = (void *)(uintptr_t)strtoull(a, nullptr, 16);
            printf(madvise(p, strtoull(b, nullptr, 10) * PAGE, MADV_PAGEOUT) == 0 ? "ok\n" : "error\n");
#else
            printf("error\n");
#endif
        } else if (strcmp(cmd, "poke") == 0 && n == 2) {
            volatile uint8_t *p = (uint8_t *)(uintptr_t)strtoull(a, nullptr, 16);
            *p = *p;
            printf("ok\n");
        } else {
            printf("error\n");
        }
    }
    return 0;
}
