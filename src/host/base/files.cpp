/* File existence, the checked reader of files others may replace, and the
 * one-directory walker. */
#include "host/obxbase.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

extern "C" int is_file_exist(const char *path)
{
    struct stat st;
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
        int e = errno;
        close(fd);
        *fail = OBX_READ_STAT;
        errno = e;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        *fail = OBX_READ_NOT_REGULAR;
        errno = EINVAL;
        return -1;
    }
    *fail = OBX_READ_OK;
    return fd;
}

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

/* ---- Replacing a file whole ---------------------------------------------- */

static int replace_fail(int err, char *why, size_t why_size, const char *fmt, const char *arg)
{
    if (why != NULL && why_size > 0)
        snprintf(why, why_size, fmt, arg);
    errno = err;
    return -1;
}

static int write_whole(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

extern "C" int obx_replace_file(const char *path, const void *data, size_t len, unsigned mode,
                                char *why, size_t why_size)
{
    if (why != NULL && why_size > 0)
        why[0] = '\0';
    if (path == NULL || *path == '\0' || (data == NULL && len > 0))
        return replace_fail(EINVAL, why, why_size, "%s", "no file named");
    std::string whole(path);
    size_t slash = whole.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return replace_fail(EINVAL, why, why_size, "%s", "the path names no file");
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        return replace_fail(err, why, why_size, "its directory cannot be opened: %s",
                            strerror(err));
    }
    /* The kind at the path itself, a link not followed: renaming over a
     * planted link or FIFO would be harmless for this file, but it is not
     * ours to remove, and the operator should hear that it is there. */
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        close(dfd);
        return replace_fail(EINVAL, why, why_size, "refused: it is %s, not a regular file",
                            obx_file_kind(st.st_mode));
    }
    static unsigned s_serial;
    char tmp[512];
    snprintf(tmp, sizeof tmp, ".%s.%ld.%u.tmp", name.c_str(), (long)getpid(),
             __atomic_add_fetch(&s_serial, 1u, __ATOMIC_RELAXED));
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    mode & 0777);
    if (fd < 0) {
        int err = errno;
        close(dfd);
        return replace_fail(err, why, why_size, "a temporary file cannot be created: %s",
                            strerror(err));
    }
    /* The mode as asked, whatever the process's umask took away. */
    int ok = fchmod(fd, mode & 0777) == 0 && write_whole(fd, (const char *)data, len) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (ok && renameat(dfd, tmp, dfd, name.c_str()) != 0) {
        ok = 0;
        err = errno;
    }
    if (!ok)
        unlinkat(dfd, tmp, 0);
    close(dfd);
    if (!ok)
        return replace_fail(err, why, why_size, "it cannot be written: %s", strerror(err));
    return 0;
}
