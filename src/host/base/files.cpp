/* File existence, the checked reader of files others may replace, and the
 * one-directory walker. On Windows a reparse point (a symbolic link or a
 * junction) is refused where the Linux code refuses a symbolic link. */
#include "host/obxbase.h"
#include "write_all.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include "platform/posix_win_core.h"
#endif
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
#ifdef S_ISSOCK
    if (S_ISSOCK(mode))
        return "a socket";
#endif
#ifdef S_ISLNK
    if (S_ISLNK(mode))
        return "a symbolic link";
#endif
    return "not a plain file";
}

#ifdef _WIN32
/* A reparse point at the path itself (a link or a junction), not followed. */
static bool is_reparse_point(const char *path)
{
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

/* One table for the whole system: kvo_platform's. */
extern "C" int obx_errno_of_win32(unsigned long e)
{
    return kvo_posix_errno_of_win32(e);
}

/* The handle is opened first and looked at through itself, so what is
 * checked is what is read; with OBX_READ_NOFOLLOW a reparse point is opened
 * as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused with ELOOP.
 * Directories and devices are refused as not regular. */
extern "C" int obx_open_regular(const char *path, int flags, struct stat *st, int *fail)
{
    if (!path || !*path) {
        *fail = OBX_READ_OPEN;
        errno = ENOENT;
        return -1;
    }
    DWORD how = FILE_FLAG_BACKUP_SEMANTICS | ((flags & OBX_READ_NOFOLLOW) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, how, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *fail = OBX_READ_OPEN;
        errno = obx_errno_of_win32(GetLastError());
        return -1;
    }
    /* A device or a pipe (NUL, CON, COM1 are devices under any directory)
     * first: it need not answer the file information query. */
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        memset(st, 0, sizeof *st);
        st->st_mode = type == FILE_TYPE_PIPE ? S_IFIFO : S_IFCHR;
        CloseHandle(h);
        *fail = OBX_READ_NOT_REGULAR;
        errno = EINVAL;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        *fail = OBX_READ_STAT;
        errno = EIO;
        return -1;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(h);
        *fail = OBX_READ_OPEN;
        errno = ELOOP;
        return -1;
    }
    memset(st, 0, sizeof *st);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        st->st_mode = S_IFDIR;
        CloseHandle(h);
        *fail = OBX_READ_NOT_REGULAR;
        errno = EINVAL;
        return -1;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        *fail = OBX_READ_OPEN;
        errno = EMFILE;
        return -1;
    }
    if (fstat(fd, st) != 0) {
        int e = errno;
        close(fd);
        *fail = OBX_READ_STAT;
        errno = e;
        return -1;
    }
    *fail = OBX_READ_OK;
    return fd;
}
#else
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
#endif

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
    if (w->base.back() != '/' && w->base.back() != '\\')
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
#ifdef _WIN32
        /* a reparse point is reported as not a file, never followed */
        bool regular = !is_reparse_point(w->current.c_str()) &&
                       stat(w->current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#else
        /* lstat: a link is reported as what it is, never followed */
        bool regular = lstat(w->current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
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

/* The checks on obx_replace_file's arguments, and the path cut at its last
 * separator (one of seps): slash is its position (npos: none), name what
 * follows. 0, or -1 with errno and why set. */
static int replace_target(const char *path, const void *data, size_t len, const char *seps,
                          char *why, size_t why_size, std::string &whole, size_t &slash,
                          std::string &name)
{
    if (why != NULL && why_size > 0)
        why[0] = '\0';
    if (path == NULL || *path == '\0' || (data == NULL && len > 0))
        return replace_fail(EINVAL, why, why_size, "%s", "no file named");
    whole = path;
    slash = whole.find_last_of(seps);
    name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return replace_fail(EINVAL, why, why_size, "%s", "the path names no file");
    return 0;
}

#ifdef _WIN32
/* Windows: the temporary file is created new (CREATE_NEW) beside the path
 * and moved over it with MoveFileExA; a reparse point or a directory at the
 * path is refused. The file takes its directory's access rules: mode has no
 * Windows meaning and is not used. */
extern "C" int obx_replace_file(const char *path, const void *data, size_t len, unsigned mode,
                                char *why, size_t why_size)
{
    std::string whole, name;
    size_t slash;
    if (replace_target(path, data, len, "/\\", why, why_size, whole, slash, name) != 0)
        return -1;
    DWORD a = GetFileAttributesA(path);
    if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return replace_fail(EINVAL, why, why_size, "refused: it is %s, not a regular file",
                            (a & FILE_ATTRIBUTE_REPARSE_POINT) ? "a reparse point" : "a directory");
    static unsigned s_serial;
    char tmp_name[512];
    snprintf(tmp_name, sizeof tmp_name, ".%s.%lu.%u.tmp", name.c_str(), (unsigned long)GetCurrentProcessId(),
             __atomic_add_fetch(&s_serial, 1u, __ATOMIC_RELAXED));
    std::string tmp = (slash == std::string::npos ? std::string() : whole.substr(0, slash + 1)) + tmp_name;
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        int err = obx_errno_of_win32(GetLastError());
        return replace_fail(err, why, why_size, "a temporary file cannot be created: %s",
                            strerror(err));
    }
    const char *p = (const char *)data;
    size_t left = len;
    bool ok = true;
    while (ok && left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : (DWORD)left, done = 0;
        ok = WriteFile(h, p, chunk, &done, nullptr) && done > 0;
        p += done;
        left -= done;
    }
    DWORD werr = ok ? 0 : GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        werr = GetLastError();
    }
    if (ok && !MoveFileExA(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        werr = GetLastError();
    }
    if (!ok) {
        DeleteFileA(tmp.c_str());
        int err = obx_errno_of_win32(werr);
        return replace_fail(err, why, why_size, "it cannot be written: %s", strerror(err));
    }
    return 0;
}
#else
extern "C" int obx_replace_file(const char *path, const void *data, size_t len, unsigned mode,
                                char *why, size_t why_size)
{
    std::string whole, name;
    size_t slash;
    if (replace_target(path, data, len, "/", why, why_size, whole, slash, name) != 0)
        return -1;
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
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
    int ok = fchmod(fd, mode & 0777) == 0 && obx_write_all(fd, (const char *)data, len) == 0;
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
#endif
