/* File existence, the checked reader of files others may replace, and the
 * one-directory walker. */
#include "host/obxbase.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

// Answers whether a path exists, reads a whole regular file into memory under a size limit, and
// lists one directory. The reader opens first and judges the open descriptor afterwards, reporting
// failures through both a reason code and errno. A walk runs from dirwalk_create through repeated
// dirwalk_read calls to dirwalk_destroy, with the handle carrying the open directory and the last
// path built.
extern "C" int is_file_exist(const char *path)
{
    struct stat st;
    // stat follows links, so a dangling link counts as absent, while a directory counts as
    // existing.
    return path && *path && stat(path, &st) == 0 ? 1 : 0;
}

extern "C" const char *obx_file_kind(unsigned mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a plain file";
}

extern "C" int obx_open_regular(const char *path, int flags, struct stat *st, int *fail)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // can refuse it.
    int oflags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (flags & OBX_READ_NOFOLLOW)
        oflags |= O_NOFOLLOW;
    if (!path || !*path) {
        *fail = OBX_READ_OPEN;
        errno = ENOENT;
        return -1;
    }
    int fd = open(path, oflags);
    if (fd < 0) {
        *fail = OBX_READ_OPEN;
        return -1;
    }
    if (fstat(fd, st) != 0) {
        // close may overwrite errno, so the fstat error is saved across it.
        int e = errno;
        close(fd);
        *fail = OBX_READ_STAT;
        errno = e;
        return -1;
    }
    // The type comes from the descriptor, so replacing the path after the open cannot change what
    // was checked.
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        *fail = OBX_READ_NOT_REGULAR;
        errno = EINVAL;
        return -1;
    }
    *fail = OBX_READ_OK;
    return fd;
}

// On success the caller owns a malloc'd buffer and must free it; the added NUL is not counted in
// *len, which stays untouched on failure.
extern "C" char *obx_read_regular(const char *path, int flags, size_t max, size_t *len,
                                  struct stat *st, int *fail)
{
    int fd = obx_open_regular(path, flags, st, fail);
    if (fd < 0)
        return nullptr;
    if ((uint64_t)st->st_size > max) {
        close(fd);
        *fail = OBX_READ_TOO_BIG;
        errno = EFBIG;
        return nullptr;
    }
    std::string text;
    text.reserve((size_t)st->st_size);
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            *fail = OBX_READ_IO;
            errno = e;
            return nullptr;
        }
        if (n == 0)
            break;
        // The size seen at open may be outdated, so the limit is checked again before each append:
        // with max 100 and 90 bytes held, a read of 20 fails, while one of 10 still fits.
        if (text.size() + (size_t)n > max) {
            close(fd);
            *fail = OBX_READ_GREW;
            errno = EFBIG;
            return nullptr;
        }
        text.append(chunk, (size_t)n);
    }
    close(fd);
    char *out = (char *)malloc(text.size() + 1);
    if (!out) {
        *fail = OBX_READ_IO;
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    if (len)
        *len = text.size();
    return out;
}

struct dirwalk {
    DIR *dir;
    std::string base; /* the directory with a trailing '/' */
    std::string current;
};

extern "C" dirwalk *dirwalk_create(const char *dir, int recursive, int flags, int codepage)
{
    if (!dir || !*dir)
        return nullptr;
    DIR *d = opendir(dir);
    if (!d)
        return nullptr;
    dirwalk *w = new (std::nothrow) dirwalk;
    if (!w) {
        closedir(d);
        return nullptr;
    }
    w->dir = d;
    w->base = dir;
    if (w->base.back() != '/')
        w->base += '/';
    return w;
}

// The returned path lives in the handle and is valid only until the next read or the destroy.
extern "C" const char *dirwalk_read(dirwalk *w, int32_t *is_dir)
{
    if (!w)
        return nullptr;
    while (struct dirent *e = readdir(w->dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        w->current = w->base + e->d_name;
        struct stat st;
        /* lstat: a link is reported as what it is, never followed */
        bool regular = lstat(w->current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // Whatever is not a regular file gives 1, including links, FIFOs and entries whose lstat
        // failed.
        if (is_dir)
            *is_dir = regular ? 0 : 1;
        return w->current.c_str();
    }
    return nullptr;
}

extern "C" void dirwalk_destroy(dirwalk *w)
{
    if (!w)
        return;
    closedir(w->dir);
    delete w;
}
