/* Delivered dump digests (see sent_digests.h).
 *
 * In memory: a ring of the kept digests (16 bytes each, oldest at head) and
 * an open-addressing table of ring positions (linear probing, deletion by
 * backward shift), twice as large as the ring or more, so that a lookup and
 * an insert cost a few probes and the oldest is dropped without a search. */
#include "sent_digests.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include "host/obxbase.h"

namespace {

struct digest {
    uint64_t hi, lo;
};

struct sent_state {
    int open;
    char path[4096];
    uint32_t max;
    digest *ring;
    uint32_t head, count;
    uint32_t *slots; /* ring position + 1; 0 is an empty slot */
    uint32_t mask;
    int fd;          /* append descriptor, -1 until the first add opens it */
    int fd_failed;   /* the open failed once: logged, not tried again */
    uint32_t lines;  /* lines in the file */
    uint64_t skipped;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
sent_state g_sent = {0, "", 0, nullptr, 0, 0, nullptr, 0, -1, 0, 0, 0};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* 32 lowercase hex characters into d; 0, or -1 for anything else. */
int parse_digest(const char *text, size_t len, digest *d)
{
    if (len != 32)
        return -1;
    uint64_t half[2] = {0, 0};
    for (size_t i = 0; i < 32; i++) {
        int v = hex_value(text[i]);
        if (v < 0)
            return -1;
        half[i / 16] = half[i / 16] << 4 | (uint64_t)v;
    }
    d->hi = half[0];
    d->lo = half[1];
    return 0;
}

void format_digest(const digest *d, char out[34])
{
    snprintf(out, 34, "%016llx%016llx\n", (unsigned long long)d->hi, (unsigned long long)d->lo);
}

int same(const digest *a, const digest *b) { return a->hi == b->hi && a->lo == b->lo; }

/* An MD5 is uniform: its low bits are the slot. */
uint32_t home_of(const digest *d) { return (uint32_t)d->lo & g_sent.mask; }

/* The slot holding d, or the empty slot where it would go. */
uint32_t find_slot(const digest *d)
{
    uint32_t i = home_of(d);
    while (g_sent.slots[i] != 0 && !same(&g_sent.ring[g_sent.slots[i] - 1], d))
        i = (i + 1) & g_sent.mask;
    return i;
}

/* Empties slot i and moves later entries of its probe run back, so that
 * every entry stays reachable from its home slot. */
void remove_slot(uint32_t i)
{
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & g_sent.mask;
        if (g_sent.slots[j] == 0)
            break;
        uint32_t k = home_of(&g_sent.ring[g_sent.slots[j] - 1]);
        /* The entry at j may move to i unless its home lies cyclically in
         * (i, j]. */
        int stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
        if (!stays) {
            g_sent.slots[i] = g_sent.slots[j];
            i = j;
        }
    }
    g_sent.slots[i] = 0;
}

/* 1 when d was new and is now kept (the oldest dropped when full). */
int insert(const digest *d)
{
    uint32_t slot = find_slot(d);
    if (g_sent.slots[slot] != 0)
        return 0;
    uint32_t pos;
    if (g_sent.count == g_sent.max) {
        pos = g_sent.head;
        remove_slot(find_slot(&g_sent.ring[pos]));
        g_sent.head = (g_sent.head + 1) % g_sent.max;
        slot = find_slot(d); /* the shift may have moved the run */
    } else {
        pos = (g_sent.head + g_sent.count) % g_sent.max;
        g_sent.count++;
    }
    g_sent.ring[pos] = *d;
    g_sent.slots[slot] = pos + 1;
    return 1;
}

void close_fd(void)
{
    if (g_sent.fd >= 0)
        close(g_sent.fd);
    g_sent.fd = -1;
}

/* The file anew with the kept digests, oldest first, through a temporary
 * file renamed over it. 0, or -1 (logged). */
int rewrite_file(void)
{
    char tmp[sizeof g_sent.path + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", g_sent.path);
    unlink(tmp);
    int fd = openat(AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        OBX_LOG(OBX_LOG_WARN, "file_upload: cannot write %s: %s", tmp, strerror(errno));
        return -1;
    }
    char *buf = (char *)malloc((size_t)g_sent.count * 33 + 1);
    int ok = buf != nullptr;
    if (ok) {
        size_t n = 0;
        for (uint32_t i = 0; i < g_sent.count; i++) {
            char line[34];
            format_digest(&g_sent.ring[(g_sent.head + i) % g_sent.max], line);
            memcpy(buf + n, line, 33);
            n += 33;
        }
        ok = write(fd, buf, n) == (ssize_t)n && fdatasync(fd) == 0;
        free(buf);
    }
    close(fd);
    /* The append descriptor names the old file: closed first (Windows does
     * not move a file over one that is open), opened again on next use. */
    close_fd();
    if (!ok || rename(tmp, g_sent.path) != 0) {
        OBX_LOG(OBX_LOG_WARN, "file_upload: cannot replace %s: %s", g_sent.path,
                strerror(errno));
        unlink(tmp);
        return -1;
    }
    g_sent.lines = g_sent.count;
    return 0;
}

/* The append descriptor on a regular file of that path; opened on first use
 * (the directory is the spool's, made when the sender starts). */
int ensure_fd(void)
{
    if (g_sent.fd >= 0)
        return 0;
    if (g_sent.fd_failed)
        return -1;
    int fd = openat(AT_FDCWD, g_sent.path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        OBX_LOG(OBX_LOG_WARN, "file_upload: cannot keep the sent digests in %s: %s; they last "
                              "until the agent stops",
                g_sent.path, fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        g_sent.fd_failed = 1;
        return -1;
    }
    g_sent.fd = fd;
    return 0;
}

/* Reads the file into the memory: 1 when it must be rewritten (lines left
 * out, more than are kept, a file that is not ours put aside). */
int load_file(void)
{
    size_t len = 0;
    struct stat st;
    int fail = 0;
    /* A file holds twice the kept lines at most (then it is compacted),
     * and a torn line; the plugin's own bound sets the limit also when a
     * smaller one is asked for, whose memory keeps the newest of them. */
    uint32_t most = g_sent.max > FU_SENT_MAX ? g_sent.max : FU_SENT_MAX;
    size_t limit = ((size_t)most * 2 + 2) * 33;
    char *text = obx_read_regular(g_sent.path, OBX_READ_NOFOLLOW, limit, &len, &st, &fail);
    if (text == nullptr) {
        if (fail == OBX_READ_OPEN && errno == ENOENT)
            return 0;
        /* A link, a FIFO, a directory or an oversized file in its place is
         * neither read nor written through: it goes, and a file of ours
         * takes the name. */
        OBX_LOG(OBX_LOG_WARN, "file_upload: %s not read (%s); the sent digests start empty",
                g_sent.path,
                fail == OBX_READ_NOT_REGULAR ? obx_file_kind(st.st_mode) : strerror(errno));
        if (unlink(g_sent.path) != 0 && errno != ENOENT)
            g_sent.fd_failed = 1;
        return 0;
    }
    uint32_t lines = 0, bad = 0;
    for (size_t at = 0; at < len;) {
        const char *nl = (const char *)memchr(text + at, '\n', len - at);
        size_t end = nl != nullptr ? (size_t)(nl - text) : len;
        digest d;
        if (nl != nullptr && parse_digest(text + at, end - at, &d) == 0)
            insert(&d);
        else
            bad++;
        lines++;
        at = end + 1;
    }
    free(text);
    g_sent.lines = lines;
    return bad > 0 || lines > g_sent.count;
}

} // namespace

int32_t fu_sent_open(const char *path, uint32_t max)
{
    fu_sent_close();
    if (path == nullptr || max == 0 || strlen(path) >= sizeof g_sent.path)
        return -1;
    uint32_t size = 2;
    while (size < max * 2u && size < (1u << 31))
        size <<= 1;
    digest *ring = (digest *)calloc(max, sizeof *ring);
    uint32_t *slots = (uint32_t *)calloc(size, sizeof *slots);
    if (ring == nullptr || slots == nullptr) {
        free(ring);
        free(slots);
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    snprintf(g_sent.path, sizeof g_sent.path, "%s", path);
    g_sent.max = max;
    g_sent.ring = ring;
    g_sent.slots = slots;
    g_sent.mask = size - 1;
    g_sent.head = g_sent.count = 0;
    g_sent.fd = -1;
    g_sent.fd_failed = 0;
    g_sent.lines = 0;
    g_sent.skipped = 0;
    g_sent.open = 1;
    int32_t rc = 0;
    if (load_file() && rewrite_file() != 0)
        rc = -1;
    OBX_LOG(OBX_LOG_INFO, "file_upload: %u sent digest(s) known from %s", g_sent.count, path);
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void fu_sent_close(void)
{
    pthread_mutex_lock(&g_lock);
    close_fd();
    free(g_sent.ring);
    free(g_sent.slots);
    g_sent.ring = nullptr;
    g_sent.slots = nullptr;
    g_sent.count = g_sent.head = 0;
    g_sent.open = 0;
    pthread_mutex_unlock(&g_lock);
}

int fu_sent_has(const char *md5)
{
    digest d;
    if (md5 == nullptr || parse_digest(md5, strlen(md5), &d) != 0)
        return 0;
    pthread_mutex_lock(&g_lock);
    int known = g_sent.open && g_sent.slots[find_slot(&d)] != 0;
    pthread_mutex_unlock(&g_lock);
    return known;
}

void fu_sent_add(const char *md5)
{
    digest d;
    if (md5 == nullptr || parse_digest(md5, strlen(md5), &d) != 0)
        return;
    pthread_mutex_lock(&g_lock);
    if (g_sent.open && insert(&d) && ensure_fd() == 0) {
        char line[34];
        format_digest(&d, line);
        /* One write of a whole line in append mode; a crash tears at most
         * this line, which the next open leaves out. */
        if (write(g_sent.fd, line, 33) == 33) {
            g_sent.lines++;
            if (g_sent.lines >= g_sent.max * 2u)
                rewrite_file();
        } else {
            OBX_LOG(OBX_LOG_WARN, "file_upload: cannot append to %s: %s", g_sent.path,
                    strerror(errno));
        }
    }
    pthread_mutex_unlock(&g_lock);
}

void fu_sent_count_skip(void)
{
    pthread_mutex_lock(&g_lock);
    g_sent.skipped++;
    pthread_mutex_unlock(&g_lock);
}

void fu_sent_get_stats(fu_sent_stats *st)
{
    pthread_mutex_lock(&g_lock);
    st->kept = g_sent.count;
    st->skipped = g_sent.skipped;
    st->lines = g_sent.lines;
    pthread_mutex_unlock(&g_lock);
}
