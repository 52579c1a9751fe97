/* File sink: envelopes as JSON Lines appended to var/upload/events.jsonl for
 * a log shipper. When the file would pass [file] max_mib it is rotated:
 * events.jsonl -> events.1.jsonl -> ... -> events.<keep-1>.jsonl, the oldest
 * removed. A batch is acknowledged once written and synced. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "sink.h"

namespace {

// Appends a batch to one open file in chunks, each gathered into a single writev and synced before
// its records are acknowledged. file_send drives this: whenever fd is -1 it has open_current open
// the file, and rotate leaves fd at -1 so that the next pass starts a new one. size mirrors the
// file's length, read at open and advanced only after a synced write; the rotation test and the
// cut after a failed write both rely on it.
struct file_sink {
    int dirfd;
    int fd;
    uint64_t size;
    uint64_t max_bytes;
    int keep;
    char base[64]; /* "events" */
};

int open_current(file_sink *f, char *err, size_t err_size)
{
    char n[96];
    snprintf(n, sizeof n, "%s.jsonl", f->base);
    f->fd = openat(f->dirfd, n, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(err, err_size, "cannot open %s: %s", n, f->fd < 0 ? strerror(errno) : "not a file");
        if (f->fd >= 0)
            close(f->fd);
        f->fd = -1;
        return -1;
    }
    f->size = (uint64_t)st.st_size;
    return 0;
}

void rotate(file_sink *f)
{
    close(f->fd);
    f->fd = -1;
    char from[96], to[96];
    // Highest number first, so each name is vacated before the next file moves into it. With keep
    // 5, events.3 replaces events.4 and the live file ends as events.1; with keep 1 the loop does
    // nothing and the live file is unlinked below.
    for (int i = f->keep - 1; i >= 1; i--) {
        if (i == 1)
            snprintf(from, sizeof from, "%s.jsonl", f->base);
        else
            snprintf(from, sizeof from, "%s.%d.jsonl", f->base, i - 1);
        snprintf(to, sizeof to, "%s.%d.jsonl", f->base, i);
        renameat(f->dirfd, from, f->dirfd, to);
    }
    if (f->keep <= 1) {
        snprintf(from, sizeof from, "%s.jsonl", f->base);
        unlinkat(f->dirfd, from, 0);
    }
}

int32_t file_open(const upload_sink_env *env, void **state, char *err, size_t err_size)
{
    file_sink *f = (file_sink *)calloc(1, sizeof *f);
    if (!f)
        return -1;
    f->dirfd = open(env->upload_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    f->max_bytes = (uint64_t)upload_setting_int(env->ini, "file", "max_mib", 64, 1, 1 << 20) << 20;
    f->keep = (int)upload_setting_int(env->ini, "file", "keep", 5, 1, 100);
    snprintf(f->base, sizeof f->base, "%s", "events");
    if (f->dirfd < 0 || open_current(f, err, err_size) != 0) {
        if (f->dirfd < 0)
            snprintf(err, err_size, "cannot open %s: %s", env->upload_dir, strerror(errno));
        else
            close(f->dirfd);
        free(f);
        return -1;
    }
    *state = f;
    return 0;
}

int32_t file_send(void *state, const upload_record *recs, uint32_t n, uint8_t *acked, char *err,
                  size_t err_size)
{
    file_sink *f = (file_sink *)state;
    uint32_t i = 0;
    while (i < n) {
        if (f->fd < 0 && open_current(f, err, err_size) != 0)
            return -1;
        /* As many records as fit before the rotation size, one at least. */
        std::vector<struct iovec> iov;
        uint64_t bytes = 0;
        uint32_t j = i;
        // Each record takes two entries, text and line end, so 1000 entries are 500 records, below
        // Linux's limit of 1024 per writev.
        while (j < n && iov.size() < 1000) {
            uint64_t add = recs[j].len + 1u;
            if (j > i && f->size + bytes + add > f->max_bytes)
                break;
            iov.push_back({(void *)recs[j].text, recs[j].len});
            iov.push_back({(void *)"\n", 1});
            bytes += add;
            j++;
        }
        // With a 1048576-byte limit and size 1048000, a 1000-byte record needs 1001 bytes and
        // forces a rotation first. The size > 0 test lets a record larger than the limit go into
        // an empty file.
        if (f->size > 0 && f->size + bytes > f->max_bytes) {
            rotate(f);
            continue;
        }
        ssize_t w = writev(f->fd, iov.data(), (int)iov.size());
        // A short write or failed sync fails the whole chunk. size still holds the length before
        // it, so the truncation removes all of its lines and the retry does not repeat them.
        if (w != (ssize_t)bytes || fdatasync(f->fd) != 0) {
            snprintf(err, err_size, "cannot write events.jsonl: %s",
                     w < 0 ? strerror(errno) : "short write");
            /* Cut a partial line so the file stays whole lines. */
            if (ftruncate(f->fd, (off_t)f->size) != 0) {
                // Closing makes the next call reopen the file and take its real length from fstat.
                close(f->fd);
                f->fd = -1;
            }
            return -1;
        }
        f->size += bytes;
        // Chunks acknowledged here stay so if a later one fails, which leaves the sender a leading
        // run to remove.
        for (; i < j; i++)
            acked[i] = 1;
    }
    return 0;
}

void file_close(void *state)
{
    file_sink *f = (file_sink *)state;
    if (!f)
        return;
    if (f->fd >= 0)
        close(f->fd);
    close(f->dirfd);
    free(f);
}

} // namespace

extern const upload_sink_ops upload_sink_file = {"file", file_open, file_send, file_close};
