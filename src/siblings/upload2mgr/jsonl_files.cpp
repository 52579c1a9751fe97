/* Rotating JSON Lines files (see jsonl_files.h). */
#include "jsonl_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/uio.h>
#endif
#include <unistd.h>
#ifdef _WIN32
#include "platform/posix_win.h"
#endif

#include <vector>

struct jsonl_files {
    int dirfd;
    int fd;
    uint64_t size;
    jsonl_limits lim;
    char base[64];
};

/* At most this many records go into one writev (two vectors each). */
#define JSONL_WRITE_MAX 500

static void name_of(const jsonl_files *f, int index, char *out, size_t size)
{
    if (index == 0)
        snprintf(out, size, "%s.jsonl", f->base);
    else
        snprintf(out, size, "%s.%d.jsonl", f->base, index);
}

static int open_current(jsonl_files *f, char *err, size_t err_size)
{
    char n[96];
    name_of(f, 0, n, sizeof n);
    f->fd = openat(f->dirfd, n, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(err, err_size, "cannot open %s: %s", n, f->fd < 0 ? strerror(errno) : "not a file");
        if (f->fd >= 0)
            close(f->fd);
        f->fd = -1;
        return -1;
    }
    /* The lines are the detections of this host: the owner's only. */
    if ((st.st_mode & 077) != 0 && fchmod(f->fd, 0600) != 0) {
        snprintf(err, err_size, "cannot narrow the access of %s: %s", n, strerror(errno));
        close(f->fd);
        f->fd = -1;
        return -1;
    }
    f->size = (uint64_t)st.st_size;
    return 0;
}

static void rotate(jsonl_files *f)
{
    close(f->fd);
    f->fd = -1;
    char from[96], to[96];
    for (int i = f->lim.keep - 1; i >= 1; i--) {
        name_of(f, i - 1, from, sizeof from);
        name_of(f, i, to, sizeof to);
        renameat(f->dirfd, from, f->dirfd, to);
    }
    if (f->lim.keep <= 1) {
        name_of(f, 0, from, sizeof from);
        unlinkat(f->dirfd, from, 0);
    }
}

jsonl_files *jsonl_files_open(const char *dir, const char *base, const jsonl_limits *lim,
                              char *err, size_t err_size)
{
    jsonl_files *f = (jsonl_files *)calloc(1, sizeof *f);
    if (!f) {
        snprintf(err, err_size, "out of memory");
        return nullptr;
    }
    f->lim = *lim;
    if (f->lim.keep < 1)
        f->lim.keep = 1;
    if (f->lim.max_bytes == 0)
        f->lim.max_bytes = 1;
    snprintf(f->base, sizeof f->base, "%s", base);
    f->dirfd = openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ds;
    if (f->dirfd < 0) {
        snprintf(err, err_size, "cannot open %s: %s", dir, strerror(errno));
        free(f);
        return nullptr;
    }
    if (fstat(f->dirfd, &ds) == 0 && (ds.st_mode & 077) != 0)
        fchmod(f->dirfd, 0700);
    if (open_current(f, err, err_size) != 0) {
        close(f->dirfd);
        free(f);
        return nullptr;
    }
    return f;
}

void jsonl_files_close(jsonl_files *f)
{
    if (!f)
        return;
    if (f->fd >= 0)
        close(f->fd);
    close(f->dirfd);
    free(f);
}

int32_t jsonl_files_append(jsonl_files *f, const upload_record *recs, uint32_t n,
                           const uint8_t *only, uint8_t *done, char *err, size_t err_size)
{
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < n; i++)
        if (!only || only[i] == 1)
            chosen.push_back(i);
    size_t at = 0;
    int just_rotated = 0;
    while (at < chosen.size()) {
        if (f->fd < 0 && open_current(f, err, err_size) != 0)
            return -1;
        /* As many records as fit before the rotation size, one at least. */
        std::vector<struct iovec> iov;
        uint64_t bytes = 0;
        size_t end = at;
        while (end < chosen.size() && end - at < JSONL_WRITE_MAX) {
            const upload_record &r = recs[chosen[end]];
            uint64_t add = r.len + 1u;
            if (end > at && f->size + bytes + add > f->lim.max_bytes)
                break;
            iov.push_back({(void *)r.text, r.len});
            iov.push_back({(void *)"\n", 1});
            bytes += add;
            end++;
        }
        if (f->size > 0 && f->size + bytes > f->lim.max_bytes) {
            if (just_rotated) {
                /* The renames did not take: never loop on a file that
                 * cannot be rotated away. */
                snprintf(err, err_size, "cannot rotate %s.jsonl", f->base);
                return -1;
            }
            rotate(f);
            just_rotated = 1;
            continue;
        }
        just_rotated = 0;
        ssize_t w = writev(f->fd, iov.data(), (int)iov.size());
        int saved = errno;
        if (w != (ssize_t)bytes || (f->lim.sync && fdatasync(f->fd) != 0)) {
            if (w == (ssize_t)bytes)
                saved = errno;
            snprintf(err, err_size, "cannot write %s.jsonl: %s", f->base,
                     w < 0 || w == (ssize_t)bytes ? strerror(saved) : "short write");
            /* Cut a partial line so the file stays whole lines. */
            if (ftruncate(f->fd, (off_t)f->size) != 0) {
                close(f->fd);
                f->fd = -1;
            }
            return -1;
        }
        f->size += bytes;
        for (; at < end; at++)
            if (done)
                done[chosen[at]] = 1;
    }
    return 0;
}
