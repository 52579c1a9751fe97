/* Reading /proc: bounded file reads, the /proc/PID/stat parser and the boot
 * time. Each is here once so that every component reads a process alike. */
#include "platform/proc_read.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

/* ---- Files ---------------------------------------------------------------- */

extern "C" ssize_t kvo_pread_full(int fd, void *buf, size_t cap, off_t off)
{
    size_t got = 0;
    while (got < cap) {
        ssize_t n = pread(fd, (char *)buf + got, cap - got, off + (off_t)got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

static int open_at(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? -errno : fd;
}

extern "C" int kvo_read_file_at(int dirfd, const char *name, char *buf, size_t cap, size_t *len)
{
    *len = 0;
    if (cap == 0)
        return -EINVAL;
    buf[0] = 0;
    int fd = open_at(dirfd, name);
    if (fd < 0)
        return fd;
    ssize_t n = kvo_pread_full(fd, buf, cap - 1, 0);
    close(fd);
    if (n < 0)
        return (int)n;
    buf[n] = 0;
    *len = (size_t)n;
    return 0;
}

int kvo_read_whole_at(int dirfd, const char *name, std::string *out)
{
    out->clear();
    int fd = open_at(dirfd, name);
    if (fd < 0)
        return fd;
    int rc = 0;
    try {
        char buf[65536];
        for (;;) {
            ssize_t n = kvo_pread_full(fd, buf, sizeof buf, (off_t)out->size());
            if (n < 0) {
                rc = (int)n;
                break;
            }
            out->append(buf, (size_t)n);
            if ((size_t)n < sizeof buf)
                break;
        }
    } catch (const std::bad_alloc &) {
        rc = -ENOMEM;
    }
    close(fd);
    if (rc != 0)
        out->clear();
    return rc;
}

/* ---- /proc/PID/stat --------------------------------------------------------- */

/* An integer field as the kernel writes it: an optional '-', then decimal
 * digits. Sets *end past it; false when there is none or it overflows. */
static bool parse_integer(const char *p, const char **end, bool *negative, uint64_t *magnitude)
{
    *negative = *p == '-';
    if (*negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *end = p;
    *magnitude = v;
    return true;
}

/* The fields of the record after the name and state: where each goes and
 * the values it can hold. The other fields up to 22 are parsed all the
 * same, as any 64-bit integer, and dropped. */
enum field_kind { F_U32, F_I32, F_U64 };
struct kept_field {
    int index;
    field_kind kind;
    size_t offset;
    uint64_t max; /* largest value for an unsigned kind */
};
static const kept_field k_kept[] = {
    {4, F_U32, offsetof(kvo_proc_stat, ppid), INT32_MAX},
    {7, F_I32, offsetof(kvo_proc_stat, tty_nr), 0},
    {9, F_U32, offsetof(kvo_proc_stat, flags), UINT32_MAX},
    {14, F_U64, offsetof(kvo_proc_stat, utime), UINT64_MAX},
    {15, F_U64, offsetof(kvo_proc_stat, stime), UINT64_MAX},
    {20, F_U32, offsetof(kvo_proc_stat, threads), INT32_MAX},
    {22, F_U64, offsetof(kvo_proc_stat, starttime), UINT64_MAX},
};
static const int k_last_field = 22;

static bool store_field(const kept_field &f, bool negative, uint64_t v, kvo_proc_stat *out)
{
    char *at = (char *)out + f.offset;
    if (f.kind == F_I32) {
        if (negative ? v > (uint64_t)INT32_MAX + 1 : v > (uint64_t)INT32_MAX)
            return false;
        int32_t s = negative ? (int32_t)(0 - v) : (int32_t)v;
        memcpy(at, &s, sizeof s);
        return true;
    }
    if (negative || v > f.max)
        return false;
    if (f.kind == F_U32) {
        uint32_t u = (uint32_t)v;
        memcpy(at, &u, sizeof u);
    } else {
        memcpy(at, &v, sizeof v);
    }
    return true;
}

static int refuse(void)
{
    errno = EINVAL;
    return -1;
}

/* Fields 3 to 22 from just after the name's ") ". */
static int parse_fields(const char *p, kvo_proc_stat *out)
{
    if (*p == 0 || *p == ' ' || *p == '\n' || p[1] != ' ')
        return refuse();
    out->state = *p;
    p += 2;
    size_t next_kept = 0;
    for (int index = 4; index <= k_last_field; index++) {
        bool negative;
        uint64_t v;
        const char *end;
        if (!parse_integer(p, &end, &negative, &v))
            return refuse();
        if (negative && v > (uint64_t)INT64_MAX + 1)
            return refuse();
        bool last = index == k_last_field;
        if (last ? (*end != ' ' && *end != '\n' && *end != 0) : *end != ' ')
            return refuse();
        if (next_kept < sizeof k_kept / sizeof k_kept[0] && k_kept[next_kept].index == index) {
            if (!store_field(k_kept[next_kept], negative, v, out))
                return refuse();
            next_kept++;
        }
        p = end + 1;
    }
    return 0;
}

extern "C" int kvo_parse_proc_stat(const char *text, kvo_proc_stat *out)
{
    if (!text || !out)
        return refuse();
    memset(out, 0, sizeof *out);
    bool negative;
    uint64_t pid;
    const char *p;
    if (!parse_integer(text, &p, &negative, &pid) || negative || pid == 0 || pid > INT32_MAX)
        return refuse();
    if (p[0] != ' ' || p[1] != '(')
        return refuse();
    const char *name = p + 2;
    /* The name is chosen by the process and may hold ") " itself; nothing
     * after it can hold ')', so the last one ends it. */
    const char *close = strrchr(name, ')');
    if (!close || close[1] != ' ')
        return refuse();
    out->pid = (uint32_t)pid;
    size_t n = (size_t)(close - name);
    if (n >= sizeof out->comm)
        n = sizeof out->comm - 1;
    memcpy(out->comm, name, n);
    out->comm[n] = 0;
    if (parse_fields(close + 2, out) != 0) {
        memset(out, 0, sizeof *out);
        return -1; /* errno set */
    }
    return 0;
}

/* ---- Reading a /proc/PID file and parsing it ------------------------------ */

/* Enough for fields 1 to 22 of stat (about 450 bytes after a name of at
 * most 64) and for the ids near the top of status (a long affinity list
 * further down may be cut). */
static const size_t k_pid_file_read = 4096;

typedef int (*parse_fn)(const char *text, void *out);

/* name under dirfd, which must not be empty, through parse; 0, or -1 with
 * errno set. */
static int read_parsed(int dirfd, const char *name, parse_fn parse, void *out)
{
    char buf[k_pid_file_read];
    size_t len = 0;
    int rc = kvo_read_file_at(dirfd, name, buf, sizeof buf, &len);
    if (rc != 0) {
        errno = -rc;
        return -1;
    }
    if (len == 0) {
        errno = ESRCH; /* a task being reaped has nothing left to say */
        return -1;
    }
    return parse(buf, out);
}

static int read_pid_file(uint32_t pid, const char *name, parse_fn parse, void *out)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
    return read_parsed(AT_FDCWD, path, parse, out);
}

static int parse_stat(const char *text, void *out)
{
    return kvo_parse_proc_stat(text, (kvo_proc_stat *)out);
}

extern "C" int kvo_read_proc_stat(uint32_t pid, kvo_proc_stat *out)
{
    return read_pid_file(pid, "stat", parse_stat, out);
}

extern "C" int kvo_read_proc_stat_at(int proc_pid_dirfd, kvo_proc_stat *out)
{
    return read_parsed(proc_pid_dirfd, "stat", parse_stat, out);
}

/* ---- Line values ---------------------------------------------------------- */

/* The first line of text that starts with key; null when there is none. */
static const char *find_line(const char *text, const char *key)
{
    size_t n = strlen(key);
    for (const char *line = text; *line;) {
        if (strncmp(line, key, n) == 0)
            return line + n;
        const char *eol = strchr(line, '\n');
        if (!eol)
            break;
        line = eol + 1;
    }
    return nullptr;
}

/* An unsigned value of at most max at p, after optional blanks when
 * blanks is set. Past its last digit, or null. */
static const char *line_value(const char *p, bool blanks, uint64_t max, uint64_t *out)
{
    while (blanks && (*p == ' ' || *p == '\t'))
        p++;
    bool negative;
    uint64_t v;
    const char *end;
    if (!parse_integer(p, &end, &negative, &v) || negative || v > max)
        return nullptr;
    *out = v;
    return end;
}

static bool ends_line(const char *p) { return p && (*p == '\n' || *p == 0); }

/* ---- /proc/PID/status ------------------------------------------------------ */

extern "C" int kvo_parse_proc_status(const char *text, kvo_proc_status *out)
{
    if (!text || !out)
        return refuse();
    const char *tgid = find_line(text, "Tgid:");
    const char *uid = find_line(text, "Uid:");
    uint64_t t = 0, u = 0;
    if (!tgid || !uid || !ends_line(line_value(tgid, true, INT32_MAX, &t)) || t == 0)
        return refuse();
    /* the real uid, then the effective, saved and file-system ones */
    const char *end = line_value(uid, true, UINT32_MAX, &u);
    if (!end || (*end != '\t' && *end != ' ' && !ends_line(end)))
        return refuse();
    out->tgid = (uint32_t)t;
    out->ruid = (uint32_t)u;
    return 0;
}

static int parse_status(const char *text, void *out)
{
    return kvo_parse_proc_status(text, (kvo_proc_status *)out);
}

extern "C" int kvo_read_proc_status(uint32_t pid, kvo_proc_status *out)
{
    return read_pid_file(pid, "status", parse_status, out);
}

extern "C" int kvo_read_proc_status_at(int proc_pid_dirfd, kvo_proc_status *out)
{
    return read_parsed(proc_pid_dirfd, "status", parse_status, out);
}

/* ---- Boot time ---------------------------------------------------------------- */

extern "C" int kvo_parse_boot_time(const char *text, int64_t *btime_s)
{
    if (!text || !btime_s) {
        errno = EINVAL;
        return -1;
    }
    const char *value = find_line(text, "btime ");
    if (!value) {
        errno = ENOENT;
        return -1;
    }
    uint64_t v;
    if (!ends_line(line_value(value, false, INT64_MAX, &v))) {
        errno = EINVAL;
        return -1;
    }
    *btime_s = (int64_t)v;
    return 0;
}

static std::once_flag s_boot_once;
static int64_t s_boot_time;
static int s_boot_errno; /* 0: s_boot_time holds the answer */

/* /proc/stat can be long (an interrupt line per host with many devices
 * comes before btime), so it is read whole. */
static void load_boot_time(void)
{
    std::string text;
    int rc = kvo_read_whole_at(AT_FDCWD, "/proc/stat", &text);
    if (rc != 0) {
        s_boot_errno = -rc;
        return;
    }
    if (kvo_parse_boot_time(text.c_str(), &s_boot_time) != 0)
        s_boot_errno = errno;
}

extern "C" int kvo_boot_time(int64_t *btime_s)
{
    std::call_once(s_boot_once, load_boot_time);
    if (s_boot_errno != 0 || !btime_s) {
        errno = s_boot_errno ? s_boot_errno : EINVAL;
        return -1;
    }
    *btime_s = s_boot_time;
    return 0;
}
