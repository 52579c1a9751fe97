/* Benchmark victim: 1 GiB of dirty pseudo-random bytes with planted markers.
 *
 *   kvo_bench_victim [--window-kib N] [--overlap-kib N] [--random N] [--mib N]
 *       plants the markers, prints "pid PID markers N" and sleeps until killed.
 *   kvo_bench_victim --print-rules [same options]
 *       prints one YARA rule per marker (run it as a separate process, so the
 *       planting process never holds a marker outside its buffer).
 *
 * A marker is "KVO-BENCH-MARKER-" + 6-digit index + "-" + 8 hex digits derived
 * from the index: 32 bytes, unique, written byte by byte straight into the
 * buffer. The buffer is aligned to 4 MiB and fenced by PROT_NONE pages, so
 * it is one mapping that starts a run of its own; window edges of a scanner
 * that cuts runs into windows from their start then fall at known offsets.
 *
 * Placement, in this order (a marker that would overlap an earlier one is
 * dropped, so the printed count is the truth):
 *   1. 157 markers across 4 MiB boundaries: offset k*4MiB - 16, k = 1..157;
 *   2. one across every other window edge: j*window - 16;
 *   3. one wholly inside every window overlap: j*window + overlap/2;
 *   4. one across every overlap end: j*window + overlap - 16;
 *   5. --random N (default 200) at pseudo-random offsets. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define MARKER_LEN 32
#define MAX_MARKERS 20000
static const char MARKER_PREFIX[] = "KVO-BENCH-MARKER-";
static const uint64_t MIB = 1024 * 1024;

struct options {
    uint64_t window;
    uint64_t overlap;
    uint64_t size;
    unsigned random_count;
    int print_rules;
};

static uint64_t xorshift64(uint64_t *s)
{
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *s = x;
}

/* The marker of index i, written to dst (MARKER_LEN bytes, no NUL). */
static void write_marker(uint8_t *dst, unsigned i)
{
    static const char hex[] = "0123456789abcdef";
    size_t p = sizeof MARKER_PREFIX - 1;
    memcpy(dst, MARKER_PREFIX, p);
    unsigned v = i;
    for (int d = 5; d >= 0; d--) {
        dst[p + d] = (uint8_t)('0' + v % 10);
        v /= 10;
    }
    p += 6;
    dst[p++] = '-';
    uint64_t h = 0x9e3779b97f4a7c15ull * (i + 1);
    h ^= h >> 29;
    for (int d = 0; d < 8; d++)
        dst[p++] = (uint8_t)hex[(h >> (4 * d)) & 15];
}

static uint64_t offsets[MAX_MARKERS];
static unsigned marker_count;

static int overlaps_existing(uint64_t off)
{
    for (unsigned i = 0; i < marker_count; i++)
        if (off < offsets[i] + MARKER_LEN && offsets[i] < off + MARKER_LEN)
            return 1;
    return 0;
}

static void add_marker(const struct options *o, uint64_t off)
{
    if (marker_count >= MAX_MARKERS || off + MARKER_LEN > o->size || overlaps_existing(off))
        return;
    offsets[marker_count++] = off;
}

static void place_markers(const struct options *o)
{
    const uint64_t half = MARKER_LEN / 2;
    for (uint64_t k = 1; k <= 157 && k * 4 * MIB < o->size; k++)
        add_marker(o, k * 4 * MIB - half);
    for (uint64_t j = 1; j * o->window < o->size; j++)
        add_marker(o, j * o->window - half);
    for (uint64_t j = 1; j * o->window < o->size; j++)
        add_marker(o, j * o->window + o->overlap / 2);
    for (uint64_t j = 1; j * o->window + o->overlap < o->size; j++)
        add_marker(o, j * o->window + o->overlap - half);
    uint64_t seed = 0x5eed5eed12345678ull;
    for (unsigned n = 0; n < o->random_count; n++)
        add_marker(o, xorshift64(&seed) % (o->size - MARKER_LEN));
}

static void print_rules(void)
{
    uint8_t m[MARKER_LEN + 1];
    for (unsigned i = 0; i < marker_count; i++) {
        write_marker(m, i);
        m[MARKER_LEN] = 0;
        printf("rule bench_marker_%06u { meta: id = \"KVO-BENCH-%06u\" type = 2 score = 10 "
               "strings: $m = \"%s\" condition: $m }\n", i, i, (const char *)m);
    }
}

static int parse_options(int argc, char **argv, struct options *o)
{
    o->window = 4096 * 1024;
    o->overlap = 64 * 1024;
    o->size = 1024 * MIB;
    o->random_count = 200;
    o->print_rules = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--print-rules") == 0) {
            o->print_rules = 1;
        } else if (v && strcmp(a, "--window-kib") == 0) {
            o->window = strtoull(v, NULL, 10) * 1024;
            i++;
        } else if (v && strcmp(a, "--overlap-kib") == 0) {
            o->overlap = strtoull(v, NULL, 10) * 1024;
            i++;
        } else if (v && strcmp(a, "--random") == 0) {
            o->random_count = (unsigned)strtoul(v, NULL, 10);
            i++;
        } else if (v && strcmp(a, "--mib") == 0) {
            o->size = strtoull(v, NULL, 10) * MIB;
            i++;
        } else {
            fprintf(stderr, "usage: %s [--print-rules] [--window-kib N] [--overlap-kib N] "
                            "[--random N] [--mib N]\n", argv[0]);
            return -1;
        }
    }
    if (o->window < 4096 || o->overlap >= o->window || o->size < 8 * MIB) {
        fprintf(stderr, "window must be at least 4 KiB and larger than the overlap; size at least 8 MiB\n");
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    struct options o;
    if (parse_options(argc, argv, &o) != 0)
        return 2;
    place_markers(&o);
    if (o.print_rules) {
        print_rules();
        return 0;
    }

    /* Reserve size + 4 MiB alignment slack + two fence pages, all PROT_NONE,
     * then open the aligned middle for reading and writing. */
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t reserve = o.size + 4 * MIB + 2 * page;
    uint8_t *base = mmap(NULL, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    uintptr_t start = ((uintptr_t)base + page + 4 * MIB - 1) & ~(uintptr_t)(4 * MIB - 1);
    uint8_t *buf = (uint8_t *)start;
    if (mprotect(buf, o.size, PROT_READ | PROT_WRITE) != 0) {
        perror("mprotect");
        return 2;
    }

    /* Dirty every page with pseudo-random bytes. */
    uint64_t seed = 0x243f6a8885a308d3ull;
    uint64_t *w = (uint64_t *)buf;
    for (uint64_t i = 0; i < o.size / 8; i++)
        w[i] = xorshift64(&seed);

    for (unsigned i = 0; i < marker_count; i++)
        write_marker(buf + offsets[i], i);

    printf("pid %d markers %u buffer 0x%llx size %llu\n", (int)getpid(), marker_count,
           (unsigned long long)start, (unsigned long long)o.size);
    fflush(stdout);
    for (;;)
        pause();
    return 0;
}
