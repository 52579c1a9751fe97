/* Durable spool (see spool.h). One mutex guards the state; appends write
 * and sync under it, so records land in sequence order. An index of the
 * queued records' positions stays in memory (24 bytes a record), so delivery
 * and the cap never scan the files. */
#include "spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "platform/clock.h"
#include "platform/win32.h"

namespace {

struct rec_pos {
    uint32_t seg;
    uint32_t len; /* payload bytes */
    uint64_t off;
    uint64_t seq;
};

#define ACK_MAGIC 0x4b564131u /* "KVA1" */
#define ACK_SIZE 44u
/* Segment numbers are written with 8 digits in the names (list_segs reads
 * exactly 8), so they stay below this. */
#define SEG_LIMIT 100000000u
/* Drops by the cap are logged at most this often (platform uptime clock). */
#define DROP_LOG_EVERY_MS 60000u

// These copy with memcpy because fields may sit at unaligned addresses, such as the sequence
// number at h + 4 in record_crc. Values keep the host's byte order, so the files suit machines of
// the same endianness.
void put32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t get32(const unsigned char *p) { uint32_t v; memcpy(&v, p, 4); return v; }
uint64_t get64(const unsigned char *p) { uint64_t v; memcpy(&v, p, 8); return v; }

/* CRC-32 (zlib's, the same as morvel_crc32) over length, sequence number
 * and payload, chained so the payload need not be copied. */
uint32_t record_crc(uint32_t len, uint64_t seq, const void *payload)
{
    unsigned char h[12];
    put32(h, len);
    put64(h + 4, seq);
    uLong c = crc32(0L, h, sizeof h);
    // A zero length keeps the CRC of the 12 header bytes. zlib's crc32 returns its initial value
    // when given a null buffer, which would discard them.
    if (len)
        c = crc32(c, (const Bytef *)payload, len);
    return (uint32_t)c;
}

} // namespace

struct spool {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    int dirfd;
    char name[64];
    spool_limits lim;
    std::deque<rec_pos> queue;
    uint64_t queued_bytes;
    uint64_t next_seq;
    uint64_t sent;
    uint64_t dropped;
    uint64_t cut_at_open;
    uint64_t skipped_at_open;
    uint64_t skipped_records;
    uint64_t set_aside;
    /* Refused appends: counted, the last errno and time kept; the first of
     * an outage is logged, and the first append that succeeds after it. */
    uint64_t write_failures;
    int last_write_errno;
    int64_t last_write_failure_ms;
    int write_outage;
    uint64_t refused_in_outage;
    /* Drops by the cap: one line when a run of drops starts, then a summary
     * at most every DROP_LOG_EVERY_MS with the drops not yet logged. */
    int drop_run;
    int drop_logged;
    uint64_t drop_unlogged;
    uint64_t drop_line_ms;
    /* Where the next record goes. */
    uint32_t tail_seg;
    // Size of the tail segment up to its last whole record; a failed append truncates back to this
    // offset.
    uint64_t tail_off;
    int tail_fd;
    /* Cached read descriptor. */
    uint32_t read_seg;
    // -1 when nothing is cached; read_seg has meaning only while this is open.
    int read_fd;
    // Stays set until spool_wait clears it, so a wake that arrives while nobody waits is not lost.
    int woken;
};

static std::atomic<spool_sync_fn> g_sync{nullptr};

void spool_set_sync(spool_sync_fn fn)
{
    g_sync.store(fn);
}

static int sync_fd(int fd)
{
    spool_sync_fn fn = g_sync.load();
    return fn ? fn(fd) : fdatasync(fd);
}

// list_segs depends on this exact shape: name "up" and segment 7 give "up.00000007.seg", 13
// characters after the name.
static void seg_name(const spool *s, uint32_t seg, char *out, size_t size)
{
    snprintf(out, size, "%s.%08u.seg", s->name, seg);
}

static int open_seg(spool *s, uint32_t seg, int flags)
{
    char n[128];
    seg_name(s, seg, n, sizeof n);
    return openat(s->dirfd, n, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

/* Head position: the oldest queued record, or the tail when empty. */
static void head_pos(const spool *s, uint32_t *seg, uint64_t *off)
{
    // With nothing queued the head equals the tail, so a later open skips everything already
    // handled and still indexes whatever is appended next.
    if (!s->queue.empty()) {
        *seg = s->queue.front().seg;
        *off = s->queue.front().off;
    } else {
        *seg = s->tail_seg;
        *off = s->tail_off;
    }
}

static int write_ack(spool *s)
{
    unsigned char b[ACK_SIZE];
    uint32_t seg;
    uint64_t off;
    head_pos(s, &seg, &off);
    put32(b, ACK_MAGIC);
    put32(b + 4, seg);
    put64(b + 8, off);
    put64(b + 16, s->next_seq);
    put64(b + 24, s->sent);
    put64(b + 32, s->dropped);
    put32(b + 40, morvel_crc32(b, 40));
    char tmp[128], fin[128];
    snprintf(tmp, sizeof tmp, "%s.ack.tmp", s->name);
    snprintf(fin, sizeof fin, "%s.ack", s->name);
    int fd = openat(s->dirfd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int ok = write(fd, b, sizeof b) == (ssize_t)sizeof b && sync_fd(fd) == 0;
    close(fd);
    if (!ok || renameat(s->dirfd, tmp, s->dirfd, fin) != 0) {
        unlinkat(s->dirfd, tmp, 0);
        return -1;
    }
    return 0;
}

static const char *kind_of(const struct stat *st)
{
    if (S_ISLNK(st->st_mode))
        return "a symbolic link";
    if (S_ISDIR(st->st_mode))
        return "a directory";
    if (S_ISFIFO(st->st_mode))
        return "a FIFO";
    if (S_ISSOCK(st->st_mode))
        return "a socket";
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
        return "a device";
    if (S_ISREG(st->st_mode))
        return "a file with other hard links";
    return "not a file";
}

/* Whether name in the spool directory is a plain file of the spool's own:
 * 0 yes (or absent: 2), 1 it was something else and is now set aside (a
 * link removed, its target left alone; anything else renamed to
 * name.aside[N], never opened), -2 something else that could not be set
 * aside (logged unless quiet), -1 when the name cannot be looked at (errno
 * set). */
static int set_aside_if_foreign(spool *s, const char *name, int quiet = 0)
{
    struct stat st;
    if (fstatat(s->dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 2 : -1;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1)
        return 0;
    const char *kind = kind_of(&st);
    if (S_ISLNK(st.st_mode)) {
        if (unlinkat(s->dirfd, name, 0) == 0) {
            s->set_aside++;
            OBX_LOG(OBX_LOG_WARN, "spool %s: %s is a symbolic link, not a spool file; removed (its target is left alone)",
                    s->name, name);
            return 1;
        }
    } else {
        for (unsigned i = 0; i < 100; i++) {
            char aside[160];
            if (i == 0)
                snprintf(aside, sizeof aside, "%s.aside", name);
            else
                snprintf(aside, sizeof aside, "%s.aside%u", name, i);
            if (renameat2(s->dirfd, name, s->dirfd, aside, RENAME_NOREPLACE) == 0) {
                s->set_aside++;
                OBX_LOG(OBX_LOG_WARN, "spool %s: %s is %s, not a spool file; renamed to %s",
                        s->name, name, kind, aside);
                return 1;
            }
            if (errno != EEXIST)
                break;
        }
    }
    int err = errno;
    if (!quiet)
        OBX_LOG(OBX_LOG_ERROR, "spool %s: %s is %s, not a spool file, and cannot be set aside: %s",
                s->name, name, kind, strerror(err));
    errno = err;
    return -2;
}

static int read_ack(spool *s, uint32_t *seg, uint64_t *off)
{
    char fin[128];
    snprintf(fin, sizeof fin, "%s.ack", s->name);
    int fd = openat(s->dirfd, fin, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
    unsigned char b[ACK_SIZE];
    ssize_t n = read(fd, b, sizeof b);
    close(fd);
    if (n != (ssize_t)sizeof b || get32(b) != ACK_MAGIC || get32(b + 40) != morvel_crc32(b, 40))
        return -2;
    /* A segment number no segment's name can hold: a head the spool never wrote. */
    if (get32(b + 4) >= SEG_LIMIT)
        return -2;
    *seg = get32(b + 4);
    *off = get64(b + 8);
    s->next_seq = get64(b + 16);
    s->sent = get64(b + 24);
    s->dropped = get64(b + 32);
    return 0;
}

/* Segment numbers present in the directory, ascending. */
static std::vector<uint32_t> list_segs(spool *s)
{
    std::vector<uint32_t> out;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is given away and
    // s->dirfd stays usable.
    int fd = dup(s->dirfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return out;
    }
    // A duplicated descriptor shares its read position with s->dirfd; without the rewind, a second
    // listing would start where the previous one ended.
    rewinddir(d);
    size_t nl = strlen(s->name);
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // For name "up" (nl = 2), "up.00000007.seg" has length 15 = nl + 13 and ".seg" at index 11
        // = nl + 9. The digits between must then parse right up to that index.
        if (strncmp(n, s->name, nl) != 0 || n[nl] != '.' || strlen(n) != nl + 13 ||
            strcmp(n + nl + 9, ".seg") != 0)
            continue;
        char *end = nullptr;
        unsigned long v = strtoul(n + nl + 1, &end, 10);
        if (end == n + nl + 9)
            out.push_back((uint32_t)v);
    }
    closedir(d);
    // readdir gives no order. Opening relies on ascending numbers to fill the queue in sequence
    // and to end on the tail, and remove_behind to stop at the head.
    std::sort(out.begin(), out.end());
    return out;
}

/* The record at off of a segment of size bytes. 1 with its length and
 * sequence number when its header is whole and sane (magic, length at most
 * max_len, inside the file, a sequence number the spool can have written:
 * numbers start at 1, and 2^64 - 1 would leave no higher number for the
 * next append) and, when payload is given, its payload reads
 * whole and passes the check (kept NUL-terminated in payload); 0 where the
 * whole records end: the file's end, or a torn or damaged record. */
static int read_record(int fd, uint64_t off, uint64_t size, uint32_t max_len,
                       std::vector<char> *payload, uint32_t *len, uint64_t *seq)
{
    unsigned char h[SPOOL_RECORD_HEADER];
    if (off + SPOOL_RECORD_HEADER > size || pread(fd, h, sizeof h, (off_t)off) != (ssize_t)sizeof h)
        return 0;
    *len = get32(h + 4);
    *seq = get64(h + 8);
    if (get32(h) != SPOOL_MAGIC || *len > max_len || off + SPOOL_RECORD_HEADER + *len > size ||
        *seq == 0 || *seq == UINT64_MAX)
        return 0;
    if (payload == nullptr)
        return 1;
    payload->resize((size_t)*len + 1u);
    if (*len && pread(fd, payload->data(), *len, (off_t)(off + SPOOL_RECORD_HEADER)) != (ssize_t)*len)
        return 0;
    if (record_crc(*len, *seq, payload->data()) != get32(h + 16))
        return 0;
    (*payload)[*len] = '\0';
    return 1;
}

/* The offset of the first whole record at or after from (header sane,
 * payload passing its CRC, sequence number at least min_seq), or size when
 * there is none: the candidates are the places that hold the magic, found
 * by reading the rest of the file in chunks. */
static uint64_t next_whole_record(int fd, uint64_t from, uint64_t size, uint32_t max_len,
                                  uint64_t min_seq, std::vector<char> *payload)
{
    unsigned char magic[4];
    put32(magic, SPOOL_MAGIC);
    std::vector<unsigned char> buf(64 * 1024);
    uint64_t at = from;
    while (at + SPOOL_RECORD_HEADER <= size) {
        size_t want = (size_t)std::min<uint64_t>(buf.size(), size - at);
        ssize_t n = pread(fd, buf.data(), want, (off_t)at);
        if (n < 4)
            return size;
        const unsigned char *p = buf.data(), *end = buf.data() + n;
        while (const void *hit = memmem(p, (size_t)(end - p), magic, sizeof magic)) {
            uint64_t cand = at + (uint64_t)((const unsigned char *)hit - buf.data());
            uint32_t len;
            uint64_t seq;
            if (read_record(fd, cand, size, max_len, payload, &len, &seq) && seq >= min_seq)
                return cand;
            p = (const unsigned char *)hit + 1;
        }
        at += (uint64_t)n - 3; /* a magic across the chunk's end is found in the next */
    }
    return size;
}

/* Reads one segment through, indexing the records at or after the head.
 * A damaged record followed by a whole one is passed over (counted); where
 * no whole record follows, the file is cut (a torn tail). 0, 1 when the
 * name held something else, now set aside, -2 when it holds something else
 * that stays (logged), -1 (errno set) on failure. */
static int scan_seg(spool *s, uint32_t seg, uint32_t head_seg, uint64_t head_off,
                    uint64_t *max_seq)
{
    char n[128];
    seg_name(s, seg, n, sizeof n);
    int foreign = set_aside_if_foreign(s, n);
    if (foreign != 0)
        return foreign == 2 ? 1 : foreign;
    int fd = open_seg(s, seg, O_RDWR | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        /* Swapped since the look above. */
        if (fd >= 0)
            close(fd);
        foreign = set_aside_if_foreign(s, n);
        if (foreign == 0)
            errno = EAGAIN;
        return foreign > 0 ? 1 : foreign == -2 ? -2 : -1;
    }
    uint64_t size = (uint64_t)st.st_size, off = 0, last_seq = 0;
    std::vector<char> payload;
    uint32_t len;
    uint64_t seq;
    for (;;) {
        if (read_record(fd, off, size, s->lim.max_record, &payload, &len, &seq)) {
            if (seg > head_seg || (seg == head_seg && off >= head_off)) {
                s->queue.push_back(rec_pos{seg, len, off, seq});
                s->queued_bytes += SPOOL_RECORD_HEADER + len;
            }
            if (seq + 1 > *max_seq)
                *max_seq = seq + 1;
            last_seq = seq;
            off += SPOOL_RECORD_HEADER + len;
            continue;
        }
        if (off >= size)
            break;
        uint64_t next = next_whole_record(fd, off + 1, size, s->lim.max_record, last_seq + 1,
                                          &payload);
        if (next >= size)
            break; /* nothing whole after it: a torn tail */
        uint64_t next_seq = 0;
        unsigned char h[SPOOL_RECORD_HEADER];
        if (pread(fd, h, sizeof h, (off_t)next) == (ssize_t)sizeof h)
            next_seq = get64(h + 8);
        uint64_t lost = last_seq && next_seq > last_seq + 1 ? next_seq - last_seq - 1 : 1;
        s->skipped_at_open += next - off;
        s->skipped_records += lost;
        OBX_LOG(OBX_LOG_WARN, "spool %s: segment %u: %I64u damaged byte(s) at offset %I64u passed over "
                "(%I64u record(s) lost); the whole records after them are kept",
                s->name, seg, next - off, off, lost);
        off = next;
    }
    if (off < size) {
        s->cut_at_open += size - off;
        if (ftruncate(fd, (off_t)off) != 0 || sync_fd(fd) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        OBX_LOG(OBX_LOG_WARN, "spool %s: segment %u cut to %I64u bytes (%I64u torn bytes at its end)",
                s->name, seg, off, size - off);
    }
    s->tail_seg = seg;
    s->tail_off = off;
    close(fd);
    return 0;
}

/* Makes segment seg the one appended to. On failure (errno set) the
 * current tail stays as it was. */
static int open_tail(spool *s, uint32_t seg)
{
    int fd = open_seg(s, seg, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
        err = EEXIST; /* something else holds the name */
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    if (s->tail_fd >= 0)
        close(s->tail_fd);
    s->tail_fd = fd;
    s->tail_seg = seg;
    s->tail_off = (uint64_t)st.st_size;
    return 0;
}

static int make_dir(const char *dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return -1;
    return openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

spool *spool_open(const char *dir, const char *name, const spool_limits *limits, char *why,
                  size_t why_size)
{
    if (!dir || !name || !limits || strlen(name) > 40) {
        snprintf(why, why_size, "bad arguments");
        return nullptr;
    }
    int dfd = make_dir(dir);
    if (dfd < 0) {
        snprintf(why, why_size, "cannot open the spool directory %s: %s", dir, strerror(errno));
        return nullptr;
    }
    spool *s = new spool();
    pthread_mutex_init(&s->mu, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
#ifndef _WIN32
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
#endif
    pthread_cond_init(&s->cv, &ca);
    pthread_condattr_destroy(&ca);
    s->dirfd = dfd;
    snprintf(s->name, sizeof s->name, "%s", name);
    s->lim = *limits;
    s->tail_fd = -1;
    s->read_fd = -1;
    s->tail_seg = 1;

    /* Something else at the head file's names would block every head
     * update; it is set aside like a segment's (a head so lost counts as
     * damaged). */
    char ack_name[128];
    snprintf(ack_name, sizeof ack_name, "%s.ack.tmp", name);
    set_aside_if_foreign(s, ack_name);
    snprintf(ack_name, sizeof ack_name, "%s.ack", name);
    int ack_foreign = set_aside_if_foreign(s, ack_name);
    uint32_t head_seg = 0;
    uint64_t head_off = 0;
    int ack = ack_foreign == 1 ? -2 : read_ack(s, &head_seg, &head_off);
    if (ack == -2) {
        /* Unreadable head: deliver everything kept again rather than lose it. */
        OBX_LOG(OBX_LOG_WARN, "spool %s: head file damaged, delivering every kept record again", name);
        s->sent = s->dropped = s->next_seq = 0;
        head_seg = 0;
        head_off = 0;
    }
    std::vector<uint32_t> segs = list_segs(s);
    uint64_t max_seq = s->next_seq;
    /* The tail is the last segment read, at least the head's; a name that
     * holds something that could not be set aside is never appended to. */
    s->tail_seg = head_seg ? head_seg : 1;
    s->tail_off = 0;
    uint32_t tail_floor = 0;
    for (uint32_t seg : segs) {
        if (seg < head_seg) {
            char n[128];
            seg_name(s, seg, n, sizeof n);
            if (set_aside_if_foreign(s, n) == 0)
                unlinkat(s->dirfd, n, 0); /* behind the head: delivered */
            continue;
        }
        int rc = scan_seg(s, seg, head_seg, head_off, &max_seq);
        if (rc == -2) {
            tail_floor = seg + 1; /* logged; the rest is read */
            continue;
        }
        if (rc < 0) {
            snprintf(why, why_size, "cannot read spool segment %u: %s", seg, strerror(errno));
            spool_close(s);
            return nullptr;
        }
    }
    if (tail_floor > s->tail_seg) {
        s->tail_seg = tail_floor;
        s->tail_off = 0;
    }
    s->next_seq = max_seq ? max_seq : 1;
    /* A head past the end of its segment (the segment was cut below it at
     * this open, or is gone) would put every record appended there behind
     * the head, taken as delivered at the next open: append to the next
     * segment instead, which is after the head. */
    if (s->tail_seg == head_seg && s->tail_off < head_off) {
        s->tail_seg = head_seg + 1;
        s->tail_off = 0;
    }
    if (open_tail(s, s->tail_seg) != 0) {
        snprintf(why, why_size, "cannot open spool segment %u: %s", s->tail_seg, strerror(errno));
        spool_close(s);
        return nullptr;
    }
    return s;
}

static void log_drops(spool *s, uint64_t now);

void spool_close(spool *s)
{
    if (!s)
        return;
    if (s->drop_unlogged)
        log_drops(s, kvo_uptime_ms());
    if (s->tail_fd >= 0)
        close(s->tail_fd);
    if (s->read_fd >= 0)
        close(s->read_fd);
    if (s->dirfd >= 0)
        close(s->dirfd);
    pthread_cond_destroy(&s->cv);
    pthread_mutex_destroy(&s->mu);
    delete s;
}

/* Removes segments wholly behind the head. */
static void remove_behind(spool *s)
{
    uint32_t seg;
    uint64_t off;
    head_pos(s, &seg, &off);
    for (uint32_t g : list_segs(s)) {
        if (g >= seg)
            break;
        char n[128];
        seg_name(s, g, n, sizeof n);
        unlinkat(s->dirfd, n, 0);
        // An open descriptor would keep the deleted file's disk space in use.
        if (s->read_seg == g && s->read_fd >= 0) {
            close(s->read_fd);
            s->read_fd = -1;
        }
    }
}

/* Drops by the cap: the first of a run is logged at once (unless a drop
 * line was logged less than DROP_LOG_EVERY_MS ago), later ones are added up
 * and logged as one line at most every DROP_LOG_EVERY_MS. */
static void log_drops(spool *s, uint64_t now)
{
    OBX_LOG(OBX_LOG_WARN, "spool %s full (%I64u bytes): %I64u more record(s) dropped, the oldest first, "
            "since the last such line; %I64u dropped in all",
            s->name, s->lim.max_bytes, s->drop_unlogged, s->dropped);
    s->drop_unlogged = 0;
    s->drop_line_ms = now;
}

static void note_drops(spool *s, uint64_t n)
{
    uint64_t now = kvo_uptime_ms();
    int due = !s->drop_logged || now - s->drop_line_ms >= DROP_LOG_EVERY_MS;
    if (!s->drop_run && due && s->drop_unlogged == 0) {
        OBX_LOG(OBX_LOG_WARN, "spool %s full (%I64u bytes): dropped the %I64u oldest record(s), %I64u dropped "
                "in all; further drops are logged at most once a minute",
                s->name, s->lim.max_bytes, n, s->dropped);
        s->drop_line_ms = now;
        s->drop_logged = 1;
    } else {
        s->drop_unlogged += n;
        if (due) {
            log_drops(s, now);
            s->drop_logged = 1;
        }
    }
    s->drop_run = 1;
}

static void note_write_failure(spool *s, int err)
{
    s->write_failures++;
    s->last_write_errno = err;
    s->last_write_failure_ms = kvo_wall_time_ms();
    if (!s->write_outage) {
        s->write_outage = 1;
        s->refused_in_outage = 0;
        OBX_LOG(OBX_LOG_ERROR, "spool %s: cannot store a record (%s); records are refused until a write "
                "succeeds again (not logged again until then)", s->name, strerror(err));
    }
    s->refused_in_outage++;
}

static void note_write_success(spool *s)
{
    if (!s->write_outage)
        return;
    s->write_outage = 0;
    OBX_LOG(OBX_LOG_INFO, "spool %s: storing records again; %I64u record(s) were refused meanwhile "
            "(%I64u since the spool was opened)", s->name, s->refused_in_outage, s->write_failures);
}

int32_t spool_append(spool *s, const void *data, uint32_t len)
{
    if (!s || !data || len == 0 || len > s->lim.max_record ||
        SPOOL_RECORD_HEADER + (uint64_t)len > s->lim.max_bytes)
        return -2;
    pthread_mutex_lock(&s->mu);
    uint64_t need = SPOOL_RECORD_HEADER + (uint64_t)len;
    /* The oldest records that make room under the cap; they go only once
     * the new record is stored, so a refused append drops nothing. */
    uint64_t dropped = 0, freed = 0;
    while (dropped < s->queue.size() && s->queued_bytes - freed + need > s->lim.max_bytes) {
        freed += SPOOL_RECORD_HEADER + s->queue[dropped].len;
        dropped++;
    }
    int32_t rc = 0;
    int err = 0;
    if (s->next_seq == UINT64_MAX) {
        /* Numbers used up (only a planted head or record gets this far):
         * a record numbered 2^64 - 1 would read as damaged at the next open. */
        err = EOVERFLOW;
        rc = -1;
    } else if (s->tail_off > 0 && s->tail_off + need > s->lim.segment_bytes) {
        int opened = open_tail(s, s->tail_seg + 1);
        if (opened != 0) {
            /* Something planted at the next segment's name since the open
             * is set aside as the open would, and the segment made anew. */
            char n[128];
            seg_name(s, s->tail_seg + 1, n, sizeof n);
            int err0 = errno;
            if (set_aside_if_foreign(s, n, s->write_outage) == 1)
                opened = open_tail(s, s->tail_seg + 1);
            else
                errno = err0;
        }
        if (opened != 0 || fsync(s->dirfd) != 0) {
            err = errno;
            rc = -1;
        }
    }
    if (rc == 0) {
        std::vector<unsigned char> rec(need);
        uint64_t seq = s->next_seq;
        put32(rec.data(), SPOOL_MAGIC);
        put32(rec.data() + 4, len);
        put64(rec.data() + 8, seq);
        put32(rec.data() + 16, record_crc(len, seq, data));
        memcpy(rec.data() + SPOOL_RECORD_HEADER, data, len);
        ssize_t w = write(s->tail_fd, rec.data(), need);
        if (w != (ssize_t)need)
            err = w < 0 ? errno : ENOSPC; /* a short write: the disk is full */
        else if (sync_fd(s->tail_fd) != 0)
            err = errno ? errno : EIO;
        if (err != 0) {
            /* Leave nothing half-written behind. */
            if (ftruncate(s->tail_fd, (off_t)s->tail_off) == 0)
                sync_fd(s->tail_fd);
            rc = -1;
        } else {
            s->queue.push_back(rec_pos{s->tail_seg, len, s->tail_off, seq});
            s->queued_bytes += need;
            s->tail_off += need;
            s->next_seq = seq + 1;
        }
    }
    if (rc == 0 && dropped) {
        for (uint64_t i = 0; i < dropped; i++) {
            s->queued_bytes -= SPOOL_RECORD_HEADER + s->queue.front().len;
            s->queue.pop_front();
        }
        s->dropped += dropped;
        note_drops(s, dropped);
        write_ack(s);
        remove_behind(s);
    } else if (rc == 0 && s->drop_run) {
        s->drop_run = 0; /* under the cap again: the next drop starts a run */
    }
    if (rc == 0)
        note_write_success(s);
    else
        note_write_failure(s, err ? err : EIO);
    /* The sender is woken also by a refused append, so its status shows it. */
    s->woken = 1;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
    if (rc != 0)
        errno = err ? err : EIO;
    return rc;
}

// Keeps one descriptor open, as delivery reads mostly run through the same segment. A failed open
// leaves read_fd at -1, so the next call tries again. Needs the mutex.
static int read_at(spool *s, uint32_t seg, uint64_t off, void *out, uint32_t len)
{
    if (s->read_fd < 0 || s->read_seg != seg) {
        if (s->read_fd >= 0)
            close(s->read_fd);
        s->read_fd = open_seg(s, seg, O_RDONLY);
        s->read_seg = seg;
        if (s->read_fd < 0)
            return -1;
    }
    return pread(s->read_fd, out, len, (off_t)off) == (ssize_t)len ? 0 : -1;
}

// Removes nothing: the same records come back until spool_ack passes them. b must be zeroed or
// left from an earlier peek, as its buffers are reused or freed here; record pointers last until
// the next peek or spool_batch_free.
int32_t spool_peek(spool *s, spool_batch *b, uint32_t max_n, size_t max_bytes)
{
    b->n = 0;
    if (!s || max_n == 0)
        return 0;
    pthread_mutex_lock(&s->mu);
    size_t total = 0;
    uint32_t n = 0;
    for (const rec_pos &p : s->queue) {
        // With payloads of 400, 500 and 300 and max_bytes 1000, two are taken, since 900 + 300 is
        // too much. The n > 0 test lets a single oversized record through, so it cannot block the
        // queue.
        if (n == max_n || (n > 0 && total + p.len > max_bytes))
            break;
        total += p.len;
        n++;
    }
    if (b->cap_n < n) {
        free(b->recs);
        b->recs = (upload_record *)calloc(n, sizeof *b->recs);
        b->cap_n = b->recs ? n : 0;
    }
    if (b->buf_size < total + 1) {
        free(b->buf);
        b->buf = (char *)malloc(total + 1);
        b->buf_size = b->buf ? total + 1 : 0;
    }
    if (n && (!b->recs || !b->buf)) {
        pthread_mutex_unlock(&s->mu);
        return 0;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < n; i++) {
        const rec_pos &p = s->queue[i];
        // A failed read ends the batch but keeps the records before it, so what is returned has no
        // gap and can be acknowledged by its last sequence number.
        if (read_at(s, p.seg, p.off + SPOOL_RECORD_HEADER, b->buf + at, p.len) != 0)
            break;
        // Payloads lie back to back without a terminator, so readers must go by the length.
        b->recs[i] = upload_record{p.seq, b->buf + at, p.len};
        at += p.len;
        b->n = i + 1;
    }
    pthread_mutex_unlock(&s->mu);
    return (int32_t)b->n;
}

void spool_batch_free(spool_batch *b)
{
    free(b->recs);
    free(b->buf);
    *b = spool_batch{};
}

int32_t spool_ack(spool *s, uint64_t last_seq)
{
    return spool_ack_counted(s, last_seq, 0);
}

int32_t spool_ack_counted(spool *s, uint64_t last_seq, uint64_t given_up)
{
    pthread_mutex_lock(&s->mu);
    uint64_t n = 0;
    // Sequence numbers ascend, so the first one above last_seq ends the loop. Acknowledging the
    // same number again removes nothing and writes nothing.
    while (!s->queue.empty() && s->queue.front().seq <= last_seq) {
        s->queued_bytes -= SPOOL_RECORD_HEADER + s->queue.front().len;
        s->queue.pop_front();
        n++;
    }
    int32_t rc = 0;
    if (n) {
        // The cap may have dropped part of the batch since the peek, so given_up can exceed n.
        // With given_up 3 and n 2, dropped grows by 2 and sent by 0; unclamped, the unsigned
        // subtraction would wrap.
        uint64_t dropped = given_up < n ? given_up : n;
        s->sent += n - dropped;
        s->dropped += dropped;
        rc = write_ack(s);
        remove_behind(s);
    }
    pthread_mutex_unlock(&s->mu);
    return rc;
}

uint64_t spool_wait(spool *s, uint32_t timeout_ms)
{
    pthread_mutex_lock(&s->mu);
    if (s->queue.empty() && !s->woken) {
        struct timespec ts;
#ifdef _WIN32
        /* winpthreads' timed wait takes its deadline on the wall clock. */
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += timeout_ms / 1000;
        ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
#else
        kvo_monotonic_deadline(&ts, timeout_ms);
#endif
        while (s->queue.empty() && !s->woken &&
               pthread_cond_timedwait(&s->cv, &s->mu, &ts) == 0) {
        }
    }
    s->woken = 0;
    uint64_t n = s->queue.size();
    pthread_mutex_unlock(&s->mu);
    return n;
}

void spool_wake(spool *s)
{
    pthread_mutex_lock(&s->mu);
    s->woken = 1;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
}

void spool_get_stats(spool *s, spool_stats *out)
{
    pthread_mutex_lock(&s->mu);
    out->queued = s->queue.size();
    out->queued_bytes = s->queued_bytes;
    out->sent = s->sent;
    out->dropped = s->dropped;
    out->cut_at_open = s->cut_at_open;
    out->skipped_at_open = s->skipped_at_open;
    out->skipped_records = s->skipped_records;
    out->set_aside = s->set_aside;
    out->next_seq = s->next_seq;
    out->write_failures = s->write_failures;
    out->last_write_errno = s->last_write_errno;
    out->last_write_failure_ms = s->last_write_failure_ms;
    pthread_mutex_unlock(&s->mu);
}

/* ---- Read-only walk (spool_read_pending) ---------------------------------- */

/* The first record's sequence number of a segment; 0 when it has none. */
static uint64_t first_seq_of(int fd)
{
    /* Only a whole first record counts: a damaged header's number would
     * let the walk pass over the segment before it. */
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    std::vector<char> payload;
    uint32_t len;
    uint64_t seq;
    if (!read_record(fd, 0, (uint64_t)st.st_size, SPOOL_READ_MAX_RECORD, &payload, &len, &seq))
        return 0;
    return seq;
}

/* Visits one segment's whole records from off_from; -1 when fn ended the
 * walk, else the number visited. */
static int64_t walk_seg(int fd, uint64_t off_from, uint64_t after_seq, spool_record_fn fn,
                        void *arg)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    uint64_t size = (uint64_t)st.st_size, off = 0;
    int64_t n = 0;
    std::vector<char> payload;
    uint32_t len;
    uint64_t seq;
    uint64_t last_seq = 0;
    while (off < size) {
        /* Records before the start are checked whole too: a damaged header
         * there, taken by its length alone, could step over whole records
         * that the open delivers. */
        int whole = read_record(fd, off, size, SPOOL_READ_MAX_RECORD, &payload, &len, &seq);
        if (!whole) {
            /* Damaged: go on at the next whole record, as the open does. */
            off = next_whole_record(fd, off + 1, size, SPOOL_READ_MAX_RECORD, last_seq + 1, &payload);
            continue;
        }
        if (off >= off_from && seq > after_seq) {
            if (fn(arg, seq, payload.data(), len) != 0)
                return -1;
            n++;
        }
        last_seq = seq;
        off += SPOOL_RECORD_HEADER + len;
    }
    return n;
}

int32_t spool_read_pending(const char *dir, const char *name, uint64_t after_seq,
                           spool_record_fn fn, void *arg, char *why, size_t why_size)
{
    if (!dir || !name || !fn || strlen(name) > 40) {
        snprintf(why, why_size, "bad arguments");
        errno = EINVAL;
        return -1;
    }
    int dfd = openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        snprintf(why, why_size, "cannot open the spool directory %s: %s", dir, strerror(err));
        errno = err;
        return -1;
    }
    /* A spool object for the shared file helpers only; it is never locked. */
    spool *s = new spool();
    s->dirfd = dfd;
    snprintf(s->name, sizeof s->name, "%s", name);
    uint32_t head_seg = 0;
    uint64_t head_off = 0;
    if (read_ack(s, &head_seg, &head_off) != 0) {
        head_seg = 0;
        head_off = 0;
    }
    std::vector<uint32_t> segs;
    std::vector<int> fds;
    std::vector<uint64_t> firsts;
    for (uint32_t seg : list_segs(s)) {
        if (seg < head_seg)
            continue;
        int fd = open_seg(s, seg, O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue; /* delivered and removed meanwhile */
        segs.push_back(seg);
        fds.push_back(fd);
        firsts.push_back(first_seq_of(fd));
    }
    int64_t total = 0;
    for (size_t i = 0; i < segs.size(); i++) {
        /* Every record of this segment is below the next one's first. */
        if (i + 1 < segs.size() && firsts[i + 1] != 0 && firsts[i + 1] <= after_seq + 1)
            continue;
        int64_t n = walk_seg(fds[i], segs[i] == head_seg ? head_off : 0, after_seq, fn, arg);
        if (n < 0)
            break;
        total += n;
    }
    for (int fd : fds)
        close(fd);
    close(dfd);
    delete s;
    return (int32_t)(total > INT32_MAX ? INT32_MAX : total);
}
